// Reindex jobs: bring the document tables in line with the files under the
// document root, for all top-level directories or one. At most one job
// exists at a time. The start scans the tree and records the job in the
// caller's thread; a thread of the job then indexes the files in batches
// (a few worker threads read and prepare the coming batches while it writes
// the oldest, in the order of the scan), removes the rows of files that are
// gone, recounts the directories, completes the job row and hands off to the
// llms.txt refresh and the notice of changed documents, each in a thread of
// its own. Every function here is
// safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/status.h"

namespace tq::engine {

// Files handed to one batch, and the pause after each batch.
inline constexpr int kReindexBatchSize = 25;
inline constexpr std::chrono::milliseconds kReindexBatchPause{8};

// One document added or updated by a job, in the order the job indexed it.
struct DocChangeItem {
  std::string Action;   // "added" or "updated"
  std::string Title;    // the title the indexer computed
  std::string URLPath;  // url_path of the row, without a leading "/"
  bool operator==(const DocChangeItem&) const = default;
};

// The snapshot of the running or last job.
struct ReindexProgress {
  std::string JobID;      // job_id: the index_jobs id; "0" while scanning; "" before any job
  std::string Status;     // status: "idle" before any job, else scanning, running,
                          // finalizing, done or error
  std::string Scope;      // scope: "all" or "single"
  std::string Directory;  // directory: "all" or the slug
  int64_t Total = 0;      // total
  int64_t Processed = 0;  // processed
  double Percent = 0;     // percent: 0..100
  std::string CurrentFile;  // current_file
  std::string CurrentDir;   // current_dir
  int64_t BatchSize = kReindexBatchSize;  // batch_size
  int64_t Added = 0, Updated = 0, Deleted = 0, Skipped = 0, Errors = 0;
  std::string Message;     // message: "idle" before any job
  int64_t StartedAt = 0;   // started_at, Unix seconds
  int64_t FinishedAt = 0;  // finished_at, 0 until the end
};

// The keys above in this order.
Json ToJSON(const ReindexProgress& p);

// What a finished job hands off, each called in a thread of its own after the
// job row is complete (exceptions are caught and logged). `notify_doc_changes`
// gets the site name and the job's changes, only when there are any; by
// default nothing is sent. `refresh_llms` rebuilds the llms.txt cache; by
// default RefreshLlmsCache.
struct ReindexHooks {
  std::function<void(const std::string& site_name, const std::vector<DocChangeItem>& changes)>
      notify_doc_changes;
  std::function<void()> refresh_llms;
};
// Installs the hooks for the jobs started afterwards.
void SetReindexHooks(ReindexHooks hooks);

// Starts a job and gives its first snapshot. `directory`, trimmed, means all
// top-level directories when empty, "all" or "*", else one slug. The scan
// runs before this returns; the batches run in a thread of their own.
// Failures, in this order: "config not loaded", "database not ready", the
// listing error of the document root, "no directories under docbase",
// "invalid directory: %s" (".", or holding "..", "/", "\" or a control
// character, NUL included), "reindex already running"; then those of the scan: the error of ResolveUnderRoot
// ("path escapes document root"), "directory not found: %s", the insert
// error of a `directories` row; and "record index job: <cause>" when the job
// row cannot be inserted. After a failed scan or record, the directories the
// job had marked "running" are marked "error" and the progress shows status
// "error" with the error's text.
// A file that fails counts one error of the job and of its directory; the
// job ends "error" when an error other than a file whose bytes are not text
// was counted, else "done" (its summary still tells the errors). Each
// directory ends "error" when an error of its own files or rows was counted,
// else "idle".
// Rows of an earlier job of this process that could not be completed (the
// process ended mid-job) are marked "error" when the next job starts.
Result<ReindexProgress> StartReindexJob(std::string_view directory);

// The snapshot of the current job; before any job the idle record (status
// and message "idle", batch_size 25, everything else empty or zero).
ReindexProgress GetReindexProgress();

// True from the moment a job is accepted until its thread ends or it fails.
bool IsReindexJobRunning();

// Waits until no job runs or `timeout` passes; true when no job runs.
bool WaitReindexJobIdle(std::chrono::milliseconds timeout);

}  // namespace tq::engine
