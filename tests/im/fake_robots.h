// Fake DingTalk, Feishu and Telegram robots on loopback for the IM tests:
// each checks what a real service checks (path, token, signature by the
// service's published scheme) and the body byte for byte against the one the
// test expects, and answers as the test's mode asks. Also settings sections
// that point the senders at them, a fixed clock, and real proxy processes
// (microsocks, tinyproxy) started for one test.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "core/urlutil.h"
#include "im/settings.h"
#include "im/testing.h"
#include "support/fake_http_server.h"

namespace tq::im::testing {

using tq::testing::FakeHTTPServer;
using tq::testing::FakeRequest;
using tq::testing::FakeResponse;

inline std::string B64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(n);
  return out;
}

inline std::string Hmac(const std::string& key, const std::string& msg) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

// 2026-03-07 09:05:30 local time, and a clock the test can move.
inline std::chrono::system_clock::time_point FixedTime(int minute_offset = 0) {
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = 7;
  tm.tm_hour = 9;
  tm.tm_min = 5 + minute_offset;
  tm.tm_sec = 30;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

class TestClock {
 public:
  TestClock() {
    TestSetIMClock([this] {
      std::lock_guard<std::mutex> lock(mu_);
      return now_;
    });
  }
  ~TestClock() { TestSetIMClock(nullptr); }
  void Set(std::chrono::system_clock::time_point t) {
    std::lock_guard<std::mutex> lock(mu_);
    now_ = t;
  }
  int64_t Millis() {
    std::lock_guard<std::mutex> lock(mu_);
    return std::chrono::duration_cast<std::chrono::milliseconds>(now_.time_since_epoch()).count();
  }
  int64_t Seconds() { return Millis() / 1000; }

 private:
  std::mutex mu_;
  std::chrono::system_clock::time_point now_ = FixedTime();
};

// What a fake answers after its checks passed.
enum class Mode { kOK, kOKStatus500, kRefuse, kHTML, kRedirect, kOversized, kEmptyObject };

// The DingTalk custom robot: POST /robot/send?access_token=<token>, signed
// with timestamp (ms) and sign = Base64(HMAC-SHA256(secret, "<ts>\n<secret>"))
// when it has a secret. A failed check answers errcode 310000 naming it.
class FakeDingTalk {
 public:
  FakeDingTalk(std::string token, std::string secret, TestClock* clock)
      : token_(std::move(token)), secret_(std::move(secret)), clock_(clock),
        server_([this](const FakeRequest& r) { return Answer(r); }) {}

  std::string Webhook() const {
    return "http://localhost:" + std::to_string(server_.port()) + "/robot/send?access_token=" + token_;
  }
  void Expect(std::string body) {
    std::lock_guard<std::mutex> lock(mu_);
    expected_body_ = std::move(body);
  }
  void SetMode(Mode m) { mode_ = m; }
  FakeHTTPServer& server() { return server_; }

 private:
  FakeResponse Fault(const std::string& why) {
    return FakeResponse::JSON(200, "{\"errcode\":310000,\"errmsg\":\"" + why + "\"}");
  }
  FakeResponse Answer(const FakeRequest& r) {
    if (r.method != "POST" || r.path != "/robot/send") return Fault("bad path");
    if (r.Header("Content-Type") != "application/json; charset=utf-8") return Fault("bad content type");
    QueryValues q = ParseQuery(r.query);
    if (q["access_token"] != std::vector<std::string>{token_}) return Fault("bad token");
    if (secret_.empty()) {
      if (q.count("timestamp") || q.count("sign")) return Fault("unexpected signature");
    } else {
      const std::string ts = std::to_string(clock_->Millis());
      if (q["timestamp"] != std::vector<std::string>{ts}) return Fault("bad timestamp");
      if (q["sign"] != std::vector<std::string>{B64(Hmac(secret_, ts + "\n" + secret_))}) {
        return Fault("sign not match");
      }
      // The query is written sorted by key.
      if (r.query.rfind("access_token=", 0) != 0 || r.query.find("&sign=") > r.query.find("&timestamp=")) {
        return Fault("query not sorted");
      }
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!expected_body_.empty() && r.body != expected_body_) return Fault("body differs");
    }
    switch (mode_.load()) {
      case Mode::kOK: return FakeResponse::JSON(200, "{\"errcode\":0,\"errmsg\":\"ok\"}");
      case Mode::kOKStatus500: return FakeResponse::JSON(500, "{\"errcode\":0,\"errmsg\":\"ok\"}");
      case Mode::kRefuse: return FakeResponse::JSON(200, "{\"errcode\":310000,\"errmsg\":\"keywords not in content\"}");
      case Mode::kHTML: return FakeResponse::Text(502, "<html>bad gateway</html>");
      case Mode::kRedirect: return FakeResponse::Redirect(302, "/robot/send?moved=1");
      case Mode::kOversized: return FakeResponse::Oversized(5000, ' ');
      case Mode::kEmptyObject: return FakeResponse::JSON(200, "{}");
    }
    return Fault("mode");
  }

  const std::string token_, secret_;
  TestClock* clock_;
  std::atomic<Mode> mode_{Mode::kOK};
  std::mutex mu_;
  std::string expected_body_;  // guarded by mu_
  FakeHTTPServer server_;
};

