// The HTTP listener: plain TCP on Boost.Asio, HTTP/1.1 parsed strictly on
// Beast's parser. I/O is asynchronous (a few I/O threads, each with its own
// connections), so idle and slow connections hold no thread; handlers run on
// a bounded pool of worker threads, so a handler that blocks never stalls
// the I/O. At most one handler per core (at least four) runs at a time
// (more would only take turns on the cores); a handler waiting on a remote
// server (BlockingWait) does not count, so that others run meanwhile. Each connection has one deadline at a time: the idle keep-alive
// wait, the whole request head, the whole body, and progress while writing.
// Requests the `quick` test picks are answered on the I/O thread.
// Requests on one connection are answered in order (pipelining). Bodies are
// limited before they are read (the server-wide limit and the per-endpoint
// caps, from Content-Length) and while they stream in (chunked). Every
// refused request is answered (400, 413, 414, 431, 505) and its connection
// closed. Every request passes the input checks before the handler runs: a
// path with bad percent-encoding or a NUL byte is refused with 400. Security
// headers are set on every answer, the listener's own error answers
// included; text answers are compressed when the client accepts it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "core/body_caps.h"
#include "core/http.h"
#include "core/status.h"

namespace tq {

struct HttpTimeouts {
  std::chrono::milliseconds idle{5000};   // a kept-alive connection waiting for its next request
  std::chrono::milliseconds head{10000};  // the whole request head, from its first byte
  std::chrono::milliseconds body{30000};  // a body: this much, plus one second per body_min_rate bytes
  uint64_t body_min_rate = 16 * 1024;
  std::chrono::milliseconds write{30000};  // writing an answer without progress
  std::chrono::milliseconds linger{2000};  // reading what a client still sends after a refusal
};

struct ListenOptions {
  std::string host = "0.0.0.0";
  int port = 7766;
  // The largest request body; larger ones are refused with 413 before they
  // are read (0: the default 64 MiB).
  uint64_t max_request_size = 64 * 1024 * 1024;
  BodyCapTable body_caps;
  HttpTimeouts timeouts;
  size_t max_head_bytes = 32 * 1024;  // request line and header fields; beyond: 431
  size_t max_header_fields = 100;     // beyond: 431
  size_t io_threads = 0;              // 0: one per two cores, 1 to 8
  size_t handler_threads = 0;         // 0: two per core, at least 16
  size_t running_handlers = 0;        // at most this many run at once (0: one per core, at least 4)
  size_t compressed_file_cache_bytes = 32 * 1024 * 1024;
  // Requests this holds true for are answered on the I/O thread instead of
  // the worker pool: work that never blocks (refusals, static files), for
  // which the hand-over would cost more than the work.
  std::function<bool(const Request&)> quick;
};

// Marks the calling thread, for the scope's life, as waiting on something
// outside the process (a remote server over the network): when it is a
// handler's worker, another handler may run meanwhile. Elsewhere it does
// nothing. Not for waits on our own database or files.
class BlockingWait {
 public:
  BlockingWait();
  ~BlockingWait();
  BlockingWait(const BlockingWait&) = delete;
  BlockingWait& operator=(const BlockingWait&) = delete;

 private:
  void* pool_;
};

// Binds, then serves `handler` until the listener fails. Returns the bind or
// listen error ("listen tcp 0.0.0.0:7766: bind: address already in use"),
// or "listen tcp HOST:PORT: invalid port" for a port outside 1-65535.
// Never returns while serving normally.
Status ListenAndServe(ListenOptions options, Handler handler);

// The request checks applied before any handler: true when the raw path has
// only valid percent escapes and neither it nor the decoded path holds NUL.
// Exposed for tests.
bool RequestPathAcceptable(const Request& req);

}  // namespace tq
