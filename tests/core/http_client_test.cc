// The outbound HTTP client against the fake server: what goes out, answers of
// any status, redirects, the reply cap, time-outs, refused connections,
// unknown hosts, refused requests and the proxy choices.
#include "core/http_client.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "support/fake_http_server.h"

namespace tq {
namespace {

using testing::FakeHTTPServer;
using testing::FakeRequest;
using testing::FakeResponse;

// Proxy variables of the environment are cleared for each test and restored.
class HTTPClientTest : public ::testing::Test {
 protected:
  // Both spellings of each proxy variable are cleared so no test picks up a proxy from the
  // machine. This matters most for the proxy test, which sets http_proxy itself.
  static constexpr const char* kProxyVars[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                               "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"};
  void SetUp() override {
    for (const char* v : kProxyVars) {
      // Only variables that had a value are saved, so TearDown restores those and leaves the
      // others unset.
      if (const char* old = getenv(v)) saved_.emplace_back(v, old);
      unsetenv(v);
    }
  }
  void TearDown() override {
    // Everything is unset first so a variable a test set, such as http_proxy, does not outlive the
    // test when it was not set before.
    for (const char* v : kProxyVars) unsetenv(v);
    for (const auto& [k, v] : saved_) setenv(k.c_str(), v.c_str(), 1);
  }
  std::vector<std::pair<std::string, std::string>> saved_;
};

// A port nothing listens on.
int ClosedPort() {
  // Stopping the fake releases the port it bound, so a later connect to that port is refused.
  FakeHTTPServer s;
  int port = s.port();
  s.Stop();
  return port;
}

TEST_F(HTTPClientTest, SendsMethodHeadersAndBodyAndReadsAnyStatus) {
  // A 500 answer whose body echoes the request shows that any status is returned as a result, not
  // an error, and that the body arrived whole.
  FakeHTTPServer fake([](const FakeRequest& r) {
    FakeResponse res = FakeResponse::JSON(500, "{\"echo\":\"" + r.body + "\"}");
    res.headers.emplace_back("X-Answer", "42");
    return res;
  });
  HTTPClientRequest req;
  req.method = "POST";
  // Percent-escapes in the path and the query must reach the server exactly as written, neither
  // decoded nor re-encoded.
  req.url = fake.BaseURL() + "/hook/a%20b?x=1&y=%2B";
  req.headers = {{"Content-Type", "application/json; charset=utf-8"}, {"X-Empty", ""}};
  req.body = std::string(2000, 'b');  // large enough for curl's Expect wait
  // kind starts as kTransport, so seeing it become kNone shows that a successful call resets it.
  HTTPErrorKind kind = HTTPErrorKind::kTransport;
  auto t0 = std::chrono::steady_clock::now();
  Result<HTTPClientResponse> res = SendHTTPRequest(req, {}, &kind);
  ASSERT_TRUE(res.ok()) << res.status().message();
  // The time bound and the empty Expect header checked below show the body is sent without waiting
  // for a 100-continue.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(900));
  EXPECT_EQ(kind, HTTPErrorKind::kNone);
  EXPECT_EQ(res->status, 500);
  // Header lookup ignores case: the server sent X-Answer.
  EXPECT_EQ(res->Header("x-answer"), "42");
  EXPECT_EQ(res->body, "{\"echo\":\"" + req.body + "\"}");
  std::vector<FakeRequest> seen = fake.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/hook/a%20b?x=1&y=%2B");
  EXPECT_EQ(seen[0].Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(seen[0].Header("Expect"), "");
  EXPECT_EQ(seen[0].body, req.body);
  bool has_empty = false;
  // A header with an empty value must still be sent, not dropped.
  for (const auto& [k, v] : seen[0].headers) has_empty |= k == "X-Empty" && v.empty();
  EXPECT_TRUE(has_empty);
}

TEST_F(HTTPClientTest, RedirectsAreAnswersUnlessFollowingIsAsked) {
  FakeHTTPServer fake([](const FakeRequest& r) {
    if (r.path == "/start") return FakeResponse::Redirect(302, "/end", "moved");
    return FakeResponse::Text(200, "arrived");
  });
  HTTPClientRequest req;
  req.url = fake.BaseURL() + "/start";
  Result<HTTPClientResponse> stay = SendHTTPRequest(req, {});
  ASSERT_TRUE(stay.ok()) << stay.status().message();
  EXPECT_EQ(stay->status, 302);
  EXPECT_EQ(stay->Header("Location"), "/end");
  EXPECT_EQ(stay->body, "moved");
  // Without follow_redirects, the 302 is itself the answer, with its Location and body, and only
  // one request is made.
  EXPECT_EQ(fake.RequestCount(), 1u);

  HTTPClientOptions follow;
  follow.follow_redirects = true;
  Result<HTTPClientResponse> went = SendHTTPRequest(req, follow);
  ASSERT_TRUE(went.ok()) << went.status().message();
  EXPECT_EQ(went->status, 200);
  EXPECT_EQ(went->body, "arrived");
  // When redirects are followed, only the final answer's headers are returned.
  EXPECT_EQ(went->Header("Location"), "") << "headers of the final answer only";
}

TEST_F(HTTPClientTest, RepliesAboveTheCapAreRefusedNotCut) {
  FakeHTTPServer fake([](const FakeRequest& r) {
    // A body of exactly the cap (4096) passes; one byte more must fail outright instead of being
    // cut to 4096.
    return FakeResponse::Oversized(r.path == "/fits" ? 4096 : 4097);
  });
  HTTPClientOptions opt;
  opt.max_response_bytes = 4096;
  HTTPClientRequest req;
  req.url = fake.BaseURL() + "/fits";
  Result<HTTPClientResponse> fits = SendHTTPRequest(req, opt);
  ASSERT_TRUE(fits.ok()) << fits.status().message();
  EXPECT_EQ(fits->body.size(), 4096u);

  req.url = fake.BaseURL() + "/over";
  HTTPErrorKind kind = HTTPErrorKind::kNone;
  Result<HTTPClientResponse> over = SendHTTPRequest(req, opt, &kind);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(kind, HTTPErrorKind::kTooLarge);
  EXPECT_NE(over.status().message().find("response body larger than 4096 bytes"), std::string::npos)
      << over.status().message();

  // Without a Content-Length the cap still holds.
  fake.SetHandler([](const FakeRequest&) {
    FakeResponse r = FakeResponse::Oversized(10000);
    // A chunked reply announces no length, so the cap has to be enforced while the body is read.
    r.headers.emplace_back("Transfer-Encoding", "chunked");
    return r;
  });
  kind = HTTPErrorKind::kNone;
  EXPECT_FALSE(SendHTTPRequest(req, opt, &kind).ok());
  EXPECT_EQ(kind, HTTPErrorKind::kTooLarge);
}

TEST_F(HTTPClientTest, FailuresNameTheirKindAndTheURL) {
  FakeHTTPServer stalling([](const FakeRequest&) {
    FakeResponse r = FakeResponse::Text(200, "late");
    r.stall = std::chrono::seconds(5);
    return r;
  });
  const int closed = ClosedPort();
  HTTPClientOptions quick;
  quick.timeout = std::chrono::milliseconds(300);
  // Each failure is checked for three things: its kind, its status code (kUnavailable for network
  // failures, kInvalidArgument for URLs refused before connecting) and a message that starts with
  // the method, the quoted URL and a phrase.
  const struct {
    std::string url;
    HTTPErrorKind kind;
    const char* phrase;
    Code code;
  } kCases[] = {
      {stalling.BaseURL() + "/slow", HTTPErrorKind::kTimeout, ": timeout", Code::kUnavailable},
      {"http://127.0.0.1:" + std::to_string(closed) + "/x", HTTPErrorKind::kConnect, ": connection refused",
       Code::kUnavailable},
      {"ftp://127.0.0.1/x", HTTPErrorKind::kBadRequest, ": invalid url", Code::kInvalidArgument},
      {"http://127.0.0.1/a\r\nX: y", HTTPErrorKind::kBadRequest, ": invalid url", Code::kInvalidArgument},
  };
  for (const auto& c : kCases) {
    HTTPClientRequest req;
    req.url = c.url;
    HTTPErrorKind kind = HTTPErrorKind::kNone;
    auto t0 = std::chrono::steady_clock::now();
    Result<HTTPClientResponse> res = SendHTTPRequest(req, quick, &kind);
    ASSERT_FALSE(res.ok()) << c.url;
    // The server stalls for 5 s and the timeout is 300 ms, so finishing within 3 s shows the
    // timeout cut the request off.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3)) << c.url;
    EXPECT_EQ(kind, c.kind) << c.url;
    EXPECT_EQ(res.status().code(), c.code) << c.url;
    const std::string& msg = res.status().message();
    // rfind at position 0 tests that the message starts with the prefix; the method is GET because
    // req.method is left unset.
    EXPECT_EQ(msg.rfind("GET \"" + c.url + "\"" + c.phrase, 0), 0u) << msg;
  }
}

// A name under ".invalid" never resolves, but whether the resolver says so
// quickly depends on the machine: one without a reachable name server lets
// the lookup run into the time-out instead, which is then all we can check.
TEST_F(HTTPClientTest, UnknownHostNamesItsKind) {
  HTTPClientOptions opt;
  // The 4 s timeout bounds the wait on machines where the lookup hangs instead of failing.
  opt.timeout = std::chrono::seconds(4);
  HTTPClientRequest req;
  req.url = "http://no-such-host.invalid/x";
  HTTPErrorKind kind = HTTPErrorKind::kNone;
  Result<HTTPClientResponse> res = SendHTTPRequest(req, opt, &kind);
  ASSERT_FALSE(res.ok());
  const std::string& msg = res.status().message();
  if (kind == HTTPErrorKind::kTimeout) {
    EXPECT_EQ(msg.rfind("GET \"" + req.url + "\": timeout", 0), 0u) << msg;
    // On a resolver that does not answer, only the timeout message can be checked, so the test is
    // skipped rather than failed.
    GTEST_SKIP() << "this machine's resolver does not answer: " << msg;
  }
  EXPECT_EQ(kind, HTTPErrorKind::kResolve) << msg;
  EXPECT_EQ(res.status().code(), Code::kUnavailable);
  EXPECT_EQ(msg.rfind("GET \"" + req.url + "\": no such host", 0), 0u) << msg;
}

TEST_F(HTTPClientTest, RefusesMalformedRequestsBeforeSending) {
  FakeHTTPServer fake;
  HTTPClientRequest bad_method;
  bad_method.method = "GE T";
  bad_method.url = fake.BaseURL();
  HTTPClientRequest bad_header;
  bad_header.url = fake.BaseURL();
  bad_header.headers = {{"X-A", "1\r\nX-Injected: 2"}};
  HTTPClientRequest bad_proxy;
  bad_proxy.url = fake.BaseURL();
  HTTPClientOptions ftp_proxy;
  ftp_proxy.proxy_url = "ftp://127.0.0.1:21";
  // Three invalid requests: a space in the method, CR LF in a header value, and a proxy with an
  // ftp scheme. Each must fail as kBadRequest, and the fake's request count of zero shows none was
  // sent.
  for (auto [req, opt] : {std::pair{bad_method, HTTPClientOptions{}}, std::pair{bad_header, HTTPClientOptions{}},
                          std::pair{bad_proxy, ftp_proxy}}) {
    HTTPErrorKind kind = HTTPErrorKind::kNone;
    EXPECT_FALSE(SendHTTPRequest(req, opt, &kind).ok()) << req.method;
    EXPECT_EQ(kind, HTTPErrorKind::kBadRequest) << req.method;
  }
  EXPECT_EQ(fake.RequestCount(), 0u);
}

TEST_F(HTTPClientTest, ProxyOnlyWhenNamedOrTheEnvironmentIsAsked) {
  // The fake plays an HTTP proxy: it receives the absolute-form requests.
  FakeHTTPServer proxy([](const FakeRequest& r) { return FakeResponse::Text(200, "via proxy " + r.Header("Host")); });
  // The target is a closed port, so a successful answer can only have come through the proxy.
  const std::string target = "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/doc";
  HTTPClientRequest req;
  req.url = target;
  setenv("http_proxy", proxy.BaseURL().c_str(), 1);

  HTTPErrorKind kind = HTTPErrorKind::kNone;
  // By default http_proxy is ignored, so the direct connection to the closed port is refused.
  EXPECT_FALSE(SendHTTPRequest(req, {}, &kind).ok()) << "the environment is ignored unless asked";
  EXPECT_EQ(kind, HTTPErrorKind::kConnect);
  EXPECT_EQ(proxy.RequestCount(), 0u);

  HTTPClientOptions env;
  env.use_env_proxy = true;
  Result<HTTPClientResponse> via_env = SendHTTPRequest(req, env);
  ASSERT_TRUE(via_env.ok()) << via_env.status().message();
  EXPECT_EQ(via_env->body, "via proxy " + target.substr(7, target.find("/doc") - 7));

  // With the variable removed, the next request can reach the proxy only through proxy_url.
  unsetenv("http_proxy");
  HTTPClientOptions named;
  named.proxy_url = proxy.BaseURL();
  Result<HTTPClientResponse> via_named = SendHTTPRequest(req, named);
  ASSERT_TRUE(via_named.ok()) << via_named.status().message();
  ASSERT_EQ(proxy.RequestCount(), 2u);
  // The first proxied request came from the environment, the second from the named proxy; its path
  // is the target's /doc.
  EXPECT_EQ(proxy.Requests()[1].path, "/doc");
}

}  // namespace
}  // namespace tq

namespace tq {
namespace {

using testing::FakeHTTPServer;
using testing::FakeRequest;
using testing::FakeResponse;

// ParseHTTPURL lowercases the host, takes 80 as the default port for http, strips the brackets
// from an IPv6 literal and skips user info. It rejects other schemes, a missing scheme and control
// characters.
TEST(ParseHTTPURL, ReadsWhatTheRequestWillConnectTo) {
  const struct {
    const char* url;
    bool ok;
    const char* host;
    int port;
  } kCases[] = {
      {"http://Hub.Example/x", true, "hub.example", 80},
      {"https://hub.example:8443/x?y", true, "hub.example", 8443},
      {"https://[::1]:9/", true, "::1", 9},
      {"http://user:pw@10.0.0.5/", true, "10.0.0.5", 80},
      // The guard reads a URL as the request does: here the host is the address.
      {"http://evil.example\\@127.0.0.1/", true, "127.0.0.1", 80},
      {"ftp://hub.example/", false, "", 0},
      {"hub.example/x", false, "", 0},
      {"http://a\r\nb/", false, "", 0},
  };
  for (const auto& c : kCases) {
    Result<HTTPURLParts> p = ParseHTTPURL(c.url);
    EXPECT_EQ(p.ok(), c.ok) << c.url;
    // Host and port are compared only when both sides expect success, since a wrong ok is already
    // reported above.
    if (p.ok() && c.ok) {
      EXPECT_EQ(p->host, c.host) << c.url;
      EXPECT_EQ(p->port, c.port) << c.url;
    }
  }
}

// The guard sees every hop; the addresses it returns are the only ones used,
// so a name that does not resolve at all still reaches the pinned address.
TEST(HTTPClientGuard, ChecksEveryHopAndPinsTheCheckedAddress) {
  FakeHTTPServer fake;
  const std::string named = "http://pinned.invalid:" + std::to_string(fake.port());
  // The chain runs from /a to an absolute URL under an unresolvable name at the fake's port, then
  // to a relative /c, then to an address the guard refuses.
  fake.SetHandler([&](const FakeRequest& r) {
    if (r.path == "/a") return FakeResponse::Redirect(302, named + "/b");
    if (r.path == "/b") return FakeResponse::Redirect(307, "/c");
    if (r.path == "/c") return FakeResponse::Redirect(302, "http://10.0.0.5/inside");
    return FakeResponse::Text(200, "end " + r.Header("Host"));
  });
  std::vector<std::string> seen;
  HTTPClientOptions opt;
  opt.follow_redirects = true;
  // The guard records each URL it sees. An empty list, as for the first hop, still lets the
  // request go ahead.
  opt.url_guard = [&](const std::string& url) -> Result<std::vector<std::string>> {
    seen.push_back(url);
    Result<HTTPURLParts> p = ParseHTTPURL(url);
    if (!p.ok()) return p.status();
    if (p->host == "10.0.0.5") return Status(Code::kPermissionDenied, "inside address");
    if (p->host == "pinned.invalid") return std::vector<std::string>{"127.0.0.1"};
    return std::vector<std::string>{};
  };
  HTTPClientRequest req;
  req.url = fake.BaseURL() + "/a";
  HTTPErrorKind kind = HTTPErrorKind::kNone;
  Result<HTTPClientResponse> res = SendHTTPRequest(req, opt, &kind);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(kind, HTTPErrorKind::kBlocked);
  EXPECT_NE(res.status().message().find("inside address"), std::string::npos) << res.status().message();
  EXPECT_NE(res.status().message().find("http://10.0.0.5/inside"), std::string::npos) << res.status().message();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[1], named + "/b");
  EXPECT_EQ(seen[2], named + "/c") << "relative targets are resolved against the hop";
  EXPECT_EQ(fake.RequestCount(), 3u) << "the refused hop is never requested";
  // The Host header keeps the URL's name and port even though the connection went to the pinned
  // address.
  EXPECT_EQ(fake.Requests()[1].Header("Host"), "pinned.invalid:" + std::to_string(fake.port()));

