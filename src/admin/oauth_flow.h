// Administrator sign-in through the OAuth2 provider of the `oauth2` section
// (authorisation-code flow): the start redirect with its state cookie, the
// callback with the state check, the code exchange and the userinfo request
// (libcurl, 20 seconds, 1 MiB answers, no redirects followed), linking and
// first sign-in, the per-address limiter, and the status and unlink APIs.
// Everything is safe from any thread; the limiter's table is bounded.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "admin/oauth_store.h"
#include "core/config.h"
#include "core/http.h"
#include "core/http_client.h"
#include "core/status.h"
#include "render/page_data.h"

namespace tq::admin {

inline constexpr const char* kOAuthStateCookie = "tq_admin_oauth_state";
inline constexpr const char* kOAuthIntentCookie = "tq_admin_oauth_intent";
inline constexpr int64_t kOAuthFlowCookieMaxAge = 600;
inline constexpr size_t kMaxOAuthSubject = 191;  // bytes the identity table holds
// The status and unlink APIs take no body; larger ones are refused (413).
inline constexpr size_t kMaxOAuthAPIBody = 4096;

// At most `max_requests` accepted requests per address in any `window`;
// refused requests do not count. The table holds at most `max_addresses`
// addresses: a full table first forgets the addresses whose stamps have all
// aged out, then the one accepted least recently.
class AdminOAuthLimiter {
 public:
  using Clock = std::function<int64_t()>;  // Unix seconds
  struct Limits {
    size_t max_requests = 30;
    int64_t window_seconds = 60;
    size_t max_addresses = 4096;
  };

  explicit AdminOAuthLimiter(Limits limits, Clock clock = nullptr);
  AdminOAuthLimiter(const AdminOAuthLimiter&) = delete;
  AdminOAuthLimiter& operator=(const AdminOAuthLimiter&) = delete;

  // Trims the address ("" counts as "unknown"); true when the request may go on.
  bool Allow(std::string_view address);
  size_t Size() const;

 private:
  struct Entry {
    std::vector<int64_t> stamps;
    std::list<std::string>::iterator order;  // position in recent_
  };
  void PruneLocked(Entry* e, int64_t now) const;
  void MakeRoomLocked(int64_t now);

  // Constant after construction.
  const Limits limits_;
  const Clock clock_;
  // Guarded by mu_.
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
  std::list<std::string> recent_;  // most recently accepted first
};

// The process-wide limiter of start and callback.
bool adminOAuthRateAllow(std::string_view address);
// With trust_forwarded_host: the first item of a non-blank X-Forwarded-For
// (trimmed, possibly empty), else a non-blank X-Real-IP; otherwise the host
// part of the peer address.
std::string clientIPAdminOAuth(const Request& req);

void setAdminOAuthFlowCookies(Response& res, const Request& req, const OAuth2Config& o,
                              std::string_view state, std::string_view intent);
void clearAdminOAuthFlowCookies(Response& res, const Request& req, const OAuth2Config& o);

// 20 seconds for each exchange, answers of at most 1 MiB, no redirects, the
// standard proxy variables honoured.
HTTPClientOptions AdminOAuthHTTPOptions();

struct adminOAuthTokenResponse {
  std::string access_token;
};

// POST token_url with the form grant_type, code, redirect_uri, client_id,
// client_secret. Failures: transport errors; "token status N: <body>";
// "invalid json: ..."; "missing access_token".
Result<adminOAuthTokenResponse> adminOAuthExchangeCode(
    const OAuth2Config& o, std::string_view code,
    const HTTPClientOptions& options = AdminOAuthHTTPOptions());
// GET userinfo_url with the bearer token. Failures: transport errors;
// "userinfo status N: <body>"; "invalid json: ..."; "missing sub"; "sub too long".
Result<adminOAuthClaims> adminOAuthFetchUserinfo(
    const OAuth2Config& o, std::string_view access_token,
    const HTTPClientOptions& options = AdminOAuthHTTPOptions());

// The claims of a userinfo body (a JSON object): each claim in its text
// form, numbers exactly as written, booleans "true"/"false", other kinds
// empty. Failures: "invalid json: ...", "missing sub", "sub too long".
Result<adminOAuthClaims> ParseUserinfoClaims(std::string_view body);

// "/admin/settings?oauth_err=<code>#admin-oauth-bind" for "link", else
// "/admin/login?err=<code>".
std::string adminOAuthErrRedirect(std::string_view intent, std::string_view code);

// The console sub-paths "/oauth/start" and "/oauth/callback" (no session
// check of the dispatcher; GET only, else 405 "method"; 429 "too many
// requests" past the limiter).
void HandleAdminOAuthStart(const Request& req, Response& res);
void HandleAdminOAuthCallback(const Request& req, Response& res);

// GET "/api/admin/oauth/status" and POST "/api/admin/oauth/unlink".
void HandleAdminOAuthStatusAPI(const Request& req, Response& res);
void HandleAdminOAuthUnlinkAPI(const Request& req, Response& res);

// The settings page values: oauth_ready, oauth_linked, oauth_provider,
// oauth_email_snapshot, oauth_bind_ok (query oauth_link=1) and oauth_err_msg
// (query oauth_err). A null record is ignored.
void attachAdminOAuthSettingsExtra(const Request& req, render::TemplateData* d);

}  // namespace tq::admin
