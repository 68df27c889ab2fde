/*
 * Opens the listening socket and runs the server until its I/O loops end. ListenAndServe checks
 * the port, raises the descriptor limit and binds. It then fills in default thread counts and
 * sizes and builds the shared state, the worker pool and one Shard per I/O thread, all kept until
 * the process ends. An Acceptor on the first shard's context drains ready connections and deals
 * them to the shards in turn through Adopt. The calling thread runs the first shard itself and
 * joins the others. RequestPathAcceptable is the check run on each request before its handler.
 */
#include "core/http_server.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cerrno>
#include <memory>
#include <thread>

#include "core/fsutil.h"
#include "core/internal/http_connection.h"
#include "core/log.h"

namespace tq {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using http_internal::Shard;

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Raises the open-file limit to its hard bound: every idle connection is a
// descriptor.
void RaiseFileLimit() {
  struct rlimit rl {};
  // Only the soft limit moves; if the call fails, the limit stays as it was and the server starts
  // anyway.
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    (void)setrlimit(RLIMIT_NOFILE, &rl);
  }
}

// A listening socket (close-on-exec, non-blocking, SO_REUSEADDR but never
// SO_REUSEPORT, so a second server on the port fails) with the system's
// largest backlog.
Result<int> OpenListener(const std::string& host, int port, const std::string& addr) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // AI_NUMERICSERV because the service is the port's digits; with an empty host, AI_PASSIVE yields
  // the wildcard address.
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) return Error("listen tcp " + addr + ": lookup " + host + ": " + gai_strerror(rc));
  // Frees the lookup results on every return below; only the first result is used.
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(found, freeaddrinfo);
  int fd = socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Error("listen tcp " + addr + ": socket: " + ErrnoText(errno));
  int yes = 1;
  // SO_REUSEADDR lets the port be bound again while old connections sit in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  if (bind(fd, found->ai_addr, found->ai_addrlen) != 0) {
    int err = errno;
    close(fd);
    return Error("listen tcp " + addr + ": bind: " + ErrnoText(err));
  }
  if (listen(fd, SOMAXCONN) != 0) {
    int err = errno;
    close(fd);
    return Error("listen tcp " + addr + ": listen: " + ErrnoText(err));
  }
  return fd;
}

// Accepts on the listener from the first shard's loop and deals the
// connections out to the shards in turn.
class Acceptor {
 public:
  Acceptor(asio::io_context& ctx, int fd, bool v6, std::vector<std::unique_ptr<Shard>>* shards)
      : fd_(fd), acceptor_(ctx), retry_(ctx), shards_(shards) {
    // The protocol family comes from the bound address, so the descriptor is adopted with the
    // family it was opened with.
    acceptor_.assign(v6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), fd);
  }

  void Wait() {
    acceptor_.async_wait(asio::ip::tcp::acceptor::wait_read,
                         [this](const error_code& ec) {
                           // On a wait error the acceptor pauses and then waits again, instead of
                           // stopping.
                           if (ec) {
                             LogLine("http: accept: " + ec.message());
                             return Pause();
                           }
                           AcceptReady();
                         });
  }

 private:
  void AcceptReady() {
    // Drains every pending connection until accept4 reports EAGAIN, then waits for readiness
    // again.
    for (;;) {
      sockaddr_storage peer{};
      socklen_t len = sizeof peer;
      int fd = accept4(fd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        // Interrupted calls and connections that failed before being accepted are skipped, and the
        // next one is tried.
        if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
        // Out of descriptors or memory: wait a moment instead of spinning.
        LogLine("http: accept: " + ErrnoText(errno));
        return Pause();
      }
      int yes = 1;
      // TCP_NODELAY, so small answers go out without waiting for more data.
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
      (*shards_)[next_]->Adopt(fd, peer);
      // Round robin: with three shards, connections go to shards 0, 1, 2, 0 and so on.
      next_ = (next_ + 1) % shards_->size();
    }
    Wait();
  }

  void Pause() {
    retry_.expires_after(std::chrono::milliseconds(100));
    retry_.async_wait([this](const error_code&) { Wait(); });
  }

  const int fd_;
  asio::ip::tcp::acceptor acceptor_;
  asio::steady_timer retry_;
  std::vector<std::unique_ptr<Shard>>* shards_;
  size_t next_ = 0;
};

}  // namespace

bool RequestPathAcceptable(const Request& req) {
  std::string_view raw = RawRequestPath(req);
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '%') {
      // A '%' needs two hex digits after it. In "/a%4" (size 4) the '%' is at index 2 and 2+2 >=
      // 4, so the path is refused; "/a%41" passes.
      if (i + 2 >= raw.size() || !IsHex(raw[i + 1]) || !IsHex(raw[i + 2])) return false;
    } else if (raw[i] == '\0') {
      return false;
    }
  }
  // The decoded path is checked too, because "%00" passes the escape check and decodes to NUL.
  return req.path.find('\0') == std::string::npos;
}

Status ListenAndServe(ListenOptions options, Handler handler) {
  const std::string addr = options.host + ":" + std::to_string(options.port);
  if (options.port < 1 || options.port > 65535) return Error("listen tcp " + addr + ": invalid port");
  RaiseFileLimit();
  Result<int> listener = OpenListener(options.host, options.port, addr);
  if (!listener.ok()) return listener.status();
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  getsockname(*listener, reinterpret_cast<sockaddr*>(&local), &len);

  const size_t cores = std::max(1u, std::thread::hardware_concurrency());
  size_t io_threads = options.io_threads;
  // Example defaults for 8 cores: 4 I/O threads, 16 handler threads and 8 running handlers; for 1
  // core: 1, 16 and 4.
  if (io_threads == 0) io_threads = std::min<size_t>(8, std::max<size_t>(1, cores / 2));
  size_t handler_threads = options.handler_threads;
  if (handler_threads == 0) handler_threads = std::max<size_t>(16, cores * 2);
  if (options.max_request_size == 0) options.max_request_size = 64 * 1024 * 1024;

  // Everything below lives until the process ends.
  auto* shared = new http_internal::ServerShared();
  shared->limits.max_head_bytes = options.max_head_bytes;
  shared->limits.max_header_fields = options.max_header_fields;
  shared->cache = new CompressedFileCache(options.compressed_file_cache_bytes);
  size_t running = options.running_handlers;
  // One per core, and at least four: on a small machine a long handler (an
  // export, a slow query) leaves others running.
  if (running == 0) running = std::max<size_t>(4, cores);
  shared->pool = new http_internal::WorkerPool(handler_threads, std::min(running, handler_threads));
  // Options are moved only after the limits have been copied out of them.
  shared->options = std::move(options);
  shared->handler = std::move(handler);
  auto* shards = new std::vector<std::unique_ptr<Shard>>();
  for (size_t i = 0; i < io_threads; ++i) shards->push_back(std::make_unique<Shard>(*shared));
  auto* acceptor =
      new Acceptor((*shards)[0]->context(), *listener, local.ss_family == AF_INET6, shards);
  acceptor->Wait();

  std::vector<std::thread> threads;
  for (size_t i = 1; i < shards->size(); ++i) {
    threads.emplace_back([shard = (*shards)[i].get()] { shard->Run(); });
  }
  (*shards)[0]->Run();
  for (auto& t : threads) t.join();
  return Error("serve tcp " + addr + ": listener stopped");
}

}  // namespace tq
