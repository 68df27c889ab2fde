// The batches of a reindex job on their way to the database. A few worker
// threads read, hash and look up the files of the coming batches and prepare
// their rows, while the job's own thread writes the prepared batches one
// after the other, in the order of the scan. Used by the job runner only.
// A BatchPipeline is driven by one thread; its workers touch only the batches
// handed to them.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/database.h"
#include "core/status.h"
#include "engine/indexer.h"
#include "engine/reindex_scan.h"

namespace tq::engine::internal {

// One file of a batch on its way to its row.
struct Slot {
  explicit Slot(const reindexFileItem* i) : item(i) {}
  const reindexFileItem* item;
  Status read;             // the read failure, or ok
  std::string hash;        // MD5Hex of the bytes read
  RowLookup lookup;        // its row as read before the writes
  bool unchanged = false;  // same bytes as its active row: nothing to write
  std::optional<IndexedFile> file;              // the row to write
  std::optional<Result<UpsertResult>> stored;   // the outcome of the write
};

// Consecutive files of a job. The slots point into `items`: a batch is
// moved only as a whole (behind its unique_ptr).
struct FileBatch {
  std::vector<reindexFileItem> items;
  std::vector<Slot> slots;     // one per item, in order, once prepared
  std::exception_ptr failure;  // what the preparation threw, if anything
  int64_t bytes = 0;           // the sizes the scan gave its files
};

// Reads every file of `batch`, looks up the rows of those read (one query per
// directory, on a read connection where the handle has them) and prepares the
// rows of the files whose bytes differ from their active row. A failed read
// stays in its slot; a failed lookup leaves its files to be looked up when
// they are written. Safe beside WriteBatch on other batches.
void PrepareBatch(Database& db, FileBatch& batch);

// Writes the prepared files of a batch: all in one transaction, or, when
// that fails, each file in a transaction of its own, so that every outcome is
// exact. Runs in the job's thread only.
void WriteBatch(Database& db, std::vector<Slot>& slots);

// The worker threads a job prepares with on this machine: half the cores,
// 1 to 4.
int PrepareWorkers();

// Batches handed in one by one and given back in the same order once
// prepared. Without workers (none asked for, or none could be started) Next
// prepares each batch itself.
class BatchPipeline {
 public:
  BatchPipeline(Database& db, int workers);
  // Lets the workers finish the batch each is preparing, then joins them.
  ~BatchPipeline();
  BatchPipeline(const BatchPipeline&) = delete;
  BatchPipeline& operator=(const BatchPipeline&) = delete;

  void Submit(std::unique_ptr<FileBatch> batch);
  // The oldest batch submitted, once prepared; null when none is waiting.
  std::unique_ptr<FileBatch> Next();
  // Batches submitted and not yet taken, and the bytes of their files.
  size_t InFlight() const;
  int64_t BytesInFlight() const;
  int Workers() const { return static_cast<int>(threads_.size()); }

 private:
  struct Entry {
    std::unique_ptr<FileBatch> batch;
    bool ready = false;
  };
  void Work();

  // Constant after construction.
  Database& db_;
  std::vector<std::thread> threads_;

  // Guarded by mu_.
  mutable std::mutex mu_;
  std::condition_variable work_cv_;   // a batch to claim, or stop
  std::condition_variable ready_cv_;  // a batch prepared
  std::deque<Entry> queue_;           // in submission order
  size_t claimed_ = 0;                // the first `claimed_` entries are taken by workers
  int64_t bytes_ = 0;
  bool stop_ = false;
};

}  // namespace tq::engine::internal
