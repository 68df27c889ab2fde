// The fake server on Boost.Beast's synchronous API: one thread accepts, one
// thread per connection reads requests and writes the handler's answers.
#include "fake_http_server.h"

#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <exception>

namespace tq::testing {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

// Holds the Asio context and the listening acceptor; the constructor binds the acceptor and Stop
// closes it at its very end.
struct FakeHTTPServer::Impl {
  net::io_context ioc;
  tcp::acceptor acceptor{ioc};
};

// One accepted connection, shared between its worker thread and open_, so Stop can shut its socket
// down.
struct FakeHTTPServer::Conn {
  explicit Conn(tcp::socket s) : socket(std::move(s)) {}
  tcp::socket socket;
};

namespace {

// Compares header names without regard to case, passing bytes through unsigned char so tolower
// never receives a negative value.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// "http://host:port/p?q" (as a client talking to a proxy sends it) -> "/p?q".
std::string OriginForm(std::string target) {
  size_t scheme = target.find("://");
  if (scheme == std::string::npos || target.front() == '/') return target;
  size_t slash = target.find('/', scheme + 3);
  return slash == std::string::npos ? "/" : target.substr(slash);
}

}  // namespace

// Returns the first header whose name matches without regard to case, or an empty string, so an
// absent header and an empty one look alike.
std::string FakeRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}

FakeResponse FakeResponse::Text(int status, std::string body) {
  FakeResponse r;
  r.status = status;
  r.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
  r.body = std::move(body);
  return r;
}

FakeResponse FakeResponse::JSON(int status, std::string body) {
  FakeResponse r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = std::move(body);
  return r;
}

FakeResponse FakeResponse::Redirect(int status, std::string location, std::string body) {
  FakeResponse r = Text(status, std::move(body));
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

FakeResponse FakeResponse::Oversized(size_t bytes, char fill) {
  return JSON(200, std::string(bytes, fill));
}

FakeHTTPServer::FakeHTTPServer(FakeHandler handler) : impl_(new Impl()), handler_(std::move(handler)) {
  // Port 0 lets the system pick a free loopback port, which is read into port_ before the accept
  // thread starts.
  tcp::endpoint ep(net::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(net::socket_base::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  acceptor_thread_ = std::thread([this] { AcceptLoop(); });
}

FakeHTTPServer::~FakeHTTPServer() { Stop(); }

std::string FakeHTTPServer::BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeHTTPServer::SetHandler(FakeHandler handler) {
  std::lock_guard<std::mutex> lock(mu_);
  handler_ = std::move(handler);
}

std::vector<FakeRequest> FakeHTTPServer::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

size_t FakeHTTPServer::RequestCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_.size();
}

// Serve notifies after each recorded request; the call returns false if fewer than n requests
// arrive before the timeout.
bool FakeHTTPServer::WaitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

void FakeHTTPServer::Stop() {
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A second call, such as the destructor's after an explicit Stop, returns at once.
    if (stopping_) return;
    stopping_ = true;
    // Shutting the descriptors down wakes the blocked accept and reads.
    ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
    for (const auto& c : open_) ::shutdown(c->socket.native_handle(), SHUT_RDWR);
  }
  cv_.notify_all();
  // The accept thread is joined before the workers are taken, because it can still add a worker
  // until it sees stopping_.
  if (acceptor_thread_.joinable()) acceptor_thread_.join();
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Workers are swapped out under the lock and joined outside it, since each worker locks mu_ as
    // it ends.
    workers.swap(workers_);
  }
  for (std::thread& t : workers) t.join();
  boost::system::error_code ec;
  impl_->acceptor.close(ec);
}

void FakeHTTPServer::AcceptLoop() {
  for (;;) {
    tcp::socket socket(impl_->ioc);
    boost::system::error_code ec;
    // accept blocks without the lock; taking the lock afterwards makes the stopping_ check and the
    // list updates atomic with Stop's shutdown pass.
    impl_->acceptor.accept(socket, ec);
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return;
    if (ec) continue;
    auto conn = std::make_shared<Conn>(std::move(socket));
    open_.push_back(conn);
    workers_.emplace_back([this, conn] { Serve(conn); });
  }
}

