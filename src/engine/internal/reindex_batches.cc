/*
 * Prepares and writes reindex files in batches, with reading and hashing done ahead on worker
 * threads. BatchPipeline queues submitted batches, and each worker claims the next unclaimed
 * entry, prepares it outside the lock and marks it ready. Next hands batches out in submission
 * order, waiting for the front one. PrepareBatch reads every file, looks up stored rows per
 * directory and prepares only files differing from their active row. WriteBatch stores those rows
 * in one transaction and falls back to one per file.
 */
#include "engine/internal/reindex_batches.h"

#include <algorithm>
#include <map>

#include "core/log.h"
#include "engine/db_session.h"

namespace tq::engine::internal {
namespace {

// Reads the rows of the batch's files, one query per directory.
void LookupBatch(Database& db, std::vector<Slot>& slots) {
  // Paths are grouped by directory so that each directory costs one IN query.
  std::map<int64_t, std::vector<std::string>> by_dir;
  for (const Slot& s : slots) {
    if (s.read.ok()) by_dir[s.item->DirID].push_back(s.item->RelPath);
  }
  for (const auto& [dir_id, paths] : by_dir) {
    Result<std::map<std::string, StoredDocument>> rows = LookupDocuments(db, dir_id, paths);
    // A failed query leaves those slots with known false, so StoreIndexedFile looks each row up
    // again at write time.
    if (!rows.ok()) continue;
    for (Slot& s : slots) {
      if (!s.read.ok() || s.item->DirID != dir_id) continue;
      // known is set even when no row is found, which tells StoreIndexedFile to insert without a
      // second lookup.
      s.lookup.known = true;
      if (auto it = rows->find(s.item->RelPath); it != rows->end()) s.lookup.row = it->second;
    }
  }
}

// An exception is kept in batch.failure instead of escaping a worker thread or Next.
void PrepareGuarded(Database& db, FileBatch& batch) {
  try {
    PrepareBatch(db, batch);
  } catch (...) {
    batch.failure = std::current_exception();
  }
}

}  // namespace

void PrepareBatch(Database& db, FileBatch& batch) {
  batch.slots.clear();
  batch.slots.reserve(batch.items.size());
  std::vector<std::string> texts(batch.items.size());
  for (size_t i = 0; i < batch.items.size(); ++i) {
    const reindexFileItem& item = batch.items[i];
    Slot& slot = batch.slots.emplace_back(&item);
    Result<std::string> text = ReadDocumentText(item.Slug, item.RelPath, item.AbsPath);
    if (text.ok()) {
      slot.hash = MD5Hex(*text);
      texts[i] = std::move(*text);
    } else {
      slot.read = text.status();
    }
  }
  // Files whose bytes equal those of their active row need no more work.
  LookupBatch(db, batch.slots);
  for (size_t i = 0; i < batch.slots.size(); ++i) {
    Slot& s = batch.slots[i];
    if (!s.read.ok()) continue;
    // A file is unchanged only when its row is known, active and has an equal hash. An inactive
    // row with an equal hash still gets a prepared file, so that StoreIndexedFile reactivates it.
    if (s.lookup.known && s.lookup.row.has_value() && s.lookup.row->active &&
        s.lookup.row->hash == s.hash) {
      s.unchanged = true;
    } else {
      s.file = PrepareIndexedFile(s.item->Slug, s.item->RelPath, texts[i], s.hash);
    }
    // Frees each text as soon as its slot is done with it.
    std::string().swap(texts[i]);
  }
}

void WriteBatch(Database& db, std::vector<Slot>& slots) {
  std::vector<Slot*> pending;
  for (Slot& s : slots) {
    if (s.file.has_value()) pending.push_back(&s);
  }
  if (pending.empty()) return;
  Result<DBSession> session = DBSession::Open(db);
  if (!session.ok()) {
    // Every pending slot receives the session error.
    for (Slot* s : pending) s->stored = Result<UpsertResult>(session.status());
    return;
  }
  DBSession& s = *session;
  auto store = [&s](Slot& slot) {
    const reindexFileItem& it = *slot.item;
    slot.stored =
        StoreIndexedFile(s, it.DirID, it.RelPath, *slot.file, it.Mtime, it.Size, slot.lookup);
  };
  // All slots are first written in one transaction, and the first failed store stops it.
  if (s.Begin().ok()) {
    bool ok = true;
    for (Slot* slot : pending) {
      store(*slot);
      if (!slot->stored->ok()) {
        ok = false;
        break;
      }
    }
    if (ok && s.Commit().ok()) return;
    s.Rollback();
    // After a failed store or commit everything is rolled back and cleared, then each slot is
    // retried alone so that one bad file does not block the rest.
    for (Slot* slot : pending) slot->stored.reset();
  }
  for (Slot* slot : pending) {
    const bool tx = s.Begin().ok();
    store(*slot);
    // Without a transaction the store stands as written.
    if (!tx) continue;
    if (!slot->stored->ok()) {
      s.Rollback();
    } else if (Status c = s.Commit(); !c.ok()) {
      slot->stored = Result<UpsertResult>(c);
    }
  }
}

// Half the cores, kept between 1 and 4: 12 cores give 4, 2 give 1, and a reported 0 gives 1.
int PrepareWorkers() {
  const unsigned cores = std::thread::hardware_concurrency();
  return static_cast<int>(std::clamp(cores / 2, 1u, 4u));
}

BatchPipeline::BatchPipeline(Database& db, int workers) : db_(db) {
  for (int i = 0; i < workers; ++i) {
    try {
      // A thread that fails to start ends the loop. With no workers, Next prepares each batch
      // itself.
      threads_.emplace_back([this] { RunLogged("[reindex] preparing thread", [this] { Work(); }); });
    } catch (const std::exception& e) {
      Logf("[reindex] start a preparing thread: {}", e.what());
      break;
    }
  }
}

BatchPipeline::~BatchPipeline() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  work_cv_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void BatchPipeline::Submit(std::unique_ptr<FileBatch> batch) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // bytes_ counts batches submitted but not yet taken by Next.
    bytes_ += batch->bytes;
    queue_.push_back(Entry{std::move(batch), false});
  }
  work_cv_.notify_one();
}

