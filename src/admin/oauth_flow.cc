/*
 * Runs administrator sign-in and account linking through the configured OAuth2 provider with the
 * authorization-code flow. HandleAdminOAuthStart stores a random state and the intent in
 * short-lived cookies and redirects to the provider. HandleAdminOAuthCallback clears those cookies
 * and compares the state, then exchanges the code for an access token, fetches userinfo, and
 * either binds the identity to the signed-in admin or resolves a login. Both handlers pass through
 * one process-wide limiter keyed by client address. The status and unlink APIs and the
 * settings-page values report and remove the current admin's link.
 */
#include "admin/oauth_flow.h"

#include <algorithm>
#include <ctime>

#include "admin/audit_log.h"
#include "admin/internal/crypto.h"
#include "admin/oauth_settings.h"
#include "admin/session.h"
#include "core/database.h"
#include "core/envelope.h"
#include "core/log.h"
#include "core/strutil.h"
#include "core/urlutil.h"
#include "render/i18n.h"

namespace tq::admin {
namespace {

// Caps every provider answer at 1 MiB through the HTTP client options.
constexpr size_t kMaxProviderAnswer = 1048576;
// Provider bodies quoted in error texts are cut to this many bytes.
constexpr size_t kMaxLoggedBody = 1024;

int64_t NowUnixSeconds() { return static_cast<int64_t>(std::time(nullptr)); }

// A provider's body as it goes into an error text (and so the log).
std::string BodyForLog(std::string_view body) {
  std::string b(TrimSpace(body));
  // E.g. a 3000-byte body is kept as its first 1024 bytes plus "...".
  if (b.size() > kMaxLoggedBody) b = b.substr(0, kMaxLoggedBody) + "...";
  return b;
}

// Flow cookies are HttpOnly and SameSite=Lax; Lax still sends them on the provider's top-level GET
// redirect back to the callback. An empty value with Max-Age 0 deletes them.
std::string FlowCookie(const char* name, std::string_view value, int64_t max_age, bool secure) {
  std::string c = std::string(name) + "=" + std::string(value) + "; Path=/; Max-Age=" +
                  std::to_string(max_age) + "; HttpOnly; SameSite=Lax";
  if (secure) c += "; Secure";
  return c;
}

// URL-safe base64 without padding; e.g. 24 bytes give exactly 32 characters, with no '=' to strip.
std::string Base64URLNoPad(std::string_view bytes) {
  std::string s = Base64Encode(bytes);
  while (!s.empty() && s.back() == '=') s.pop_back();
  for (char& c : s) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return s;
}

// Reads the top-level members of a userinfo object that the sign-in uses,
// keeping numbers as they were written.
class ClaimsSax {
 public:
  using Int = Json::number_integer_t;
  using Uint = Json::number_unsigned_t;
  using Float = Json::number_float_t;
  using Str = Json::string_t;
  using Bin = Json::binary_t;

  // Every scalar callback goes through Scalar in text form; null and binary values record an empty
  // text, so such a claim reads as empty.
  bool null() { return Scalar("", false); }
  bool boolean(bool b) { return Scalar(b ? "true" : "false", true); }
  // Integers are re-rendered exactly and floats keep the parser's raw text, so a numeric sub such
  // as 12345678901234567890 is not rounded through double.
  bool number_integer(Int v) { return Scalar(std::to_string(v), false); }
  bool number_unsigned(Uint v) { return Scalar(std::to_string(v), false); }
  bool number_float(Float, const Str& text) { return Scalar(text, false); }
  bool string(Str& s) { return Scalar(s, false, true); }
  bool binary(Bin&) { return Scalar("", false); }
  bool start_object(std::size_t) { return Open(true); }
  bool end_object() { return Close(); }
  bool start_array(std::size_t) { return Open(false); }
  bool end_array() { return Close(); }
  // Only keys of the top object set key_; values nested deeper are ignored because Scalar and Open
  // record only at depth 1.
  bool key(Str& k) {
    if (depth_ == 1) key_ = k;
    return true;
  }
  // Returning false stops sax_parse, which then reports failure; the stored message goes into the
  // error text.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error_ = e.what();
    return false;
  }

