// A small HTTP/1.1 server on 127.0.0.1 for tests that stand in for outside
// services (IM robots, the hub, an OAuth2 provider). It listens on a free
// port, serves each connection on a thread of its own, records every request
// and answers through a handler of the test: any status, headers and body,
// after an optional stall; redirects and oversized replies are just answers.
// Every member function is safe from any thread; the destructor stops it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace tq::testing {

using FakeHeaders = std::vector<std::pair<std::string, std::string>>;

// One request as it arrived.
struct FakeRequest {
  std::string method;
  std::string target;  // as sent, origin form ("/path?query")
  std::string path;    // the target before "?"
  std::string query;   // the target after "?", "" when none
  FakeHeaders headers;
  std::string body;

  // The first value of a header (any case), "" when absent.
  std::string Header(std::string_view name) const;
};

// One answer. `stall` delays it (the stall ends early when the server stops).
// The raw members make broken answers: a "Content-Length" of the test's own
// (or none at all, the body then ending with the connection), and a pause of
// `body_stall` after the first `stall_after_bytes` bytes of the body.
struct FakeResponse {
  int status = 200;
  FakeHeaders headers;
  std::string body;
  std::chrono::milliseconds stall{0};
  std::string content_length;  // "": the body's length; "none": no such header
  size_t stall_after_bytes = 0;
  std::chrono::milliseconds body_stall{0};

  static FakeResponse Text(int status, std::string body);
  static FakeResponse JSON(int status, std::string body);
  static FakeResponse Redirect(int status, std::string location, std::string body = "");
  // A body of `bytes` copies of `fill`.
  static FakeResponse Oversized(size_t bytes, char fill = 'x');
};

using FakeHandler = std::function<FakeResponse(const FakeRequest&)>;

class FakeHTTPServer {
 public:
  // Starts listening at once; without a handler every request gets 404.
  explicit FakeHTTPServer(FakeHandler handler = nullptr);
  ~FakeHTTPServer();
  FakeHTTPServer(const FakeHTTPServer&) = delete;
  FakeHTTPServer& operator=(const FakeHTTPServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>".
  std::string BaseURL() const;

  void SetHandler(FakeHandler handler);
  // The requests received so far, in arrival order.
  std::vector<FakeRequest> Requests() const;
  size_t RequestCount() const;
  // Waits until at least `n` requests arrived; false on time-out.
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout) const;

  // Stops accepting, ends stalls, closes every connection and joins the
  // threads. Called by the destructor; later calls do nothing.
  void Stop();

 private:
  struct Impl;
  struct Conn;
  void AcceptLoop();
  void Serve(std::shared_ptr<Conn> conn);
  // Writes a raw answer; false when the server stopped meanwhile.
  bool WriteRaw(Conn& conn, const FakeResponse& out);

  std::unique_ptr<Impl> impl_;
  int port_ = 0;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  // Guarded by mu_.
  bool stopping_ = false;
  FakeHandler handler_;
  std::vector<FakeRequest> requests_;
  std::vector<std::shared_ptr<Conn>> open_;
  std::vector<std::thread> workers_;
  std::thread acceptor_thread_;
};

}  // namespace tq::testing