  // Within the limit the chain ends at its last answer; beyond it, fails.
  fake.SetHandler([&](const FakeRequest& r) {
    // The body of the 302 ("dropped") is discarded; the result is the final "end" answer.
    if (r.path == "/a") return FakeResponse::Redirect(302, "/b", "dropped");
    return FakeResponse::Text(200, "end");
  });
  res = SendHTTPRequest(req, opt, &kind);
  ASSERT_TRUE(res.ok()) << res.status().message();
  EXPECT_EQ(res->body, "end");
  // With no redirects allowed, the first 302 makes the call fail as kTransport.
  opt.max_redirects = 0;
  EXPECT_FALSE(SendHTTPRequest(req, opt, &kind).ok());
  EXPECT_EQ(kind, HTTPErrorKind::kTransport);
}

TEST(HTTPClientStreaming, HeadThenBodyPiecesAndTheReceiverMayStop) {
  FakeHTTPServer fake([](const FakeRequest& r) {
    FakeResponse res = FakeResponse::Text(206, std::string(100000, 'z'));
    res.headers.emplace_back("Content-Range", "bytes 10-100009/100010");
    return res;
  });
  HTTPClientRequest req;
  req.url = fake.BaseURL() + "/pkg";
  req.headers = {{"Range", "bytes=10-"}};
  int head_status = 0;
  std::string content_range;
  size_t got = 0;
  HTTPClientOptions opt;
  // Streamed bodies go to on_body and are not collected, so this cap does not apply to them.
  opt.max_response_bytes = 10;  // not a limit for streamed bodies
  opt.on_head = [&](const HTTPClientResponse& h) {
    head_status = h.status;
    content_range = h.Header("Content-Range");
    return true;
  };
  opt.on_body = [&](std::string_view piece) {
    // The check matters only for the first piece: head_status must already hold 206 when body data
    // starts arriving.
    EXPECT_EQ(got == 0 ? head_status : 206, 206) << "the head comes first";
    got += piece.size();
    return true;
  };
  Result<HTTPClientResponse> res = SendHTTPRequest(req, opt);
  ASSERT_TRUE(res.ok()) << res.status().message();
  EXPECT_EQ(res->status, 206);
  // A streamed response returns the head only; the body is left empty.
  EXPECT_TRUE(res->body.empty());
  EXPECT_EQ(got, 100000u);
  EXPECT_EQ(content_range, "bytes 10-100009/100010");
  EXPECT_EQ(fake.Requests()[0].Header("Range"), "bytes=10-");

  HTTPErrorKind kind = HTTPErrorKind::kNone;
  // Returning false from on_head stops the transfer with kAborted.
  opt.on_head = [](const HTTPClientResponse&) { return false; };
  EXPECT_FALSE(SendHTTPRequest(req, opt, &kind).ok());
  EXPECT_EQ(kind, HTTPErrorKind::kAborted);
  // on_head is cleared so that this case tests stopping from on_body alone.
  opt.on_head = nullptr;
  opt.on_body = [](std::string_view) { return false; };
  EXPECT_FALSE(SendHTTPRequest(req, opt, &kind).ok());
  EXPECT_EQ(kind, HTTPErrorKind::kAborted);
}

TEST(HTTPClientStreaming, StallsAndCancelsBreakOffLongTransfers) {
  FakeHTTPServer fake([](const FakeRequest&) {
    FakeResponse res = FakeResponse::Text(200, std::string(2000, 'a'));
    // The fake sends 1000 bytes and then waits 20 s, far longer than the 800 ms stall limit.
    res.stall_after_bytes = 1000;
    res.body_stall = std::chrono::seconds(20);
    return res;
  });
  HTTPClientRequest req;
  req.url = fake.BaseURL() + "/slow";
  HTTPClientOptions opt;
  // With no overall timeout, only the stall limit can end this transfer; the "stalled" message and
  // the 1000 bytes received show it did.
  opt.timeout = HTTPClientOptions::kNoTimeout;
  opt.stall_timeout = std::chrono::milliseconds(800);
  size_t got = 0;
  opt.on_body = [&](std::string_view p) {
    got += p.size();
    return true;
  };
  HTTPErrorKind kind = HTTPErrorKind::kNone;
  auto t0 = std::chrono::steady_clock::now();
  Result<HTTPClientResponse> res = SendHTTPRequest(req, opt, &kind);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(kind, HTTPErrorKind::kTimeout);
  EXPECT_NE(res.status().message().find("stalled"), std::string::npos) << res.status().message();
  EXPECT_EQ(got, 1000u);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));

  std::atomic<bool> stop{false};
  // A stall timeout of 0 leaves the cancel callback as the only way to end the stalled transfer,
  // as the kCancelled kind confirms.
  opt.stall_timeout = std::chrono::milliseconds(0);
  opt.cancelled = [&] { return stop.load(); };
  // The thread sets stop after 300 ms; the client polls cancelled during the transfer and ends the
  // call within the 5 s bound.
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop = true;
  });
  t0 = std::chrono::steady_clock::now();
  res = SendHTTPRequest(req, opt, &kind);
  // The thread is joined before leaving scope, since destroying a joinable std::thread calls
  // std::terminate.
  canceller.join();
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(kind, HTTPErrorKind::kCancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
}

}  // namespace
}  // namespace tq