  bool is_object() const { return top_is_object_; }
  const std::string& error() const { return error_; }
  adminOAuthClaims claims;

 private:
  bool Open(bool object) {
    if (depth_ == 0) top_is_object_ = object;
    // At depth 0 this marks whether the top value is an object.
    if (depth_ == 1) Record("", false, false);  // a list or object claim counts as absent
    ++depth_;
    return true;
  }
  bool Close() {
    --depth_;
    return true;
  }
  bool Scalar(const std::string& text, bool is_bool, bool is_string = false) {
    if (depth_ == 1) Record(text, is_bool, is_string);
    return true;
  }
  void Record(const std::string& text, bool is_bool, bool is_string) {
    std::string v = TrimSpaceCopy(text);
    if (key_ == "sub") claims.Sub = v;
    if (key_ == "email") claims.Email = v;
    if (key_ == "preferred_username") {
      claims.PreferredUsername = v;
      has_preferred_ = !v.empty();
    }
    // username fills PreferredUsername only while no non-empty preferred_username has been seen; a
    // later preferred_username, even an empty one, replaces it. A repeated key overwrites its
    // earlier value.
    if (key_ == "username" && !has_preferred_) claims.PreferredUsername = v;
    if (key_ == "email_verified") {
      // True only for JSON true or the string "true" in any letter case; numbers such as 1 count
      // as false.
      claims.EmailVerified = (is_bool && v == "true") || (is_string && EqualFoldAscii(v, "true"));
    }
  }

  int depth_ = 0;
  bool top_is_object_ = false;
  bool has_preferred_ = false;
  std::string key_;
  std::string error_;
};

std::string Intent(std::string_view raw) {
  // Anything other than "link" (trimmed, any case) means login.
  return AsciiLower(TrimSpace(raw)) == "link" ? "link" : "login";
}

bool FlowCookiesSecure(const Request& req, const OAuth2Config& o) {
  // Secure when configuration forces it or when cookieSecure judges the request secure.
  return o.CookieSecure || cookieSecure(&req);
}

void WriteTooMany(Response& res) { WritePlainError(res, 429, "too many requests"); }

void WriteCodeError(Response& res, int status, int code, const std::string& message) {
  writeJSON(res, status, ErrorResponse{false, code, message});
}

}  // namespace

// ---- Limiter ----

AdminOAuthLimiter::AdminOAuthLimiter(Limits limits, Clock clock)
    : limits_(limits), clock_(clock ? std::move(clock) : Clock(NowUnixSeconds)) {}

void AdminOAuthLimiter::PruneLocked(Entry* e, int64_t now) const {
  // Stamps are appended with the clock value of each accepted call, so the leading run older than
  // now - window is erased. E.g. window 60 and now 1000 make oldest 940: stamps 930, 945 and 990
  // become 945 and 990.
  const int64_t oldest = now - limits_.window_seconds;
  auto& s = e->stamps;
  s.erase(s.begin(), std::find_if(s.begin(), s.end(), [oldest](int64_t t) { return t >= oldest; }));
}

