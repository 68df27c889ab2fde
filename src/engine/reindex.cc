#include "engine/reindex.h"

#include <algorithm>
#include <condition_variable>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_set>
#include <utility>

#include "core/config.h"
#include "core/database.h"
#include "core/log.h"
#include "core/schema.h"
#include "core/site_identity.h"
#include "core/strutil.h"
#include "engine/db_session.h"
#include "engine/index_generation.h"
#include "engine/indexer.h"
#include "engine/internal/reindex_batches.h"
#include "engine/job_status.h"
#include "engine/llms.h"
#include "engine/reindex_scan.h"

namespace tq::engine {
namespace {

constexpr size_t kDeleteChunk = 500;

int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

using PathSets = std::map<std::string, std::unordered_set<std::string>>;

// The state of one job. Every field is guarded by mu.
struct reindexJobState {
  std::mutex mu;
  int64_t dbJobID = 0;
  std::string scope;
  std::string directory;
  std::string status;
  std::vector<reindexFileItem> files;
  size_t cursor = 0;
  int64_t total = 0;
  int64_t processed = 0;
  std::string currentFile;
  std::string currentDir;
  int64_t added = 0, updated = 0, deleted = 0, skipped = 0, errors = 0;
  // Errors of files whose bytes are not text: counted in `errors`, but a job
  // with no other error still ends "done".
  int64_t not_text = 0;
  std::map<std::string, int64_t> dirErrors;  // errors by slug
  std::string message;
  int64_t startedAt = 0;
  int64_t finishedAt = 0;
  PathSets seen;  // indexed without error
  PathSets kept;  // failed in a way that may pass: their rows stay
  std::map<std::string, int64_t> dirIDs;
  std::vector<DocChangeItem> changes;
};

using JobPtr = std::shared_ptr<reindexJobState>;

// The job registry. Never held together with a job's lock.
struct Registry {
  std::mutex mu;
  std::condition_variable idle;
  bool running = false;
  JobPtr current;
  ReindexHooks hooks;
};

Registry& Reg() {
  static Registry* r = new Registry();  // never destroyed: job threads may outlive main
  return *r;
}

void ClearRunning() {
  Registry& r = Reg();
  std::lock_guard<std::mutex> lock(r.mu);
  r.running = false;
  r.idle.notify_all();
}

// Requires job.mu.
ReindexProgress SnapshotLocked(const reindexJobState& j) {
  ReindexProgress p;
  p.JobID = std::to_string(j.dbJobID);
  p.Status = j.status;
  p.Scope = j.scope;
  p.Directory = j.directory;
  p.Total = j.total;
  p.Processed = j.processed;
  if (j.total >= 1) {
    p.Percent = std::min(100.0, static_cast<double>(j.processed) * 100.0 / j.total);
  } else {
    p.Percent = j.status == "done" ? 100 : (j.status == "scanning" ? 1 : 0);
  }
  p.CurrentFile = j.currentFile;
  p.CurrentDir = j.currentDir;
  p.Added = j.added;
  p.Updated = j.updated;
  p.Deleted = j.deleted;
  p.Skipped = j.skipped;
  p.Errors = j.errors;
  p.Message = j.message;
  p.StartedAt = j.startedAt;
  p.FinishedAt = j.finishedAt;
  return p;
}

ReindexProgress snapshotProgress(reindexJobState& j) {
  std::lock_guard<std::mutex> lock(j.mu);
  return SnapshotLocked(j);
}

// Marks the job failed in memory and in its rows (the job row, when there is
// one, and the directories it left "running"), then clears the running flag.
void failReindexJob(const JobPtr& job, const std::string& message, Database* db) {
  int64_t job_id = 0;
  std::vector<int64_t> dir_ids;
  int64_t added = 0, updated = 0, deleted = 0, errors = 0, finished = Now();
  {
    std::lock_guard<std::mutex> lock(job->mu);
    job->status = "error";
    job->message = message;
    job->finishedAt = finished;
    job->currentFile.clear();
    job_id = job->dbJobID;
    for (const auto& [slug, id] : job->dirIDs) dir_ids.push_back(id);
    added = job->added;
    updated = job->updated;
    deleted = job->deleted;
    errors = job->errors;
  }
  if (db != nullptr) {
    try {
      const std::string& p = db->Prefix();
      if (job_id > 0) {
        Status s = db->Exec("UPDATE " + p +
                                "index_jobs SET status=?, added=?, updated=?, deleted=?, "
                                "errors=?, finished_at=?, message=? WHERE id=?",
                            {"error", added, updated, deleted, errors, finished, message, job_id});
        if (!s.ok()) Logf("[reindex] mark job {} failed: {}", job_id, s.message());
      }
      for (int64_t id : dir_ids) {
        (void)db->Exec("UPDATE " + p +
                           "directories SET index_status=?, updated_at=? "
                           "WHERE id=? AND index_status=?",
                       {"error", finished, id, "running"});
      }
      BumpIndexGeneration();
    } catch (const std::exception& e) {
      Logf("[reindex] mark job failed: {}", e.what());
    } catch (...) {
      Logf("[reindex] mark job failed: unknown error");
    }
  }
  ClearRunning();
}

// Rows that an earlier job of this process could not complete (the process
// ended mid-job): no job runs now, so "running" is stale.
void MarkInterruptedRows(Database& db) {
  const std::string& p = db.Prefix();
  const int64_t now = Now();
  (void)db.Exec("UPDATE " + p + "index_jobs SET status=?, finished_at=?, message=? WHERE status=?",
                {"error", now, "interrupted", "running"});
  (void)db.Exec("UPDATE " + p + "directories SET index_status=?, updated_at=? WHERE index_status=?",
                {"error", now, "running"});
  BumpIndexGeneration();
}

// ---- The batches ----

// Prepared bytes (by the sizes of the scan) that may wait for the writer
// beyond the one batch always allowed.
constexpr int64_t kPreparedBytesLimit = 32 << 20;

// The next batch of the job's files, or null when all were handed out.
std::unique_ptr<internal::FileBatch> TakeBatch(reindexJobState& job) {
  std::lock_guard<std::mutex> lock(job.mu);
  if (job.cursor >= job.files.size()) return nullptr;
  const size_t end = std::min(job.files.size(), job.cursor + kReindexBatchSize);
  auto batch = std::make_unique<internal::FileBatch>();
  batch->items.assign(job.files.begin() + static_cast<std::ptrdiff_t>(job.cursor),
                      job.files.begin() + static_cast<std::ptrdiff_t>(end));
  job.cursor = end;
  for (const reindexFileItem& item : batch->items) batch->bytes += item.Size;
  return batch;
}

// Writes a prepared batch and counts its files, in their order.
void ProcessBatch(reindexJobState& job, Database& db, internal::FileBatch& batch, bool debug) {
  if (batch.slots.empty()) return;
  {
    std::lock_guard<std::mutex> lock(job.mu);
    const reindexFileItem& last = batch.items.back();
    job.currentDir = last.Slug;
    job.currentFile = last.Slug + "/" + last.RelPath;
  }
  std::vector<internal::Slot>& slots = batch.slots;
  internal::WriteBatch(db, slots);

  std::vector<std::string> log_lines;
  std::unique_lock<std::mutex> lock(job.mu);
  for (const internal::Slot& slot : slots) {
    const reindexFileItem& it = *slot.item;
    const Status* failure = nullptr;
    static const Status kNotWritten(Code::kUnavailable, "not written");
    if (!slot.read.ok()) {
      failure = &slot.read;
    } else if (!slot.unchanged && !slot.stored.has_value()) {
      failure = &kNotWritten;
    } else if (!slot.unchanged && !slot.stored->ok()) {
      failure = &slot.stored->status();
    }
    if (failure != nullptr) {
      ++job.errors;
      ++job.dirErrors[it.Slug];
      if (!slot.read.ok() && slot.read.code() == Code::kInvalidArgument) ++job.not_text;
      // A file that could not be written, or read for a reason that may pass,
      // keeps its row; one that is gone or no text loses it.
      if (slot.read.ok() || IsTransientIndexFailure(*failure)) job.kept[it.Slug].insert(it.RelPath);
      if (debug) log_lines.push_back("[reindex] upsert " + it.RelPath + ": " + failure->message());
    } else {
      job.seen[it.Slug].insert(it.RelPath);
      const UpsertOutcome outcome =
          slot.unchanged ? UpsertOutcome::kSkipped : slot.stored->value().outcome;
      if (outcome == UpsertOutcome::kAdded || outcome == UpsertOutcome::kUpdated) {
        const UpsertResult& r = slot.stored->value();
        const bool added = outcome == UpsertOutcome::kAdded;
        ++(added ? job.added : job.updated);
        job.changes.push_back(DocChangeItem{added ? "added" : "updated", r.title, r.url_path});
      } else {
        ++job.skipped;
      }
    }
    ++job.processed;
    job.message = std::to_string(job.processed) + " / " + std::to_string(job.total);
  }
  lock.unlock();
  for (const std::string& line : log_lines) LogLine(line);
}

// ---- The finalize step ----

// Deletes the documents of `ids` (with their full-text rows) in transactions
// of kDeleteChunk rows. Gives the rows deleted and the number of chunks that
// failed (rolled back, not counted).
std::pair<int64_t, int64_t> DeleteDocuments(Database& db, const std::vector<int64_t>& ids) {
  if (ids.empty()) return {0, 0};
  Result<DBSession> session = DBSession::Open(db);
  if (!session.ok()) return {0, 1};
  DBSession& s = *session;
  int64_t deleted = 0, failed = 0;
  for (size_t start = 0; start < ids.size(); start += kDeleteChunk) {
    const size_t end = std::min(ids.size(), start + kDeleteChunk);
    const bool tx = s.Begin().ok();
    int64_t chunk = 0;
    bool ok = true;
    for (size_t i = start; i < end && ok; ++i) {
      ok = deleteFTSRow(s, ids[i]).ok();
      if (!ok) break;
      Result<int64_t> n = s.Update("DELETE FROM " + s.Prefix() + "documents WHERE id = ?", {ids[i]});
      ok = n.ok();
      if (ok && *n > 0) ++chunk;
    }
    if (ok && tx) ok = s.Commit().ok();
    if (!ok) {
      s.Rollback();
      ++failed;
      if (tx) continue;  // rolled back: nothing of this chunk was deleted
    }
    deleted += chunk;
  }
  return {deleted, failed};
}

void SpawnDetached(const std::string& what, std::function<void()> fn) {
  try {
    std::thread([what, fn = std::move(fn)] { RunLogged("[reindex] " + what, fn); }).detach();
  } catch (const std::exception& e) {
    Logf("[reindex] start {}: {}", what, e.what());
  }
}

// What the finalize step did for one directory.
struct DirectorySync {
  int64_t dir_id = 0;
  int64_t deleted = 0;
  int64_t errors = 0;
  std::optional<int64_t> active;  // documents counted after the deletes
};

// Deletes the rows of the directory that the job neither indexed nor kept,
// then counts its active documents.
DirectorySync SyncDirectory(Database& db, const std::string& slug, int64_t dir_id,
                            const std::unordered_set<std::string>& seen,
                            const std::unordered_set<std::string>& kept) {
  DirectorySync out;
  out.dir_id = dir_id;
  const std::string& p = db.Prefix();
  Result<std::vector<DBRow>> rows = db.GetAllPrepared(
      "SELECT id, rel_path FROM " + p + "documents WHERE directory_id = ?", {dir_id});
  if (rows.ok()) {
    std::vector<int64_t> gone;
    for (const DBRow& r : *rows) {
      const std::string rel = ToString(r, "rel_path");
      if (seen.count(rel) == 0 && kept.count(rel) == 0) gone.push_back(ToInt64(r, "id"));
    }
    auto [n, failed] = DeleteDocuments(db, gone);
    out.deleted = n;
    out.errors = failed;
  } else {
    ++out.errors;
    Logf("[reindex] list documents of {}: {}", slug, rows.status().message());
  }
  Result<DBValue> count = db.GetOnePrepared(
      "SELECT COUNT(*) FROM " + p + "documents WHERE directory_id = ? AND status = 1", {dir_id});
  if (count.ok()) {
    out.active = ToInt64(*count);
  } else {
    ++out.errors;
  }
  return out;
}

// The finalize step: rows of files that are gone are deleted, every
// directory of the job is recounted, vanished directories are retired (scope
// all), and the job and its row are completed. Failures of its statements
// count as errors of the job.
void Finalize(const JobPtr& job, Database& db) {
  std::map<std::string, int64_t> dir_ids;
  std::map<std::string, int64_t> dir_errors;
  PathSets seen, kept;
  std::string scope;
  {
    std::lock_guard<std::mutex> lock(job->mu);
    job->status = "finalizing";
    job->message = "finalizing (sync deletes)...";
    dir_ids = job->dirIDs;
    dir_errors = job->dirErrors;
    seen = job->seen;
    kept = job->kept;
    scope = job->scope;
  }
  int64_t errors = 0, deleted = 0;
  std::vector<DirectorySync> synced;
  for (const auto& [slug, dir_id] : dir_ids) {
    synced.push_back(SyncDirectory(db, slug, dir_id, seen[slug], kept[slug]));
    deleted += synced.back().deleted;
    errors += synced.back().errors;
    dir_errors[slug] += synced.back().errors;
  }
  if (scope == "all") {
    std::set<std::string> present;
    for (const auto& [slug, id] : dir_ids) present.insert(slug);
    PruneResult pr = pruneOrphanDirectories(&db, present);
    deleted += pr.count;
    if (!pr.status.ok()) {
      ++errors;
      Logf("[reindex] retire vanished directories: {}", pr.status.message());
    }
  }

  int64_t job_id = 0, added = 0, updated = 0, skipped = 0, not_text = 0;
  {
    std::lock_guard<std::mutex> lock(job->mu);
    job->errors += errors;
    job->deleted += deleted;
    job_id = job->dbJobID;
    added = job->added;
    updated = job->updated;
    skipped = job->skipped;
    deleted = job->deleted;
    errors = job->errors;
    not_text = job->not_text;
  }
  const std::string& p = db.Prefix();
  const int64_t now = Now();
  for (const DirectorySync& d : synced) {
    // A directory shows the errors of its own files and rows only.
    int64_t own = 0;
    for (const auto& [slug, id] : dir_ids) {
      if (id == d.dir_id) own += dir_errors[slug];
    }
    const char* dir_status = own == 0 ? "idle" : "error";
    Status s = d.active.has_value()
                   ? db.Exec("UPDATE " + p +
                                 "directories SET doc_count=?, last_indexed_at=?, index_status=?, "
                                 "updated_at=? WHERE id=?",
                             {*d.active, now, dir_status, now, d.dir_id})
                   : db.Exec("UPDATE " + p +
                                 "directories SET last_indexed_at=?, index_status=?, "
                                 "updated_at=? WHERE id=?",
                             {now, dir_status, now, d.dir_id});
    if (!s.ok()) Logf("[reindex] update directory {}: {}", d.dir_id, s.message());
  }
  BumpIndexGeneration();

  // The translator may read a language pack: not under the job lock.
  const std::string message = BuildIndexJobPersistMessage(added, updated, deleted, skipped, errors);
  const std::string status = errors - not_text > 0 ? "error" : "done";
  const int64_t finished = Now();
  {
    std::lock_guard<std::mutex> lock(job->mu);
    job->status = status;
    job->finishedAt = finished;
    job->currentFile.clear();
    job->message = message;
  }
  Status s = db.Exec("UPDATE " + p +
                         "index_jobs SET status=?, added=?, updated=?, deleted=?, errors=?, "
                         "finished_at=?, message=? WHERE id=?",
                     {status, added, updated, deleted, errors, finished, message, job_id});
  if (!s.ok()) Logf("[reindex] complete job {}: {}", job_id, s.message());
}

void HandOff(const JobPtr& job) {
  ReindexHooks hooks;
  {
    Registry& r = Reg();
    std::lock_guard<std::mutex> lock(r.mu);
    hooks = r.hooks;
  }
  std::function<void()> refresh = hooks.refresh_llms;
  if (!refresh) refresh = RefreshLlmsCache;
  SpawnDetached("llms refresh", std::move(refresh));
  std::vector<DocChangeItem> changes;
  {
    std::lock_guard<std::mutex> lock(job->mu);
    changes = job->changes;
  }
  if (changes.empty() || !hooks.notify_doc_changes) return;
  SpawnDetached("notify doc changes",
                [notify = hooks.notify_doc_changes, site = AppSiteName(),
                 changes = std::move(changes)] { notify(site, changes); });
}

// Merges of the full-text table held while a job writes its batches (see
// HoldDocumentsFTSMerges) from the first batch that writes a file, resumed by
// Resume or, on every other way out, by the destructor. Failures are logged:
// the index stays right either way.
class FullTextMergeHold {
 public:
  explicit FullTextMergeHold(Database& db) : db_(db) {}
  ~FullTextMergeHold() { RunLogged("[reindex] merge the full-text index", [this] { Resume(); }); }
  FullTextMergeHold(const FullTextMergeHold&) = delete;
  FullTextMergeHold& operator=(const FullTextMergeHold&) = delete;

