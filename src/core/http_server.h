// The HTTP listener: plain TCP, one thread per open connection (up to a high
// cap; further connections wait for a free thread), the library's per-read and
// per-write time-outs and a keep-alive idle time-out, so that silent clients
// cannot hold workers forever. Every request passes the input checks here
// before the handler runs: a path with bad percent-encoding or a NUL byte is
// refused with 400. Security headers are set on every answer, the library's
// own error answers included.
#pragma once

#include <string>

#include "core/http.h"
#include "core/status.h"

namespace tq {

struct ListenOptions {
  std::string host = "0.0.0.0";
  int port = 7766;
  size_t max_connection_threads = 2048;
};

// Binds, then serves `handler` until the listener fails. Returns the bind or
// listen error ("listen tcp 0.0.0.0:7766: bind: address already in use").
// Never returns while serving normally.
Status ListenAndServe(const ListenOptions& options, Handler handler);

// The request checks applied before any handler: ok, or the 400 answer text.
// Exposed for tests.
bool RequestPathAcceptable(const Request& req);

}  // namespace tq
