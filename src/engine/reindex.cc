#include "engine/reindex.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

#include "core/config.h"
#include "core/database.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/site_identity.h"
#include "core/strutil.h"
#include "core/utf8.h"
#include "engine/db_session.h"
#include "engine/doc_types.h"
#include "engine/indexer.h"
#include "engine/job_status.h"
#include "engine/llms.h"

namespace tq::engine {
namespace {

constexpr int64_t kDefaultMaxDepth = 4;
constexpr int64_t kDefaultMaxFileSize = 10485760;  // 10 MiB
constexpr size_t kDeleteChunk = 500;

int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

// One collected file.
struct reindexFileItem {
  std::string Slug;
  std::string RelPath;
  std::string AbsPath;
  int64_t Mtime = 0;
  int64_t Size = 0;
  int64_t DirID = 0;
};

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
}

// ---- The scan ----

struct ScanRules {
  std::set<std::string> allowed;
  std::set<std::string> blocked;
  int64_t max_depth = kDefaultMaxDepth;
  int64_t max_size = kDefaultMaxFileSize;
};

ScanRules RulesOf(const Config& cfg) {
  ScanRules r;
  for (const std::string& e : AllowedDocExts()) r.allowed.insert(AsciiLower(e));
  if (!cfg.Document.BlockedExtensions.empty()) {
    for (const std::string& e : cfg.Document.BlockedExtensions) r.blocked.insert(AsciiLower(e));
  } else {
    for (const std::string& e : BlockedExts()) r.blocked.insert(e);
  }
  if (cfg.Document.MaxDepth > 0) r.max_depth = cfg.Document.MaxDepth;
  if (cfg.Document.MaxFileSize > 0) r.max_size = cfg.Document.MaxFileSize;
  return r;
}

// A name that cannot be a piece of a document address: invalid UTF-8, a
// control character or a backslash (which resolvers read as a separator).
bool IsOddName(std::string_view name) {
  for (char c : name) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F || c == '\\') return true;
  }
  return !utf8::Valid(name);
}

struct DirEntry {
  std::string name;
  struct stat st;
};