void FakeHTTPServer::Serve(std::shared_ptr<Conn> conn) {
  beast::flat_buffer buffer;
  for (;;) {
    boost::system::error_code ec;
    http::request_parser<http::string_body> parser;
    // Beast's default request body limit is far smaller, so it is raised to 64 MiB to let large
    // bodies be read and recorded.
    parser.body_limit(64 * 1024 * 1024);
    http::read(conn->socket, buffer, parser, ec);
    if (ec) break;
    const http::request<http::string_body>& in = parser.get();

    FakeRequest req;
    req.method = std::string(in.method_string());
    // Absolute-form targets are reduced to origin form before the path and query are split at the
    // first '?'.
    req.target = OriginForm(std::string(in.target()));
    size_t q = req.target.find('?');
    req.path = req.target.substr(0, q);
    if (q != std::string::npos) req.query = req.target.substr(q + 1);
    for (const auto& field : in) {
      req.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    req.body = in.body();

    FakeHandler handler;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // The request is recorded before the handler runs, so waiters see it even when the handler
      // stalls or throws.
      requests_.push_back(req);
      handler = handler_;
    }
    cv_.notify_all();

    FakeResponse out;
    try {
      // With no handler the answer is a 404, and an exception from the handler becomes a 500 that
      // carries its message.
      out = handler ? handler(req) : FakeResponse::Text(404, "not found");
    } catch (const std::exception& e) {
      out = FakeResponse::Text(500, std::string("handler threw: ") + e.what());
    }
    // stall delays the whole answer by waiting on the condition variable, so Stop cuts it short
    // and nothing is written.
    if (out.stall.count() > 0) {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait_for(lock, out.stall, [this] { return stopping_; });
      if (stopping_) break;
    }

    // A custom Content-Length or a pause mid-body needs bytes written by hand, so WriteRaw sends
    // those answers.
    if (!out.content_length.empty() || out.body_stall.count() > 0) {
      WriteRaw(*conn, out);
      break;
    }
    http::response<http::string_body> res{static_cast<http::status>(out.status), 11};
    for (const auto& [k, v] : out.headers) res.insert(k, v);
    res.body() = std::move(out.body);
    res.keep_alive(false);
    res.prepare_payload();
    http::write(conn->socket, res, ec);
    break;  // one answer per connection: every answer says "Connection: close"
  }
  boost::system::error_code ignored;
  // Half-closing the send side lets the client read the answer to its end.
  conn->socket.shutdown(tcp::socket::shutdown_send, ignored);
  std::lock_guard<std::mutex> lock(mu_);
  open_.erase(std::remove(open_.begin(), open_.end(), conn), open_.end());
}

bool FakeHTTPServer::WriteRaw(Conn& conn, const FakeResponse& out) {
  std::string head = "HTTP/1.1 " + std::to_string(out.status) + " " +
                     std::string(http::obsolete_reason(static_cast<http::status>(out.status))) + "\r\n";
  for (const auto& [k, v] : out.headers) head += k + ": " + v + "\r\n";
  // With content_length empty the true body size is sent, and "none" omits the header so the
  // client reads until close. Any other value is sent as given, even when it disagrees with the
  // body.
  if (out.content_length.empty()) {
    head += "Content-Length: " + std::to_string(out.body.size()) + "\r\n";
  } else if (out.content_length != "none") {
    head += "Content-Length: " + out.content_length + "\r\n";
  }
  head += "Connection: close\r\n\r\n";
  boost::system::error_code ec;
  // With a body stall, at most stall_after_bytes go out with the head: a 10-byte body with
  // stall_after_bytes 4 sends 4 bytes, pauses, then sends the other 6.
  const size_t first = out.body_stall.count() > 0 ? std::min(out.stall_after_bytes, out.body.size()) : out.body.size();
  net::write(conn.socket, net::buffer(head + out.body.substr(0, first)), ec);
  if (ec) return false;
  if (first < out.body.size()) {
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait_for(lock, out.body_stall, [this] { return stopping_; });
      if (stopping_) return false;
    }
    net::write(conn.socket, net::buffer(out.body.substr(first)), ec);
  }
  return !ec;
}

}  // namespace tq::testing