std::unique_ptr<FileBatch> BatchPipeline::Next() {
  std::unique_lock<std::mutex> lock(mu_);
  if (queue_.empty()) return nullptr;
  if (threads_.empty()) {
    std::unique_ptr<FileBatch> batch = std::move(queue_.front().batch);
    queue_.pop_front();
    bytes_ -= batch->bytes;
    lock.unlock();
    PrepareGuarded(db_, *batch);
    return batch;
  }
  // Batches leave in submission order, so Next waits for the front entry even when later ones are
  // ready. A ready entry has always been claimed, because workers claim in queue order.
  ready_cv_.wait(lock, [this] { return queue_.front().ready; });
  std::unique_ptr<FileBatch> batch = std::move(queue_.front().batch);
  queue_.pop_front();
  // claimed_ is the index of the first unclaimed entry, and removing the front shifts every index
  // down by one.
  --claimed_;  // a ready entry was claimed
  bytes_ -= batch->bytes;
  return batch;
}

size_t BatchPipeline::InFlight() const {
  std::lock_guard<std::mutex> lock(mu_);
  return queue_.size();
}

int64_t BatchPipeline::BytesInFlight() const {
  std::lock_guard<std::mutex> lock(mu_);
  return bytes_;
}

void BatchPipeline::Work() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    work_cv_.wait(lock, [this] { return stop_ || claimed_ < queue_.size(); });
    if (stop_) return;
    // The batch pointer stays valid after unlocking, because Next removes an entry only once it is
    // ready.
    Entry& entry = queue_[claimed_++];
    FileBatch* batch = entry.batch.get();
    lock.unlock();
    PrepareGuarded(db_, *batch);  // catches everything
    lock.lock();
    // The entry is still queued: only a ready entry is taken off the queue.
    for (Entry& e : queue_) {
      if (e.batch.get() == batch) e.ready = true;
    }
    // notify_all wakes Next whichever entry became ready, and Next rechecks whether it was the
    // front one.
    ready_cv_.notify_all();
  }
}

}  // namespace tq::engine::internal