void AdminOAuthLimiter::MakeRoomLocked(int64_t now) {
  // Acts only on a full table. It first sweeps every entry and drops those whose stamps have all
  // aged out, then evicts the least recently accepted addresses from the back of recent_ until a
  // slot is free.
  if (entries_.size() < limits_.max_addresses) return;
  for (auto it = entries_.begin(); it != entries_.end();) {
    PruneLocked(&it->second, now);
    if (it->second.stamps.empty()) {
      recent_.erase(it->second.order);
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
  while (entries_.size() >= limits_.max_addresses && !recent_.empty()) {
    entries_.erase(recent_.back());
    recent_.pop_back();
  }
}

bool AdminOAuthLimiter::Allow(std::string_view address) {
  std::string key(TrimSpace(address));
  if (key.empty()) key = "unknown";
  // The clock is read before the lock is taken. A new address makes room first and is inserted at
  // the front of recent_.
  const int64_t now = clock_();
  std::lock_guard<std::mutex> lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    MakeRoomLocked(now);
    recent_.push_front(key);
    it = entries_.emplace(key, Entry{{}, recent_.begin()}).first;
  }
  Entry& e = it->second;
  PruneLocked(&e, now);
  // With the defaults, the 31st call from one address within 60 seconds is refused until its
  // oldest stamp ages out. A refused call adds no stamp and does not move the address in recent_.
  if (e.stamps.size() >= limits_.max_requests) return false;
  e.stamps.push_back(now);
  // splice relinks the node without invalidating e.order, so the stored iterator stays valid.
  recent_.splice(recent_.begin(), recent_, e.order);
  return true;
}

size_t AdminOAuthLimiter::Size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return entries_.size();
}

bool adminOAuthRateAllow(std::string_view address) {
  // Created once on first use, with thread-safe initialisation of the local static, and never
  // destroyed.
  static AdminOAuthLimiter* limiter = new AdminOAuthLimiter(AdminOAuthLimiter::Limits{});
  return limiter->Allow(address);
}

std::string clientIPAdminOAuth(const Request& req) {
  std::shared_ptr<const Config> cfg = GetConfig();
  if (cfg != nullptr && cfg->App.TrustForwardedHost) {
    const std::string xff(TrimSpace(HeaderValue(req, "X-Forwarded-For")));
    if (!xff.empty()) return std::string(TrimSpace(std::string_view(xff).substr(0, xff.find(','))));
    const std::string real(TrimSpace(HeaderValue(req, "X-Real-IP")));
    if (!real.empty()) return real;
  }
  return PeerHost(TrimSpace(req.remote_addr));
}

// ---- Cookies ----

void setAdminOAuthFlowCookies(Response& res, const Request& req, const OAuth2Config& o,
                              std::string_view state, std::string_view intent) {
  const bool secure = FlowCookiesSecure(req, o);
  AddHeader(res, "Set-Cookie", FlowCookie(kOAuthStateCookie, state, kOAuthFlowCookieMaxAge, secure));
  AddHeader(res, "Set-Cookie", FlowCookie(kOAuthIntentCookie, intent, kOAuthFlowCookieMaxAge, secure));
}

void clearAdminOAuthFlowCookies(Response& res, const Request& req, const OAuth2Config& o) {
  const bool secure = FlowCookiesSecure(req, o);
  AddHeader(res, "Set-Cookie", FlowCookie(kOAuthStateCookie, "", 0, secure));
  AddHeader(res, "Set-Cookie", FlowCookie(kOAuthIntentCookie, "", 0, secure));
}

// ---- Provider calls ----

HTTPClientOptions AdminOAuthHTTPOptions() {
  HTTPClientOptions o;
  o.timeout = std::chrono::seconds(20);
  o.connect_timeout = std::chrono::seconds(10);
  o.max_response_bytes = kMaxProviderAnswer;
  o.follow_redirects = false;  // no secret or bearer token goes to another host
  o.use_env_proxy = true;
  return o;
}

