// The outbound HTTP client against the fake server: what goes out, answers of
// any status, redirects, the reply cap, time-outs, refused connections,
// unknown hosts, refused requests and the proxy choices.
#include "core/http_client.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>

#include "support/fake_http_server.h"

namespace tq {
namespace {

using testing::FakeHTTPServer;
using testing::FakeRequest;
using testing::FakeResponse;

// Proxy variables of the environment are cleared for each test and restored.
class HTTPClientTest : public ::testing::Test {
 protected:
  static constexpr const char* kProxyVars[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                               "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"};
  void SetUp() override {
    for (const char* v : kProxyVars) {
      if (const char* old = getenv(v)) saved_.emplace_back(v, old);
      unsetenv(v);
    }
  }
  void TearDown() override {
    for (const char* v : kProxyVars) unsetenv(v);
    for (const auto& [k, v] : saved_) setenv(k.c_str(), v.c_str(), 1);
  }
  std::vector<std::pair<std::string, std::string>> saved_;
};

// A port nothing listens on.
int ClosedPort() {
  FakeHTTPServer s;
  int port = s.port();
  s.Stop();
  return port;
}

TEST_F(HTTPClientTest, SendsMethodHeadersAndBodyAndReadsAnyStatus) {
  FakeHTTPServer fake([](const FakeRequest& r) {
    FakeResponse res = FakeResponse::JSON(500, "{\"echo\":\"" + r.body + "\"}");
    res.headers.emplace_back("X-Answer", "42");
    return res;
  });
  HTTPClientRequest req;
  req.method = "POST";
  req.url = fake.BaseURL() + "/hook/a%20b?x=1&y=%2B";
  req.headers = {{"Content-Type", "application/json; charset=utf-8"}, {"X-Empty", ""}};
  req.body = std::string(2000, 'b');  // large enough for curl's Expect wait
  HTTPErrorKind kind = HTTPErrorKind::kTransport;
  auto t0 = std::chrono::steady_clock::now();
  Result<HTTPClientResponse> res = SendHTTPRequest(req, {}, &kind);
  ASSERT_TRUE(res.ok()) << res.status().message();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(900));
  EXPECT_EQ(kind, HTTPErrorKind::kNone);
  EXPECT_EQ(res->status, 500);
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
  EXPECT_EQ(fake.RequestCount(), 1u);

  HTTPClientOptions follow;
  follow.follow_redirects = true;
  Result<HTTPClientResponse> went = SendHTTPRequest(req, follow);
  ASSERT_TRUE(went.ok()) << went.status().message();
  EXPECT_EQ(went->status, 200);
  EXPECT_EQ(went->body, "arrived");
  EXPECT_EQ(went->Header("Location"), "") << "headers of the final answer only";
}

TEST_F(HTTPClientTest, RepliesAboveTheCapAreRefusedNotCut) {
  FakeHTTPServer fake([](const FakeRequest& r) {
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
  const struct {
    std::string url;
    HTTPErrorKind kind;
    const char* phrase;
    Code code;
  } kCases[] = {
      {stalling.BaseURL() + "/slow", HTTPErrorKind::kTimeout, ": timeout", Code::kUnavailable},
      {"http://127.0.0.1:" + std::to_string(closed) + "/x", HTTPErrorKind::kConnect, ": connection refused",
       Code::kUnavailable},
      {"http://no-such-host.invalid/x", HTTPErrorKind::kResolve, ": no such host", Code::kUnavailable},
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
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3)) << c.url;
    EXPECT_EQ(kind, c.kind) << c.url;
    EXPECT_EQ(res.status().code(), c.code) << c.url;
    const std::string& msg = res.status().message();
    EXPECT_EQ(msg.rfind("GET \"" + c.url + "\"" + c.phrase, 0), 0u) << msg;
  }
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
  const std::string target = "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/doc";
  HTTPClientRequest req;
  req.url = target;
  setenv("http_proxy", proxy.BaseURL().c_str(), 1);

  HTTPErrorKind kind = HTTPErrorKind::kNone;
  EXPECT_FALSE(SendHTTPRequest(req, {}, &kind).ok()) << "the environment is ignored unless asked";
  EXPECT_EQ(kind, HTTPErrorKind::kConnect);
  EXPECT_EQ(proxy.RequestCount(), 0u);

  HTTPClientOptions env;
  env.use_env_proxy = true;
  Result<HTTPClientResponse> via_env = SendHTTPRequest(req, env);
  ASSERT_TRUE(via_env.ok()) << via_env.status().message();
  EXPECT_EQ(via_env->body, "via proxy " + target.substr(7, target.find("/doc") - 7));

  unsetenv("http_proxy");
  HTTPClientOptions named;
  named.proxy_url = proxy.BaseURL();
  Result<HTTPClientResponse> via_named = SendHTTPRequest(req, named);
  ASSERT_TRUE(via_named.ok()) << via_named.status().message();
  ASSERT_EQ(proxy.RequestCount(), 2u);
  EXPECT_EQ(proxy.Requests()[1].path, "/doc");
}

}  // namespace
}  // namespace tq
