// An OAuth2 identity provider for tests, on the fake HTTP server: the
// authorisation endpoint sends the browser back to the redirect URI with a
// code and the state it was given, the token endpoint trades that code for
// a bearer token, and the userinfo endpoint answers the claims of the test.
// Modes make it misbehave in the ways the sign-in must survive. Safe from
// any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>

#include "support/fake_http_server.h"

namespace tq::testing {

class FakeOAuthProvider {
 public:
  enum class Mode {
    kOK,
    kDeniedConsent,    // authorize answers error=access_denied
    kBadState,         // authorize hands back another state
    kBadToken,         // the token endpoint refuses the code (401)
    kNoAccessToken,    // the token endpoint answers 200 without a token
    kUnverifiedEmail,  // userinfo marks the e-mail unverified
    kOversized,        // userinfo answers more than 1 MiB
    kSlow,             // the token endpoint stalls
    kRedirect,         // the token endpoint answers a redirect to `redirect_target`
  };

  static constexpr const char* kCode = "code-4711";
  static constexpr const char* kToken = "tok-abc";

  FakeOAuthProvider() : server_([this](const FakeRequest& r) { return Answer(r); }) {}

  void SetMode(Mode m) { mode_ = m; }
  // The userinfo claims answered in kOK mode (a JSON object text).
  void SetClaims(std::string json) {
    std::lock_guard<std::mutex> lock(mu_);
    claims_ = std::move(json);
  }
  void SetStall(std::chrono::milliseconds d) { stall_ = d; }
  void SetRedirectTarget(std::string url) {
    std::lock_guard<std::mutex> lock(mu_);
    redirect_target_ = std::move(url);
  }

  std::string AuthorizeURL() const { return server_.BaseURL() + "/authorize?prompt=consent&scope=old"; }
  std::string TokenURL() const { return server_.BaseURL() + "/token"; }
  std::string UserinfoURL() const { return server_.BaseURL() + "/userinfo"; }
  FakeHTTPServer& server() { return server_; }

  // The oauth2 section of config.json for this provider.
  std::string ConfigJSON(const std::string& redirect_uri, const std::string& extra = "") const {
    return "{\"enabled\":true,\"client_id\":\"cid\",\"client_secret\":\"csecret\",\"authorize_url\":\"" +
           AuthorizeURL() + "\",\"token_url\":\"" + TokenURL() + "\",\"userinfo_url\":\"" + UserinfoURL() +
           "\",\"redirect_uri\":\"" + redirect_uri + "\"" + extra + "}";
  }

 private:
  static std::string QueryValue(const std::string& query, const std::string& key) {
    size_t pos = 0;
    while (pos <= query.size()) {
      size_t amp = query.find('&', pos);
      std::string pair = query.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
      if (pair.rfind(key + "=", 0) == 0) return Unescape(pair.substr(key.size() + 1));
      if (amp == std::string::npos) break;
      pos = amp + 1;
    }
    return "";
  }
  static std::string Unescape(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '+') {
        out.push_back(' ');
      } else if (s[i] == '%' && i + 2 < s.size()) {
        out.push_back(static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16)));
        i += 2;
      } else {
        out.push_back(s[i]);
      }
    }
    return out;
  }

  FakeResponse Answer(const FakeRequest& r) {
    const Mode mode = mode_;
    if (r.path == "/authorize") {
      std::string back = QueryValue(r.query, "redirect_uri");
      std::string state = QueryValue(r.query, "state");
      if (mode == Mode::kDeniedConsent) return FakeResponse::Redirect(302, back + "?error=access_denied&state=" + state);
      if (mode == Mode::kBadState) state += "x";
      return FakeResponse::Redirect(302, back + "?code=" + kCode + "&state=" + state);
    }
    if (r.path == "/token") {
      if (r.method != "POST" || QueryValue(r.body, "code") != kCode ||
          QueryValue(r.body, "client_secret") != "csecret") {
        return FakeResponse::JSON(400, "{\"error\":\"invalid_grant\"}");
      }
      if (mode == Mode::kBadToken) return FakeResponse::JSON(401, "{\"error\":\"invalid_client\"}");
      if (mode == Mode::kNoAccessToken) return FakeResponse::JSON(200, "{\"token_type\":\"bearer\"}");
      if (mode == Mode::kRedirect) {
        std::lock_guard<std::mutex> lock(mu_);
        return FakeResponse::Redirect(307, redirect_target_);
      }
      FakeResponse ok = FakeResponse::JSON(200, std::string("{\"access_token\":\"") + kToken + "\",\"token_type\":\"bearer\"}");
      if (mode == Mode::kSlow) ok.stall = stall_;
      return ok;
    }
    if (r.path == "/userinfo") {
      if (r.Header("Authorization") != std::string("Bearer ") + kToken) {
        return FakeResponse::JSON(401, "{\"error\":\"invalid_token\"}");
      }
      if (mode == Mode::kOversized) return FakeResponse::Oversized((1 << 20) + 10, ' ');
      if (mode == Mode::kUnverifiedEmail) {
        return FakeResponse::JSON(200, "{\"sub\":\"u-2\",\"email\":\"admin@example.com\",\"email_verified\":false}");
      }
      std::lock_guard<std::mutex> lock(mu_);
      return FakeResponse::JSON(200, claims_);
    }
    return FakeResponse::Text(404, "not found");
  }

  std::atomic<Mode> mode_{Mode::kOK};
  std::atomic<std::chrono::milliseconds> stall_{std::chrono::milliseconds(0)};
  std::mutex mu_;
  std::string claims_ = "{\"sub\":\"u-1\",\"email\":\"admin@example.com\",\"email_verified\":true}";
  std::string redirect_target_;
  FakeHTTPServer server_;  // last: it stops before the members it reads go away
};

}  // namespace tq::testing