Result<adminOAuthTokenResponse> adminOAuthExchangeCode(const OAuth2Config& o, std::string_view code,
                                                       const HTTPClientOptions& options) {
  HTTPClientRequest req;
  req.method = "POST";
  req.url = TrimSpaceCopy(o.TokenURL);
  // The client credentials travel in the form body, not in an Authorization header; every value is
  // trimmed.
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};
  req.body = EncodeQuery({{"grant_type", {"authorization_code"}},
                          {"code", {TrimSpaceCopy(code)}},
                          {"redirect_uri", {TrimSpaceCopy(o.RedirectURI)}},
                          {"client_id", {TrimSpaceCopy(o.ClientID)}},
                          {"client_secret", {TrimSpaceCopy(o.ClientSecret)}}});
  Result<HTTPClientResponse> answer = SendHTTPRequest(req, options);
  if (!answer.ok()) return answer.status();
  // Any answer outside 2xx fails, quoting the trimmed body cut to 1024 bytes.
  if (answer->status < 200 || answer->status > 299) {
    return Error("token status " + std::to_string(answer->status) + ": " + BodyForLog(answer->body));
  }
  Result<Json> doc = ParseJSON(answer->body);
  if (!doc.ok()) return doc.status();
  if (!doc->is_object()) return Error("invalid json: token answer is not an object");
  auto tok = doc->find("access_token");
  // A token that is blank after trimming is refused, but an accepted token is returned untrimmed.
  if (tok == doc->end() || !tok->is_string() || TrimSpace(tok->get<std::string>()).empty()) {
    return Error("missing access_token");
  }
  return adminOAuthTokenResponse{tok->get<std::string>()};
}

Result<adminOAuthClaims> ParseUserinfoClaims(std::string_view body) {
  ClaimsSax sax;
  // Parses with SAX and keeps number texts as written. A top-level array or scalar parses without
  // error and is refused afterwards.
  const bool parsed = Json::sax_parse(body.begin(), body.end(), &sax);
  if (!parsed) return Error("invalid json: " + sax.error());
  if (!sax.is_object()) return Error("invalid json: userinfo is not an object");
  if (sax.claims.Sub.empty()) return Error("missing sub");
  // Sub is measured in bytes after trimming: 191 bytes pass, 192 are refused.
  if (sax.claims.Sub.size() > kMaxOAuthSubject) return Error("sub too long");
  return sax.claims;
}

Result<adminOAuthClaims> adminOAuthFetchUserinfo(const OAuth2Config& o, std::string_view access_token,
                                                 const HTTPClientOptions& options) {
  HTTPClientRequest req;
  req.method = "GET";
  req.url = TrimSpaceCopy(o.UserinfoURL);
  req.headers = {{"Authorization", "Bearer " + std::string(access_token)},
                 {"Accept", "application/json"}};
  Result<HTTPClientResponse> answer = SendHTTPRequest(req, options);
  if (!answer.ok()) return answer.status();
  if (answer->status < 200 || answer->status > 299) {
    return Error("userinfo status " + std::to_string(answer->status) + ": " +
                 BodyForLog(answer->body));
  }
  return ParseUserinfoClaims(answer->body);
}

// ---- The flow ----

std::string adminOAuthErrRedirect(std::string_view intent, std::string_view code) {
  if (intent == "link") {
    // Only the code is escaped, e.g. link with oauth_state gives
    // "/admin/settings?oauth_err=oauth_state#admin-oauth-bind".
    return "/admin/settings?oauth_err=" + QueryEscape(code) + "#admin-oauth-bind";
  }
  return "/admin/login?err=" + QueryEscape(code);
}

void HandleAdminOAuthStart(const Request& req, Response& res) {
  // The method is checked before the limiter, so wrong methods use no limiter slot.
  if (req.method != "GET") return WritePlainError(res, 405, "method");
  if (!adminOAuthRateAllow(clientIPAdminOAuth(req))) return WriteTooMany(res);
  std::shared_ptr<const Config> cfg = GetConfig();
  std::optional<OAuth2Config> o = cfg != nullptr ? OAuth2Ready(*cfg) : std::nullopt;
  if (!o) return Redirect(res, 302, "/admin/login?err=oauth_failed");
  const std::string intent = Intent(QueryFirst(req, "intent"));
  // Linking needs an existing session; a login does not.
  if (intent == "link" && !GetCurrentAdmin(req)) {
    return Redirect(res, 302, "/admin/login?err=oauth_login_required");
  }
  Result<std::string> random = SecureRandomBytes(24);
  if (!random.ok()) return Redirect(res, 302, adminOAuthErrRedirect(intent, "oauth_failed"));
  // 24 random bytes become a 32-character state, stored in a cookie and sent to the provider.
  const std::string state = Base64URLNoPad(*random);
  setAdminOAuthFlowCookies(res, req, *o, state, intent);
  std::optional<URLParts> url = ParseAbsoluteURL(TrimSpace(o->AuthorizeURL));
  if (!url) return Redirect(res, 302, adminOAuthErrRedirect(intent, "oauth_failed"));
  // Query parameters already in AuthorizeURL are kept; the five flow parameters overwrite any of
  // the same name.
  QueryValues q = ParseQuery(url->raw_query);
  q["response_type"] = {"code"};
  q["client_id"] = {o->ClientID};
  q["redirect_uri"] = {o->RedirectURI};
  q["scope"] = {ScopesOrDefault(*o)};
  q["state"] = {state};
  url->raw_query = EncodeQuery(q);
  url->has_query = true;
  Redirect(res, 302, url->String());
}