// The Feishu custom bot: POST /open-apis/bot/v2/hook/<token>; a signed body
// carries "timestamp" (seconds, as text) and "sign" = Base64(HMAC-SHA256 of
// "" keyed with "<ts>\n<secret>"). The body must equal the expected one with
// "%TS%" and "%SIGN%" filled in. A failed check answers code 19021.
class FakeFeishu {
 public:
  FakeFeishu(std::string token, std::string secret, TestClock* clock)
      : token_(std::move(token)), secret_(std::move(secret)), clock_(clock),
        server_([this](const FakeRequest& r) { return Answer(r); }) {}

  std::string Webhook() const {
    return "http://localhost:" + std::to_string(server_.port()) + "/open-apis/bot/v2/hook/" + token_;
  }
  void Expect(std::string body) {
    std::lock_guard<std::mutex> lock(mu_);
    expected_body_ = std::move(body);
  }
  void SetMode(Mode m) { mode_ = m; }
  FakeHTTPServer& server() { return server_; }

 private:
  FakeResponse Fault(const std::string& why) {
    return FakeResponse::JSON(200, "{\"code\":19021,\"msg\":\"" + why + "\",\"data\":{}}");
  }
  FakeResponse Answer(const FakeRequest& r) {
    if (r.method != "POST" || r.path != "/open-apis/bot/v2/hook/" + token_) return Fault("bad hook");
    if (r.Header("Content-Type") != "application/json; charset=utf-8") return Fault("bad content type");
    std::string want;
    {
      std::lock_guard<std::mutex> lock(mu_);
      want = expected_body_;
    }
    const std::string ts = std::to_string(clock_->Seconds());
    auto fill = [](std::string s, const std::string& key, const std::string& value) {
      size_t p = s.find(key);
      if (p != std::string::npos) s.replace(p, key.size(), value);
      return s;
    };
    if (!secret_.empty()) {
      want = fill(fill(want, "%TS%", ts), "%SIGN%", B64(Hmac(ts + "\n" + secret_, "")));
    }
    if (!want.empty() && r.body != want) return Fault("body differs");
    switch (mode_.load()) {
      case Mode::kOK: return FakeResponse::JSON(200, "{\"code\":0,\"msg\":\"success\",\"data\":{}}");
      case Mode::kOKStatus500: return FakeResponse::JSON(400, "{\"code\":0,\"msg\":\"success\"}");
      case Mode::kRefuse: return FakeResponse::JSON(200, "{\"code\":19024,\"msg\":\"Key Words Not Found\"}");
      case Mode::kHTML: return FakeResponse::Text(502, "<html>bad gateway</html>");
      case Mode::kRedirect: return FakeResponse::Redirect(301, "https://open.feishu.cn/");
      case Mode::kOversized: return FakeResponse::Oversized(5000, ' ');
      case Mode::kEmptyObject: return FakeResponse::JSON(200, "{}");
    }
    return Fault("mode");
  }

  const std::string token_, secret_;
  TestClock* clock_;
  std::atomic<Mode> mode_{Mode::kOK};
  std::mutex mu_;
  std::string expected_body_;  // guarded by mu_
  FakeHTTPServer server_;
};

// The Bot API: POST /bot<token>/sendMessage with the expected body.
class FakeTelegram {
 public:
  explicit FakeTelegram(std::string token) : token_(std::move(token)), server_([this](const FakeRequest& r) {
    return Answer(r);
  }) {}

  std::string BaseURL() const { return server_.BaseURL(); }
  void Expect(std::string body) {
    std::lock_guard<std::mutex> lock(mu_);
    expected_body_ = std::move(body);
  }
  void SetMode(Mode m) { mode_ = m; }
  FakeHTTPServer& server() { return server_; }