  // Holds merges before `batch` is written, when it writes a file.
  void Before(const internal::FileBatch& batch) {
    if (held_) return;
    for (const internal::Slot& slot : batch.slots) {
      if (!slot.file.has_value()) continue;
      held_ = true;
      if (Status s = HoldDocumentsFTSMerges(&db_); !s.ok()) {
        Logf("[reindex] hold full-text merges: {}", s.message());
      }
      return;
    }
  }

  void Resume() {
    if (!std::exchange(held_, false)) return;
    if (Status s = ResumeDocumentsFTSMerges(&db_); !s.ok()) {
      Logf("[reindex] merge the full-text index: {}", s.message());
    }
  }

 private:
  Database& db_;
  bool held_ = false;
};

void runReindexBatches(const JobPtr& job) {
  std::shared_ptr<Database> db;
  try {
    std::shared_ptr<const Config> cfg = GetConfig();
    db = GetDB();
    if (cfg == nullptr || db == nullptr) {
      failReindexJob(job, "runtime not ready", db.get());
      return;
    }
    const bool debug = cfg->App.Debug;
    // Written batch after batch, the full-text table is merged once, after
    // the last (counted in the job's time, before it is done).
    FullTextMergeHold merges(*db);
    {
      // Workers prepare the coming batches while this thread writes the
      // oldest one; at most two batches per worker wait, and no more bytes
      // than the limit unless only one does.
      internal::BatchPipeline pipeline(*db, internal::PrepareWorkers());
      const size_t window = static_cast<size_t>(std::max(1, 2 * pipeline.Workers()));
      auto fill = [&] {
        while (pipeline.InFlight() < window &&
               (pipeline.InFlight() == 0 || pipeline.BytesInFlight() < kPreparedBytesLimit)) {
          std::unique_ptr<internal::FileBatch> batch = TakeBatch(*job);
          if (batch == nullptr) break;
          pipeline.Submit(std::move(batch));
        }
      };
      fill();
      while (std::unique_ptr<internal::FileBatch> batch = pipeline.Next()) {
        fill();
        if (batch->failure) std::rethrow_exception(batch->failure);
        merges.Before(*batch);
        ProcessBatch(*job, *db, *batch, debug);
        std::this_thread::sleep_for(kReindexBatchPause);
      }
    }
    merges.Resume();
    Finalize(job, *db);
    HandOff(job);
    ClearRunning();
  } catch (const std::exception& e) {
    failReindexJob(job, std::string("panic: ") + e.what(), db.get());
  } catch (...) {
    failReindexJob(job, "panic: unknown error", db.get());
  }
}

}  // namespace

Json ToJSON(const ReindexProgress& p) {
  Json j = Json::object();
  j["job_id"] = p.JobID;
  j["status"] = p.Status;
  j["scope"] = p.Scope;
  j["directory"] = p.Directory;
  j["total"] = p.Total;
  j["processed"] = p.Processed;
  j["percent"] = p.Percent;
  j["current_file"] = p.CurrentFile;
  j["current_dir"] = p.CurrentDir;
  j["batch_size"] = p.BatchSize;
  j["added"] = p.Added;
  j["updated"] = p.Updated;
  j["deleted"] = p.Deleted;
  j["skipped"] = p.Skipped;
  j["errors"] = p.Errors;
  j["message"] = p.Message;
  j["started_at"] = p.StartedAt;
  j["finished_at"] = p.FinishedAt;
  return j;
}

void SetReindexHooks(ReindexHooks hooks) {
  Registry& r = Reg();
  std::lock_guard<std::mutex> lock(r.mu);
  r.hooks = std::move(hooks);
}

Result<ReindexProgress> StartReindexJob(std::string_view directory) {
  std::shared_ptr<const Config> cfg = GetConfig();
  if (cfg == nullptr) return Status(Code::kUnavailable, "config not loaded");
  std::shared_ptr<Database> db = GetDB();
  if (db == nullptr) return Status(Code::kUnavailable, "database not ready");

  const std::string arg = TrimSpaceCopy(directory);
  const bool all = arg.empty() || arg == "all" || arg == "*";
  std::vector<std::string> slugs;
  if (all) {
    Result<std::vector<std::string>> dirs = ListTopDirectories(cfg->Document.Root);
    if (!dirs.ok()) return dirs.status();
    if (dirs->empty()) return NotFoundError("no directories under docbase");
    slugs = std::move(*dirs);
  } else {
    const bool control = std::any_of(arg.begin(), arg.end(), [](char c) {
      return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
    });
    if (arg == "." || control || Contains(arg, "..") || Contains(arg, "/") ||
        Contains(arg, "\\")) {
      return InvalidArgument("invalid directory: " + arg);
    }
    slugs.push_back(arg);
  }

  auto job = std::make_shared<reindexJobState>();
  job->scope = all ? "all" : "single";
  job->directory = all ? "all" : arg;
  job->status = "scanning";
  job->startedAt = Now();
  job->message = "scanning files...";
  {
    Registry& r = Reg();
    std::lock_guard<std::mutex> lock(r.mu);
    if (r.running) return Status(Code::kAlreadyExists, "reindex already running");
    r.running = true;
    r.current = job;
  }

  try {
    MarkInterruptedRows(*db);
    Result<std::vector<reindexFileItem>> files =
        collectReindexFiles(*cfg, *db, slugs, [&job](const std::string& slug, int64_t dir_id) {
          std::lock_guard<std::mutex> lock(job->mu);
          job->dirIDs[slug] = dir_id;
          job->seen[slug];
          job->currentDir = slug;
        });
    if (!files.ok()) {
      failReindexJob(job, files.status().message(), db.get());
      return files.status();
    }
    const std::string message = "indexing " + std::to_string(files->size()) + " files...";
    Result<int64_t> row = db->InsertPrepared(
        "INSERT INTO " + db->Prefix() +
            "index_jobs (directory_slug, scope, status, added, updated, deleted, errors, "
            "started_at, finished_at, message) VALUES (?, ?, ?, 0, 0, 0, 0, ?, 0, ?)",
        {job->directory, job->scope, "running", job->startedAt, message});
    if (!row.ok()) {
      Status s = row.status().Wrap("record index job");
      failReindexJob(job, s.message(), db.get());
      return s;
    }
    ReindexProgress snapshot;
    {
      std::lock_guard<std::mutex> lock(job->mu);
      job->total = static_cast<int64_t>(files->size());
      job->files = std::move(*files);
      job->status = "running";
      job->message = message;
      job->dbJobID = *row;
      snapshot = SnapshotLocked(*job);
    }
    std::thread([job] { runReindexBatches(job); }).detach();
    return snapshot;
  } catch (const std::exception& e) {
    Status s = Error(std::string("start reindex: ") + e.what());
    failReindexJob(job, s.message(), db.get());
    return s;
  }
}

ReindexProgress GetReindexProgress() {
  JobPtr job;
  {
    Registry& r = Reg();
    std::lock_guard<std::mutex> lock(r.mu);
    job = r.current;
  }
  if (job == nullptr) {
    ReindexProgress idle;
    idle.Status = "idle";
    idle.Message = "idle";
    return idle;
  }
  return snapshotProgress(*job);
}

bool IsReindexJobRunning() {
  Registry& r = Reg();
  std::lock_guard<std::mutex> lock(r.mu);
  return r.running;
}

bool WaitReindexJobIdle(std::chrono::milliseconds timeout) {
  Registry& r = Reg();
  std::unique_lock<std::mutex> lock(r.mu);
  return r.idle.wait_for(lock, timeout, [&r] { return !r.running; });
}

}  // namespace tq::engine
