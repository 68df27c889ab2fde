// The folding of a SQLite write-ahead log into its database file, off the
// committing writer. By default SQLite checkpoints on the connection that
// commits once the log holds 1,000 pages, so every thousandth page of writes
// costs the writer a copy of the log and two syncs. Here each writer
// connection reports its commits to a WalCheckpointer instead: from
// kWakeFrames frames on, the checkpointer's own thread (on its own
// connection) runs a PASSIVE checkpoint, which waits for no reader and no
// writer; the writer goes on committing meanwhile. Should that thread fall
// behind (a checkpoint beside constant commits never reaches the log's end,
// so the log never starts over), a commit that leaves kInlineFrames frames or
// more waits for the thread's checkpoint and completes it on the writer, as
// SQLite would, so the log stays bounded.
//
// Nothing changes for durability: a commit is in the log before it is
// reported, whichever connection later copies it into the file, and a
// checkpoint syncs the log before it copies and the file after.
//
// Thread safety: OnCommit is called by SQLite on the committing thread; Wake
// and the destructor may be called from any thread. The checkpointer must
// outlive every connection whose hook points at it.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

struct sqlite3;

namespace tq::internal {

class WalCheckpointer {
 public:
  // Log frames (pages) after a commit from which the thread is woken: the
  // size at which SQLite checkpoints by default.
  static constexpr int kWakeFrames = 1000;
  // Log frames after a commit from which the committing connection
  // checkpoints itself.
  static constexpr int kInlineFrames = 4 * kWakeFrames;

  // `path` is the database file; the thread and its connection start with
  // the first wake.
  explicit WalCheckpointer(std::string path);
  // Stops the thread (after the checkpoint it may be running) and closes its
  // connection.
  ~WalCheckpointer();
  WalCheckpointer(const WalCheckpointer&) = delete;
  WalCheckpointer& operator=(const WalCheckpointer&) = delete;

  // Installs the commit hook on a writer connection in place of SQLite's
  // automatic checkpoint.
  void Attach(sqlite3* db);

  // Asks for a checkpoint on the thread; returns at once.
  void Wake();

 private:
  // The hook SQLite calls after each commit in WAL mode.
  static int OnCommit(void* self, sqlite3* db, const char* schema, int frames);
  void Run();
  // Opens the thread's connection when it has none; false on failure.
  bool Connect();

  const std::string path_;
  // Used by the thread only.
  sqlite3* conn_ = nullptr;
  bool failing_ = false;  // the last open or checkpoint failed (logged once)

  // Held by whoever checkpoints: the thread, or a writer at its limit.
  std::mutex checkpoint_mu_;

  // Guarded by mu_.
  std::mutex mu_;
  std::condition_variable cv_;
  bool wanted_ = false;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace tq::internal
