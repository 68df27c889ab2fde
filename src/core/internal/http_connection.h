// The pieces of the HTTP listener below its public header: the worker pool
// that runs handlers, the I/O shards (one thread and one Asio context each,
// owning their connections and sweeping their deadlines), and the answer
// head writer. A shard's connections are touched only by its own thread and,
// while a handler runs, by that handler's worker.
#pragma once

#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "core/http.h"
#include "core/http_compress.h"
#include "core/http_server.h"
#include "core/internal/http_request_parser.h"

namespace tq::http_internal {

// A fixed number of threads that run submitted jobs in order of submission,
// at most `running` of them at a time; a job inside a BlockingWait does not
// count while it waits (the threads beyond `running` are for those). A
// worker that ends a job takes the next one without sleeping. Lives as long
// as the process; safe from any thread.
class WorkerPool {
 public:
  WorkerPool(size_t threads, size_t running);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Submit(std::function<void()> job);

  // Called by BlockingWait on one of this pool's workers.
  void EnterBlocking();
  void LeaveBlocking();

 private:
  void Loop();

  const size_t running_;
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;  // guarded by mu_
  size_t active_ = 0;                       // jobs running, not waiting; guarded by mu_
  std::vector<std::thread> threads_;
};

// What every connection of a server shares. Constant while serving; the pool
// and the cache are safe from any thread.
struct ServerShared {
  ListenOptions options;
  Handler handler;
  RequestLimits limits;
  WorkerPool* pool = nullptr;
  CompressedFileCache* cache = nullptr;
};

class Connection;

// One I/O thread with its connections.
class Shard {
 public:
  explicit Shard(const ServerShared& shared);
  Shard(const Shard&) = delete;
  Shard& operator=(const Shard&) = delete;

  boost::asio::io_context& context() { return ctx_; }

  // Runs the shard's loop on the calling thread; never returns.
  void Run();

  // Hands an accepted socket (non-blocking, close-on-exec) to this shard.
  void Adopt(int fd, const sockaddr_storage& peer);

 private:
  friend class Connection;
  void Sweep();

  const ServerShared& shared_;
  boost::asio::io_context ctx_{1};
  boost::asio::steady_timer sweep_timer_{ctx_};
  std::unordered_set<Connection*> connections_;  // touched only by the shard's thread
};

// The status line's reason phrase ("Not Found"); "Unknown" for codes not in
// the table.
const char* ReasonPhrase(int status);

// The head of an answer: status line, the handler's headers (CR, LF and NUL
// in them made blanks; Content-Length, Transfer-Encoding, Connection, Date
// and Keep-Alive replaced by the listener's own), Date, Content-Length, and
// "Connection: close" when `*close` is set or the handler asked for it (then
// `*close` becomes true). Clears the body of 1xx, 204 and 304 answers.
std::string AnswerHead(Response& res, bool* close);

}  // namespace tq::http_internal