 private:
  FakeResponse Fault(const std::string& why) {
    return FakeResponse::JSON(400, "{\"ok\":false,\"error_code\":400,\"description\":\"" + why + "\"}");
  }
  FakeResponse Answer(const FakeRequest& r) {
    if (r.method != "POST" || r.path != "/bot" + token_ + "/sendMessage") {
      return FakeResponse::JSON(404, "{\"ok\":false,\"error_code\":404,\"description\":\"Not Found\"}");
    }
    if (r.Header("Content-Type") != "application/json; charset=utf-8") return Fault("bad content type");
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!expected_body_.empty() && r.body != expected_body_) return Fault("body differs");
    }
    switch (mode_.load()) {
      case Mode::kOK: return FakeResponse::JSON(200, "{\"ok\":true,\"result\":{\"message_id\":1}}");
      case Mode::kOKStatus500: return FakeResponse::JSON(500, "{\"ok\":true}");
      case Mode::kRefuse:
        return FakeResponse::JSON(403, "{\"ok\":false,\"error_code\":403,\"description\":\"\",\"token\":\"" + token_ + "\"}");
      case Mode::kHTML: return FakeResponse::Text(502, "<html>bad gateway</html>");
      case Mode::kRedirect: return FakeResponse::Redirect(302, "https://core.telegram.org/");
      case Mode::kOversized: return FakeResponse::Oversized(5000, ' ');
      case Mode::kEmptyObject: return FakeResponse::JSON(200, "{}");
    }
    return Fault("mode");
  }

  const std::string token_;
  std::atomic<Mode> mode_{Mode::kOK};
  std::mutex mu_;
  std::string expected_body_;  // guarded by mu_
  FakeHTTPServer server_;
};

// Robot sections that accept the loopback fakes.
inline IMWebhookConfig LoopbackSection(const IMWebhookConfig& defaults) {
  IMWebhookConfig s = defaults;
  s.Enabled = true;
  s.WebhookHostAllowlist = {"localhost"};
  s.AllowInsecureWebhook = true;
  s.TimeoutSec = 5;
  return s;
}

// A loopback port that was free a moment ago.
inline int FreeLoopbackPort() {
  FakeHTTPServer s;
  int port = s.port();
  s.Stop();
  return port;
}

inline bool PortAccepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// A proxy program of the test, on a free loopback port, ended with the test.
class ProxyProcess {
 public:
  // Skips the test (GTEST_SKIP in the caller) when the program is missing.
  static bool Available(const char* path) { return path != nullptr && path[0] != '\0' && access(path, X_OK) == 0; }

  // microsocks, with user name and password when given.
  static std::unique_ptr<ProxyProcess> Microsocks(const std::string& user = "", const std::string& pass = "") {
    auto p = std::unique_ptr<ProxyProcess>(new ProxyProcess());
    std::vector<std::string> args = {TQ_MICROSOCKS, "-i", "127.0.0.1", "-p", std::to_string(p->port_)};
    if (!user.empty()) args.insert(args.end(), {"-u", user, "-P", pass});
    p->Start(args);
    return p;
  }
  // tinyproxy in the foreground with a configuration of its own.
  static std::unique_ptr<ProxyProcess> Tinyproxy(const std::string& conf_dir) {
    auto p = std::unique_ptr<ProxyProcess>(new ProxyProcess());
    const std::string conf = conf_dir + "/tinyproxy.conf";
    std::ofstream(conf) << "Port " << p->port_ << "\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\n"
                        << "LogLevel Critical\nMaxClients 8\n";
    p->Start({TQ_TINYPROXY, "-d", "-c", conf});
    return p;
  }
  ~ProxyProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  int port() const { return port_; }
  bool ready() const { return ready_; }

 private:
  ProxyProcess() : port_(FreeLoopbackPort()) {}
  void Start(const std::vector<std::string>& args) {
    pid_ = fork();
    if (pid_ == 0) {
      std::vector<char*> argv;
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, 1);
      dup2(devnull, 2);
      execv(argv[0], argv.data());
      _exit(127);
    }
    for (int i = 0; i < 200 && !ready_; ++i) {
      ready_ = PortAccepts(port_);
      if (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  int pid_ = -1;
  int port_ = 0;
  bool ready_ = false;
};

// Clears the proxy variables for the test and restores them afterwards.
class ProxyEnvGuard {
 public:
  ProxyEnvGuard() {
    for (const char* v : kVars) {
      if (const char* old = getenv(v)) saved_.emplace_back(v, old);
      unsetenv(v);
    }
  }
  ~ProxyEnvGuard() {
    for (const char* v : kVars) unsetenv(v);
    for (const auto& [k, v] : saved_) setenv(k.c_str(), v.c_str(), 1);
  }

 private:
  static constexpr const char* kVars[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                          "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"};
  std::vector<std::pair<std::string, std::string>> saved_;
};

}  // namespace tq::im::testing
