#include "core/internal/wal_checkpointer.h"

#include <sqlite3.h>

#include <exception>
#include <utility>

#include "core/log.h"

namespace tq::internal {

WalCheckpointer::WalCheckpointer(std::string path) : path_(std::move(path)) {}

WalCheckpointer::~WalCheckpointer() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  if (conn_ != nullptr) sqlite3_close_v2(conn_);
}

void WalCheckpointer::Attach(sqlite3* db) { sqlite3_wal_hook(db, &WalCheckpointer::OnCommit, this); }

int WalCheckpointer::OnCommit(void* self, sqlite3* db, const char* schema, int frames) {
  auto* me = static_cast<WalCheckpointer*>(self);
  if (frames >= kInlineFrames) {
    // What SQLite's own hook does at its limit. A checkpoint that runs
    // beside commits never reaches the log's end, and only a log copied to
    // its end starts over: so the writer waits for the thread's checkpoint
    // to end and copies the rest before it commits again.
    std::lock_guard<std::mutex> running(me->checkpoint_mu_);
    (void)sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  } else if (frames >= kWakeFrames) {
    me->Wake();
  }
  return SQLITE_OK;
}

void WalCheckpointer::Wake() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stop_) return;
    wanted_ = true;
    if (!thread_.joinable()) {
      try {
        thread_ = std::thread([this] { RunLogged("[sqlite] checkpoint thread", [this] { Run(); }); });
      } catch (const std::exception& e) {
        // The committing writer checkpoints from kInlineFrames on.
        Logf("[sqlite] start the checkpoint thread: {}", e.what());
        stop_ = true;
        return;
      }
    }
  }
  cv_.notify_one();
}

bool WalCheckpointer::Connect() {
  if (conn_ != nullptr) return true;
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path_.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  // The checkpoint syncs as the writers do; the first read opens the log.
  if (rc == SQLITE_OK) rc = sqlite3_exec(raw, "PRAGMA synchronous = NORMAL", nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK) {
    rc = sqlite3_exec(raw, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr);
  }
  if (rc != SQLITE_OK) {
    if (!failing_) {
      Logf("[sqlite] open for checkpoints: {}", raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
    }
    failing_ = true;
    sqlite3_close_v2(raw);
    return false;
  }
  failing_ = false;
  conn_ = raw;
  return true;
}

void WalCheckpointer::Run() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return stop_ || wanted_; });
    if (stop_) return;
    wanted_ = false;
    lock.unlock();
    if (Connect()) {
      std::lock_guard<std::mutex> running(checkpoint_mu_);
      const int rc = sqlite3_wal_checkpoint_v2(conn_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
      if (rc != SQLITE_OK && rc != SQLITE_BUSY) {
        // Opened afresh at the next wake; the writers' own limit holds meanwhile.
        if (!failing_) Logf("[sqlite] checkpoint: {}", sqlite3_errmsg(conn_));
        failing_ = true;
        sqlite3_close_v2(conn_);
        conn_ = nullptr;
      }
    }
    lock.lock();
  }
}

}  // namespace tq::internal