void HandleAdminOAuthCallback(const Request& req, Response& res) {
  if (req.method != "GET") return WritePlainError(res, 405, "method");
  if (!adminOAuthRateAllow(clientIPAdminOAuth(req))) return WriteTooMany(res);
  std::shared_ptr<const Config> cfg = GetConfig();
  std::optional<OAuth2Config> o = cfg != nullptr ? OAuth2Ready(*cfg) : std::nullopt;
  if (!o) return Redirect(res, 302, "/admin/login?err=oauth_failed");
  // The intent comes from the cookie set at start, not from the query; a missing cookie means
  // login.
  const std::string intent = TrimSpace(CookieValue(req, kOAuthIntentCookie)) == "link" ? "link" : "login";
  auto fail = [&](const std::string& code) {
    writeAdminLog(req, "oauth_login_fail:" + code);
    Redirect(res, 302, adminOAuthErrRedirect(intent, code));
  };

  const std::string provider_error(TrimSpace(QueryFirst(req, "error")));
  // A provider error ends the flow before the state check: access_denied becomes oauth_denied and
  // every other error oauth_failed.
  if (!provider_error.empty()) {
    clearAdminOAuthFlowCookies(res, req, *o);
    return fail(provider_error == "access_denied" ? "oauth_denied" : "oauth_failed");
  }
  const std::string state(TrimSpace(QueryFirst(req, "state")));
  const std::string code(TrimSpace(QueryFirst(req, "code")));
  std::optional<std::string> cookie = FindCookie(req, kOAuthStateCookie);
  // The flow cookies are cleared before the comparison, so whatever the outcome the browser drops
  // the state and a repeated callback fails.
  clearAdminOAuthFlowCookies(res, req, *o);
  // An empty cookie is refused on its own, so an empty state can never match.
  if (state.empty() || code.empty() || !cookie || cookie->empty() ||
      !ConstantTimeEquals(*cookie, state)) {
    return fail("oauth_state");
  }

  Result<adminOAuthTokenResponse> token = adminOAuthExchangeCode(*o, code);
  // Provider details go only to the log; the browser sees just oauth_failed.
  if (!token.ok()) {
    LogLine("[admin-oauth] token: " + token.status().message());
    return fail("oauth_failed");
  }
  Result<adminOAuthClaims> claims = adminOAuthFetchUserinfo(*o, token->access_token);
  if (!claims.ok()) {
    LogLine("[admin-oauth] userinfo: " + claims.status().message());
    return fail("oauth_failed");
  }
  std::shared_ptr<Database> db = GetDB();
  if (intent == "link") {
    std::optional<AdminIdentity> admin = GetCurrentAdmin(req);
    // The session is checked again here because it may have ended since the start.
    if (!admin) return Redirect(res, 302, "/admin/login?err=oauth_login_required");
    const std::string err = adminOAuthBindForAdmin(db.get(), *o, admin->ID, *claims);
    // An empty result from the bind means success; any other text is the error code sent back.
    if (!err.empty()) return fail(err);
    writeAdminLog(req, "oauth_bind");
    return Redirect(res, 302, "/admin/settings?oauth_link=1#admin-oauth-bind");
  }
  adminOAuthLogin login = adminOAuthResolveLogin(db.get(), *o, *claims);
  if (!login.Code.empty()) return fail(login.Code);
  setAuthCookies(res, req, login.AdminID, login.Username);
  (void)touchAdminLastLogin(db.get(), login.AdminID);
  writeAdminLog(req, "oauth_login_ok");
  Redirect(res, 302, "/admin");
}

