#include "core/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include "core/fsutil.h"
#include "core/http_front.h"
#include "core/log.h"

namespace tq {
namespace {

// A task queue that runs each connection on a thread of its own. Above the cap
// new connections wait in order for the next thread that finishes.
class ConnectionThreads final : public httplib::TaskQueue {
 public:
  explicit ConnectionThreads(size_t max_threads) : max_threads_(max_threads) {}
  ConnectionThreads(const ConnectionThreads&) = delete;
  ConnectionThreads& operator=(const ConnectionThreads&) = delete;

  void enqueue(std::function<void()> fn) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (active_ >= max_threads_) {
      pending_.push_back(std::move(fn));
      return;
    }
    ++active_;
    try {
      std::thread([this, fn = std::move(fn)]() mutable { Run(std::move(fn)); }).detach();
    } catch (const std::exception& e) {
      --active_;
      LogLine(std::string("http: cannot start connection thread: ") + e.what());
    }
  }

  void shutdown() override {
    std::unique_lock<std::mutex> lock(mu_);
    idle_.wait(lock, [this] { return active_ == 0; });
  }

 private:
  void Run(std::function<void()> fn) {
    for (;;) {
      try {
        fn();
      } catch (const std::exception& e) {
        LogLine(std::string("http: connection failed: ") + e.what());
      } catch (...) {
        LogLine("http: connection failed");
      }
      std::lock_guard<std::mutex> lock(mu_);
      if (pending_.empty()) {
        --active_;
        if (active_ == 0) idle_.notify_all();
        return;
      }
      fn = std::move(pending_.front());
      pending_.pop_front();
    }
  }

  const size_t max_threads_;
  std::mutex mu_;
  std::condition_variable idle_;
  size_t active_ = 0;                          // guarded by mu_
  std::deque<std::function<void()>> pending_;  // guarded by mu_
};

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

const char* StatusText(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 416: return "Range Not Satisfiable";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Error";
  }
}

}  // namespace

bool RequestPathAcceptable(const Request& req) {
  std::string_view raw = RawRequestPath(req);
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '%') {
      if (i + 2 >= raw.size() || !IsHex(raw[i + 1]) || !IsHex(raw[i + 2])) return false;
    } else if (raw[i] == '\0') {
      return false;
    }
  }
  return req.path.find('\0') == std::string::npos;
}

Status ListenAndServe(const ListenOptions& options, Handler handler) {
  httplib::Server svr;
  const size_t cap = options.max_connection_threads;
  svr.new_task_queue = [cap] { return new ConnectionThreads(cap); };
  svr.set_keep_alive_max_count(1000);
  svr.set_tcp_nodelay(true);

  auto dispatch = [handler = std::move(handler)](const Request& req, Response& res) {
    // Ranges are answered by the file server alone; the library must not
    // slice other bodies.
    const_cast<Request&>(req).ranges.clear();
    ApplySecurityHeaders(req, res);
    if (!RequestPathAcceptable(req)) return WritePlainError(res, 400, "400 Bad Request");
    try {
      handler(req, res);
    } catch (const std::exception& e) {
      LogLine(std::string("http: handler failed: ") + e.what());
      res = Response();
      ApplySecurityHeaders(req, res);
      WritePlainError(res, 500, "500 Internal Server Error");
    }
  };
  const char* kAny = ".*";
  svr.Get(kAny, dispatch);
  svr.Post(kAny, dispatch);
  svr.Put(kAny, dispatch);
  svr.Patch(kAny, dispatch);
  svr.Delete(kAny, dispatch);
  svr.Options(kAny, dispatch);
  svr.set_error_handler(httplib::Server::HandlerWithResponse([](const Request& req, Response& res) {
    ApplySecurityHeaders(req, res);
    if (res.body.empty() && !res.content_provider_) {
      WritePlainError(res, res.status,
                      std::to_string(res.status) + " " + StatusText(res.status));
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  }));
  // The listener must not leak into child processes.
  socket_t listener = INVALID_SOCKET;
  svr.set_socket_options([&listener](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    fcntl(sock, F_SETFD, FD_CLOEXEC);
    listener = sock;
  });

  const std::string addr = options.host + ":" + std::to_string(options.port);
  errno = 0;
  if (!svr.bind_to_port(options.host, options.port)) {
    int err = errno != 0 ? errno : EADDRINUSE;
    return Error("listen tcp " + addr + ": bind: " + ErrnoText(err));
  }
  // The library listens with a backlog of 5, which drops connection bursts
  // into SYN retries; listening again raises the backlog in place.
  if (listener != INVALID_SOCKET) ::listen(listener, SOMAXCONN);
  if (!svr.listen_after_bind()) return Error("serve tcp " + addr + ": listener stopped");
  return Error("serve tcp " + addr + ": listener stopped");
}

}  // namespace tq