// The entries of a folder (not followed when it is a link) in name order,
// each examined without following links; unreadable entries are left out.
std::vector<DirEntry> ReadFolder(const std::string& abs_dir) {
  std::vector<DirEntry> out;
  int fd = ::open(abs_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return out;
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return out;
  }
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    DirEntry entry{std::move(name), {}};
    if (::fstatat(fd, e->d_name, &entry.st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    out.push_back(std::move(entry));
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

void WalkSection(const ScanRules& rules, const std::string& abs_dir, const std::string& rel_dir,
                 const std::string& slug, int64_t dir_id, std::vector<reindexFileItem>* out) {
  for (const DirEntry& e : ReadFolder(abs_dir)) {
    if (e.name[0] == '.') continue;
    const std::string rel = rel_dir.empty() ? e.name : rel_dir + "/" + e.name;
    const std::string abs = abs_dir + "/" + e.name;
    if (S_ISDIR(e.st.st_mode)) {
      const int64_t depth = static_cast<int64_t>(std::count(rel.begin(), rel.end(), '/'));
      if (depth >= rules.max_depth || IsOddName(e.name)) continue;
      WalkSection(rules, abs, rel, slug, dir_id, out);
      continue;
    }
    // Links, devices and pipes are never documents.
    if (!S_ISREG(e.st.st_mode) || IsOddName(e.name)) continue;
    const size_t dot = e.name.rfind('.');
    if (dot == std::string::npos) continue;
    const std::string ext = AsciiLower(std::string_view(e.name).substr(dot));
    if (rules.blocked.count(ext) > 0 || rules.allowed.count(ext) == 0) continue;
    if (static_cast<int64_t>(e.st.st_size) > rules.max_size) continue;
    out->push_back(reindexFileItem{slug, rel, abs, static_cast<int64_t>(e.st.st_mtime),
                                   static_cast<int64_t>(e.st.st_size), dir_id});
  }
}

// The `directories` row of a scanned directory, created or refreshed with
// "running". Failure: the insert's error.
Result<int64_t> ensureDirectoryRow(Database& db, const std::string& root, const std::string& slug) {
  DocConfig dc = LoadDocConfig(root);
  std::string alias = slug;
  std::string icon = "bx bx-book";
  int64_t order = 100;
  int64_t visible = 1;
  if (auto it = dc.Directories.find(slug); it != dc.Directories.end()) {
    if (!it->second.Alias.empty()) alias = it->second.Alias;
    if (!it->second.Icon.empty()) icon = it->second.Icon;
    if (it->second.Order > 0) order = it->second.Order;
    if (it->second.Visible.has_value() && !*it->second.Visible) visible = 0;
  }
  const std::string& p = db.Prefix();
  const int64_t now = Now();
  // MySQL compares slugs without regard to case; only the exact slug is this row.
  Result<std::vector<DBRow>> rows =
      db.GetAllPrepared("SELECT id, slug FROM " + p + "directories WHERE slug = ?", {slug});
  if (rows.ok()) {
    for (const DBRow& r : *rows) {
      if (ToString(r, "slug") != slug) continue;
      const int64_t id = ToInt64(r, "id");
      (void)db.Exec("UPDATE " + p +
                        "directories SET alias=?, icon=?, sort_order=?, visible=?, "
                        "index_status=?, updated_at=? WHERE id=?",
                    {alias, icon, order, visible, "running", now, id});
      return id;
    }
  }
  return db.InsertPrepared("INSERT INTO " + p +
                               "directories (slug, alias, icon, sort_order, visible, doc_count, "
                               "last_indexed_at, index_status, created_at, updated_at) "
                               "VALUES (?, ?, ?, ?, ?, 0, 0, ?, ?, ?)",
                           {slug, alias, icon, order, visible, "running", now, now});
}

Result<std::vector<reindexFileItem>> collectReindexFiles(const Config& cfg, Database& db,
                                                         const std::vector<std::string>& slugs,
                                                         reindexJobState& job) {
  const ScanRules rules = RulesOf(cfg);
  const std::string& root = cfg.Document.Root;
  std::vector<reindexFileItem> out;
  for (const std::string& slug : slugs) {
    Result<std::string> folder = ResolveUnderRoot(root, slug);
    if (!folder.ok()) return folder.status();
    struct stat st {};
    if (::stat(folder->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return NotFoundError("directory not found: " + slug);
    }
    Result<int64_t> dir_id = ensureDirectoryRow(db, root, slug);
    if (!dir_id.ok()) return dir_id.status();
    {
      std::lock_guard<std::mutex> lock(job.mu);
      job.dirIDs[slug] = *dir_id;
      job.seen[slug];
      job.currentDir = slug;
    }
    // A section folder that is itself a link is not walked.
    struct stat lst {};
    if (::lstat(folder->c_str(), &lst) != 0 || !S_ISDIR(lst.st_mode)) continue;
    WalkSection(rules, *folder, "", slug, *dir_id, &out);
  }
  return out;
}

// ---- The batches ----

struct Slot {
  const reindexFileItem* item;
  Result<IndexedFile> file = Status(Code::kInternal, "not read");
  std::optional<Result<UpsertResult>> stored;
};

// Writes the prepared files of a batch: all in one transaction, or, when
// that fails, each file in a transaction of its own, so that every outcome
// is exact.
void WriteBatch(Database& db, std::vector<Slot>& slots) {
  Result<DBSession> session = DBSession::Open(db);
  if (!session.ok()) {
    for (Slot& s : slots) {
      if (s.file.ok()) s.stored = Result<UpsertResult>(session.status());
    }
    return;
  }
  DBSession& s = *session;
  auto store = [&s](Slot& slot) {
    const reindexFileItem& it = *slot.item;
    slot.stored = StoreIndexedFile(s, it.DirID, it.RelPath, *slot.file, it.Mtime, it.Size);
  };
  if (s.Begin().ok()) {
    bool ok = true;
    for (Slot& slot : slots) {
      if (!slot.file.ok()) continue;
      store(slot);
      if (!slot.stored->ok()) {
        ok = false;
        break;
      }
    }
    if (ok && s.Commit().ok()) return;
    s.Rollback();
    for (Slot& slot : slots) slot.stored.reset();
  }
  for (Slot& slot : slots) {
    if (!slot.file.ok()) continue;
    const bool tx = s.Begin().ok();
    store(slot);
    if (!tx) continue;
    if (!slot.stored->ok()) {
      s.Rollback();
    } else if (Status c = s.Commit(); !c.ok()) {
      slot.stored = Result<UpsertResult>(c);
    }
  }
}

void ProcessBatch(reindexJobState& job, Database& db, const std::vector<reindexFileItem>& batch,
                  bool debug) {
  std::vector<Slot> slots;
  slots.reserve(batch.size());
  for (const reindexFileItem& item : batch) {
    {
      std::lock_guard<std::mutex> lock(job.mu);
      job.currentDir = item.Slug;
      job.currentFile = item.Slug + "/" + item.RelPath;
    }
    Slot slot{&item, Status(Code::kInternal, "not read"), std::nullopt};
    slot.file = ReadIndexedFile(item.Slug, item.RelPath, item.AbsPath);
    slots.push_back(std::move(slot));
  }
  WriteBatch(db, slots);

  std::lock_guard<std::mutex> lock(job.mu);
  for (const Slot& slot : slots) {
    const reindexFileItem& it = *slot.item;
    const Status* failure = nullptr;
    if (!slot.file.ok()) {
      failure = &slot.file.status();
    } else if (!slot.stored.has_value()) {
      static const Status kNotWritten(Code::kUnavailable, "not written");
      failure = &kNotWritten;
    } else if (!slot.stored->ok()) {
      failure = &slot.stored->status();
    }
    if (failure != nullptr) {
      ++job.errors;
      // A file that could not be written, or read for a reason that may pass,
      // keeps its row; one that is gone or no text loses it.
      if (slot.file.ok() || IsTransientIndexFailure(*failure)) job.kept[it.Slug].insert(it.RelPath);
      if (debug) Logf("[reindex] upsert {}: {}", it.RelPath, failure->message());
    } else {
      const UpsertResult& r = slot.stored->value();
      job.seen[it.Slug].insert(it.RelPath);
      if (r.outcome == UpsertOutcome::kAdded) {
        ++job.added;
        job.changes.push_back(DocChangeItem{"added", r.title, r.url_path});
      } else if (r.outcome == UpsertOutcome::kUpdated) {
        ++job.updated;
        job.changes.push_back(DocChangeItem{"updated", r.title, r.url_path});
      } else {
        ++job.skipped;
      }
    }
    ++job.processed;
    job.message = std::to_string(job.processed) + " / " + std::to_string(job.total);
  }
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
    std::thread([what, fn = std::move(fn)] {
      try {
        fn();
      } catch (const std::exception& e) {
        Logf("[reindex] {}: {}", what, e.what());
      } catch (...) {
        Logf("[reindex] {}: unknown error", what);
      }
    }).detach();
  } catch (const std::exception& e) {
    Logf("[reindex] start {}: {}", what, e.what());
  }
}

void Finalize(const JobPtr& job, Database& db) {
  std::map<std::string, int64_t> dir_ids;
  PathSets seen, kept;
  std::string scope;
  {
    std::lock_guard<std::mutex> lock(job->mu);
    job->status = "finalizing";
    job->message = "finalizing (sync deletes)...";
    dir_ids = job->dirIDs;
    seen = job->seen;
    kept = job->kept;
    scope = job->scope;
  }
  const std::string& p = db.Prefix();
  int64_t errors = 0, deleted = 0;
  std::vector<std::pair<int64_t, std::optional<int64_t>>> counts;
  for (const auto& [slug, dir_id] : dir_ids) {
    Result<std::vector<DBRow>> rows =
        db.GetAllPrepared("SELECT id, rel_path FROM " + p + "documents WHERE directory_id = ?",
                          {dir_id});
    if (rows.ok()) {
      const auto& s = seen[slug];
      const auto& k = kept[slug];
      std::vector<int64_t> gone;
      for (const DBRow& r : *rows) {
        const std::string rel = ToString(r, "rel_path");
        if (s.count(rel) == 0 && k.count(rel) == 0) gone.push_back(ToInt64(r, "id"));
      }
      auto [n, failed] = DeleteDocuments(db, gone);
      deleted += n;
      errors += failed;
    } else {
      ++errors;
      Logf("[reindex] list documents of {}: {}", slug, rows.status().message());
    }
    Result<DBValue> count = db.GetOnePrepared(
        "SELECT COUNT(*) FROM " + p + "documents WHERE directory_id = ? AND status = 1", {dir_id});
    if (count.ok()) {
      counts.emplace_back(dir_id, ToInt64(*count));
    } else {
      ++errors;
      counts.emplace_back(dir_id, std::nullopt);
    }
  }
  if (scope == "all") {
    std::set<std::string> present;
    for (const auto& [slug, id] : dir_ids) present.insert(slug);
    PruneResult pr = pruneOrphanDirectories(&db, present);
    if (pr.count > 0) deleted += pr.count;
    if (!pr.status.ok()) {
      ++errors;
      Logf("[reindex] retire vanished directories: {}", pr.status.message());
    }
  }

  int64_t job_id = 0, added = 0, updated = 0, total_errors = 0, total_deleted = 0;
  {
    std::lock_guard<std::mutex> lock(job->mu);
    job->errors += errors;
    job->deleted += deleted;
    total_errors = job->errors;
  }
  const int64_t now = Now();
  const char* dir_status = total_errors == 0 ? "idle" : "error";
  for (const auto& [dir_id, count] : counts) {
    Status s = count.has_value()
                   ? db.Exec("UPDATE " + p +
                                 "directories SET doc_count=?, last_indexed_at=?, index_status=?, "
                                 "updated_at=? WHERE id=?",
                             {*count, now, dir_status, now, dir_id})
                   : db.Exec("UPDATE " + p +
                                 "directories SET last_indexed_at=?, index_status=?, "
                                 "updated_at=? WHERE id=?",
                             {now, dir_status, now, dir_id});
    if (!s.ok()) Logf("[reindex] update directory {}: {}", dir_id, s.message());
  }

  std::string status, message;
  int64_t finished = 0;
  {
    std::lock_guard<std::mutex> lock(job->mu);
    job->status = job->errors > 0 ? "error" : "done";
    job->finishedAt = Now();
    job->currentFile.clear();
    job->message = BuildIndexJobPersistMessage(job->added, job->updated, job->deleted,
                                               job->skipped, job->errors);
    status = job->status;
    message = job->message;
    finished = job->finishedAt;
    job_id = job->dbJobID;
    added = job->added;
    updated = job->updated;
    total_deleted = job->deleted;
    total_errors = job->errors;
  }
  Status s = db.Exec("UPDATE " + p +
                         "index_jobs SET status=?, added=?, updated=?, deleted=?, errors=?, "
                         "finished_at=?, message=? WHERE id=?",
                     {status, added, updated, total_deleted, total_errors, finished, message,
                      job_id});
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
    for (;;) {
      std::vector<reindexFileItem> batch;
      {
        std::lock_guard<std::mutex> lock(job->mu);
        if (job->cursor >= job->files.size()) break;
        const size_t end = std::min(job->files.size(), job->cursor + kReindexBatchSize);
        batch.assign(job->files.begin() + static_cast<std::ptrdiff_t>(job->cursor),
                     job->files.begin() + static_cast<std::ptrdiff_t>(end));
        job->cursor = end;
      }
      ProcessBatch(*job, *db, batch, debug);
      std::this_thread::sleep_for(kReindexBatchPause);
    }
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
    if (arg == "." || Contains(arg, "..") || Contains(arg, "/") || Contains(arg, "\\")) {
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
    Result<std::vector<reindexFileItem>> files = collectReindexFiles(*cfg, *db, slugs, *job);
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