void HandleAdminOAuthStatusAPI(const Request& req, Response& res) {
  if (req.method != "GET") return WriteAPIError(res, 405, "method not allowed");
  if (!requireAdmin(req, res)) return;
  SuccessResponse ok;
  ok.Data = adminOAuthStatusForAdmin(GetDB().get(), GetConfig().get(), currentAdminID(req));
  writeJSON(res, 200, ok);
}

void HandleAdminOAuthUnlinkAPI(const Request& req, Response& res) {
  if (req.method != "POST") return WriteAPIError(res, 405, "method not allowed");
  if (!requireAdmin(req, res)) return;
  if (req.body.size() > kMaxOAuthAPIBody) return WriteAPIError(res, 413, "request body too large");
  const std::string lang = render::ResolveLanguage(&req);
  auto msg = [&lang](const char* key) { return render::GetI18n().TLang(lang, key); };
  std::shared_ptr<const Config> cfg = GetConfig();
  std::optional<OAuth2Config> o = cfg != nullptr ? OAuth2Ready(*cfg) : std::nullopt;
  if (!o) return WriteCodeError(res, 400, 40002, msg("admin.oauth.err_failed"));
  const std::string provider = ProviderOrDefault(*o);
  const int64_t admin_id = currentAdminID(req);
  std::shared_ptr<Database> db = GetDB();
  // With OAuth enabled and local login disabled, a linked admin may not unlink while at most one
  // enabled admin is bound to the provider. A failed count counts as zero, which also blocks.
  if (o->Enabled && o->DisableLocalLogin && adminOAuthHasLink(db.get(), admin_id, provider)) {
    Result<int64_t> bound = countBoundEnabledAdmins(db.get(), provider);
    if ((bound.ok() ? *bound : 0) <= 1) {
      return WriteCodeError(res, 403, 40008, msg("admin.oauth.err_unlink_blocked"));
    }
  }
  if (db == nullptr) return WriteCodeError(res, 503, 40002, msg("admin.oauth.err_failed"));
  if (!adminOAuthDeleteLinks(db.get(), admin_id, provider).ok()) {
    return WriteCodeError(res, 500, 40002, msg("admin.oauth.err_failed"));
  }
  writeAdminLog(req, "oauth_unlink");
  SuccessResponse ok;
  ok.Data = Json{{"linked", false}};
  ok.Message = msg("admin.oauth.unlink_ok");
  writeJSON(res, 200, ok);
}

void attachAdminOAuthSettingsExtra(const Request& req, render::TemplateData* d) {
  if (d == nullptr) return;
  const Json st = adminOAuthStatusForAdmin(GetDB().get(), GetConfig().get(), currentAdminID(req));
  // Relies on the status object holding ready, linked, provider and email_snapshot with these JSON
  // types.
  d->Extra["oauth_ready"] = st["ready"].get<bool>();
  d->Extra["oauth_linked"] = st["linked"].get<bool>();
  d->Extra["oauth_provider"] = st["provider"].get<std::string>();
  d->Extra["oauth_email_snapshot"] = st["email_snapshot"].get<std::string>();
  if (TrimSpace(QueryFirst(req, "oauth_link")) == "1") d->Extra["oauth_bind_ok"] = true;
  const std::string err(TrimSpace(QueryFirst(req, "oauth_err")));
  // The error code becomes a message in the page's language.
  if (!err.empty()) d->Extra["oauth_err_msg"] = adminOAuthErrMessage(render::langFromData(d), err);
}

}  // namespace tq::admin
