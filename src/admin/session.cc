/*
 * Issues and checks administrator session cookies. setAuthCookiesAt signs
 * "<id>|<username>|<expiry>" with a per-account key, an HMAC of the account's password hash keyed
 * with the configured token secret or a per-process random key, and writes three cookies.
 * ReadSessionCookiesAt parses the cookies back into a claim, and CurrentSessionAt checks that
 * claim against the admins row, the configured admin name and the store of ended sessions. The
 * gates, currentAdminID and attachAdminShell build on GetCurrentAdmin; EndSession and both logout
 * handlers record the token as ended and then clear the cookies. The only shared state is the
 * process key, drawn once under std::call_once.
 */
#include "admin/session.h"

#include <ctime>
#include <mutex>

#include "admin/admin_store.h"
#include "admin/internal/crypto.h"
#include "core/config.h"
#include "core/database.h"
#include "core/envelope.h"
#include "core/log.h"
#include "core/strutil.h"

namespace tq::admin {
namespace {

// Wall-clock seconds; the *At variants take `now` as a parameter, so the same checks can run at a
// fixed time.
int64_t NowUnix() { return static_cast<int64_t>(std::time(nullptr)); }

// A signed decimal 64-bit integer: an optional sign and digits, nothing else.
std::optional<int64_t> ParseInt64(std::string_view s) {
  // An empty string is refused here, and a lone sign such as "-" is refused once the sign is
  // stripped.
  if (s.empty()) return std::nullopt;
  bool negative = false;
  if (s.front() == '+' || s.front() == '-') {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // Checked before multiplying, so v * 10 + digit never wraps: with v = 1844674407370955161 the
    // digit '5' still fits and gives UINT64_MAX, but '6' is refused.
    if (v > (UINT64_MAX - static_cast<uint64_t>(c - '0')) / 10) return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (negative) {
    // The magnitude of INT64_MIN is one more than INT64_MAX, so "-9223372036854775808" passes, and
    // 0 - v, computed unsigned, converts to INT64_MIN.
    if (v > static_cast<uint64_t>(INT64_MAX) + 1) return std::nullopt;
    return static_cast<int64_t>(0 - v);
  }
  if (v > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<int64_t>(v);
}

// Every thread gets the same bytes. A failed draw leaves the key empty for the rest of the
// process, because call_once does not run the lambda again after it returns normally.
const std::string& ProcessKey() {
  static std::once_flag once;
  static std::string key;
  std::call_once(once, [] {
    Result<std::string> b = SecureRandomBytes(32);
    if (b.ok()) {
      key = std::move(*b);
    } else {
      // Without a random source no process key exists; sessions cannot be
      // signed with a guessable key, so every check fails instead.
      LogLine("[admin] session key: " + b.status().message());
    }
  });
  return key;
}

bool CookieSafeByte(unsigned char c) {
  // Accepts 0x21 to 0x7e except '"', ',', ';', '\' and '%'. '%' is excluded because it starts an
  // escape, and a blank is below the range, so it is escaped as well.
  return c > 0x20 && c < 0x7f && c != '"' && c != ',' && c != ';' && c != '\\' && c != '%';
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  // Upper-case digits only, to match the kHex table of EncodeCookieUsername; a cookie holding
  // "%2f" is refused.
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string SessionCookie(std::string_view name, std::string_view value, int64_t max_age,
                          bool secure) {
  std::string c(name);
  c += "=";
  c += value;
  // Max-Age equals the lifetime that was added to the token's expiry, so the browser drops the
  // cookies at about the time the token stops passing the expiry check.
  c += "; Path=/; Max-Age=" + std::to_string(max_age) + "; HttpOnly; SameSite=Lax";
  if (secure) c += "; Secure";
  return c;
}

}  // namespace

std::string SessionSigningKey() {
  std::shared_ptr<const Config> cfg = GetConfig();
  // A configured secret takes priority and stays the same across restarts; the process key is new
  // in each process, so without a secret every restart invalidates existing sessions.
  if (cfg != nullptr && !cfg->Token.Secret.empty()) return cfg->Token.Secret;
  return ProcessKey();
}

std::string AccountSessionKey(std::string_view password_hash) {
  const std::string key = SessionSigningKey();
  if (key.empty()) return "";
  // The password hash is part of the key, so a changed hash gives a different key, and tokens
  // signed under the old hash no longer match.
  return HMACSHA256Hex(key, "session|" + std::string(password_hash));
}

std::string signToken(int64_t id, std::string_view username, int64_t expiry,
                      std::string_view password_hash) {
  // Example message: id 7, username "root", expiry 5000 gives "7|root|5000".
  std::string message = std::to_string(id);
  message += "|";
  message += username;
  message += "|";
  message += std::to_string(expiry);
  const std::string key = AccountSessionKey(password_hash);
  if (key.empty()) return "";
  return HMACSHA256Hex(key, message);
}

int64_t SessionLifetime() {
  std::shared_ptr<const Config> cfg = GetConfig();
  // A missing configuration, or an expire of 0 or less, falls back to 86400 seconds.
  if (cfg != nullptr && cfg->Token.Expire > 0) return cfg->Token.Expire;
  return kDefaultSessionLifetime;
}

bool cookieSecure(const Request* req) {
  if (req == nullptr) return false;
  // Only the forwarded header is read here; a null request gives false.
  return EqualFoldAscii(TrimSpace(HeaderValue(*req, "X-Forwarded-Proto")), "https");
}

std::string EncodeCookieUsername(std::string_view username) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(username.size());
  for (unsigned char c : username) {
    // Example: "a b" becomes "a%20b", and the UTF-8 bytes 0xC3 0xA9 become "%C3%A9".
    if (CookieSafeByte(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::optional<std::string> DecodeCookieUsername(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(value[i]);
    if (c != '%') {
      if (!CookieSafeByte(c)) return std::nullopt;
      out.push_back(static_cast<char>(c));
      continue;
    }
    // Two more characters must follow the '%'; a trailing "%4" is refused.
    if (i + 2 >= value.size()) return std::nullopt;
    int hi = HexValue(value[i + 1]);
    int lo = HexValue(value[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    unsigned char decoded = static_cast<unsigned char>(hi * 16 + lo);
    // Only the one form EncodeCookieUsername writes is accepted.
    if (CookieSafeByte(decoded)) return std::nullopt;
    out.push_back(static_cast<char>(decoded));
    i += 2;
  }
  return out;
}

void setAuthCookies(Response& res, const Request& req, int64_t id, std::string_view username) {
  std::string hash;
  std::shared_ptr<Database> db = GetDB();
  if (db != nullptr) {
    Result<std::optional<std::string>> stored = FindAdminPasswordHash(db.get(), id);
    // A read error or a missing row leaves the hash empty, and the token is then signed for "".
    // That does not match any stored non-empty hash in CurrentSessionAt.
    if (stored.ok() && stored->has_value()) hash = **stored;
  }
  setAuthCookiesAt(res, req, id, username, NowUnix(), hash);
}

void setAuthCookiesAt(Response& res, const Request& req, int64_t id, std::string_view username,
                      int64_t now, std::string_view password_hash) {
  const int64_t lifetime = SessionLifetime();
  // Example: now 1000 and lifetime 86400 give expiry 87400 and the token "<hex>.87400".
  const int64_t expiry = now + lifetime;
  const std::string token =
      signToken(id, username, expiry, password_hash) + "." + std::to_string(expiry);
  const bool secure = cookieSecure(&req);
  AddHeader(res, "Set-Cookie", SessionCookie(kCookieUID, std::to_string(id), lifetime, secure));
  AddHeader(res, "Set-Cookie",
            SessionCookie(kCookieUname, EncodeCookieUsername(username), lifetime, secure));
  AddHeader(res, "Set-Cookie", SessionCookie(kCookieToken, token, lifetime, secure));
}

void clearAuthCookies(Response& res) {
  for (const char* name : {kCookieUID, kCookieUname, kCookieToken}) {
    // Path=/ must match the path the cookies were set with, or the browser keeps them; Max-Age=0
    // deletes them at once.
    AddHeader(res, "Set-Cookie", std::string(name) + "=; Path=/; Max-Age=0");
  }
}

std::optional<SessionClaim> ReadSessionCookiesAt(const Request& req, int64_t now) {
  std::optional<std::string> uid = FindCookie(req, kCookieUID);
  std::optional<std::string> uname = FindCookie(req, kCookieUname);
  std::optional<std::string> token = FindCookie(req, kCookieToken);
  if (!uid || !uname || !token) return std::nullopt;

  std::string_view t = *token;
  size_t dot = t.find('.');
  // The token must contain exactly one dot: "abc.100" splits into "abc" and "100", while "a.b.100"
  // or a token with no dot is refused.
  if (dot == std::string_view::npos || t.find('.', dot + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  std::optional<int64_t> expiry = ParseInt64(t.substr(dot + 1));
  // An expiry equal to `now` still passes; one second later it fails.
  if (!expiry || *expiry < now) return std::nullopt;
  std::optional<int64_t> id = ParseInt64(*uid);
  // Ids of 0 or below are refused, which lets currentAdminID use 0 to mean no administrator.
  if (!id || *id <= 0) return std::nullopt;
  std::optional<std::string> name = DecodeCookieUsername(*uname);
  if (!name) return std::nullopt;
  return SessionClaim{*id, std::move(*name), *expiry, std::string(t.substr(0, dot))};
}

bool SessionSignatureValid(const SessionClaim& claim, std::string_view password_hash) {
  const std::string want = signToken(claim.ID, claim.Username, claim.Expiry, password_hash);
  // An empty expected signature is refused first. Without this, a missing key could match a token
  // whose signature part is empty.
  return !want.empty() && ConstantTimeEquals(want, claim.Signature);
}

std::optional<AdminIdentity> validateAuthCookies(const Request& req,
                                                 std::string_view password_hash) {
  return validateAuthCookiesAt(req, NowUnix(), password_hash);
}

std::optional<AdminIdentity> validateAuthCookiesAt(const Request& req, int64_t now,
                                                   std::string_view password_hash) {
  std::optional<SessionClaim> claim = ReadSessionCookiesAt(req, now);
  // No database is read here; the caller supplies the password hash the token must have been
  // signed with.
  if (!claim || !SessionSignatureValid(*claim, password_hash)) return std::nullopt;
  return AdminIdentity{claim->ID, std::move(claim->Username)};
}

std::optional<AdminIdentity> GetCurrentAdmin(const Request& req) {
  return GetCurrentAdminAt(req, NowUnix());
}

namespace {

// The current administrator and the claim that named it.
std::optional<std::pair<AdminIdentity, SessionClaim>> CurrentSessionAt(const Request& req,
                                                                       int64_t now) {
  std::optional<SessionClaim> claim = ReadSessionCookiesAt(req, now);
  if (!claim) return std::nullopt;
  std::shared_ptr<Database> db = GetDB();
  if (db == nullptr) return std::nullopt;
  Result<std::optional<AdminAccount>> row = FindAdminByID(db.get(), claim->ID);
  if (!row.ok() || !row->has_value()) return std::nullopt;
  const AdminAccount& account = **row;
  // The names must match exactly, including case. A token for a renamed account therefore fails
  // even when its id still exists.
  if (account.Username != claim->Username) return std::nullopt;
  // The check uses the stored hash, so a password change ends every session signed before it.
  if (!SessionSignatureValid(*claim, account.PasswordHash)) return std::nullopt;
  std::shared_ptr<const Config> cfg = GetConfig();
  // When the configuration names an admin username, only that account can hold a session, even if
  // other rows exist.
  if (cfg != nullptr && !cfg->Admin.Username.empty() && cfg->Admin.Username != claim->Username) {
    return std::nullopt;
  }
  Result<bool> ended = SessionRevoked(db.get(), claim->Signature);
  // A lookup error is treated like an ended session, so any failure yields no administrator.
  if (!ended.ok() || *ended) return std::nullopt;
  return std::make_pair(AdminIdentity{account.ID, account.Username}, std::move(*claim));
}

}  // namespace

std::optional<AdminIdentity> GetCurrentAdminAt(const Request& req, int64_t now) {
  auto current = CurrentSessionAt(req, now);
  if (!current) return std::nullopt;
  return current->first;
}

int64_t currentAdminID(const Request& req) {
  std::optional<AdminIdentity> a = GetCurrentAdmin(req);
  return a ? a->ID : 0;
}

std::optional<AdminIdentity> requireAdminIdentity(const Request& req, Response& res) {
  std::optional<AdminIdentity> admin = GetCurrentAdmin(req);
  if (admin) return admin;
  // API paths get the JSON 401 that clients can read; console pages redirect to the login form
  // instead.
  if (StartsWith(req.path, "/api/")) {
    writeJSON(res, 401, ErrorResponse{false, 401, "unauthorized"});
  } else {
    Redirect(res, 302, "/admin/login");
  }
  return std::nullopt;
}

bool requireAdmin(const Request& req, Response& res) {
  return requireAdminIdentity(req, res).has_value();
}

void attachAdminShell(const Request* req, render::TemplateData* d) {
  if (d == nullptr) return;
  std::optional<AdminIdentity> a;
  if (req != nullptr) a = GetCurrentAdmin(*req);
  d->IsAdmin = a.has_value();
  // With no request or no session, the record shows no admin shell and an empty name.
  d->AdminUsername = a ? a->Username : "";
}

Status EndSession(const Request& req) {
  const int64_t now = NowUnix();
  auto current = CurrentSessionAt(req, now);
  // With no valid session there is nothing to end; returning OK lets logout still clear the
  // cookies.
  if (!current) return Status::OK();
  std::shared_ptr<Database> db = GetDB();
  // Passing the expiry lets the ended-session record be kept only until the token would have
  // expired anyway.
  return RevokeSession(db.get(), current->second.Signature, current->first.ID,
                       current->second.Expiry, now);
}

void HandleAdminLogoutAPI(const Request& req, Response& res) {
  if (req.method != "POST") return writeJSON(res, 405, ErrorResponse{false, 405, "POST only"});
  if (Status s = EndSession(req); !s.ok()) {
    return writeJSON(res, 500, ErrorResponse{false, 500, s.message()});
  }
  // The cookies are deleted only after the session has been recorded as ended; on a 500 the
  // cookies stay in place.
  clearAuthCookies(res);
  SuccessResponse ok;
  ok.Message = "ok";
  writeJSON(res, 200, ok);
}

std::string adminLogoutTarget(std::string_view next) {
  std::string_view n = TrimSpace(next);
  for (unsigned char c : n) {
    // Any control character, such as a CR or LF in `next`, falls back to the login page.
    if (c < 0x20 || c == 0x7f) return "/admin/login";
  }
  if (n.size() >= 1 && n[0] == '/' && (n.size() == 1 || (n[1] != '/' && n[1] != '\\'))) {
    return std::string(n);
  }
  return "/admin/login";
}

void handleAdminLogoutPage(const Request& req, Response& res) {
  if (req.method != "POST") {
    // The Allow header tells the client which method this path accepts.
    SetHeader(res, "Allow", "POST");
    return WritePlainError(res, 405, "Method Not Allowed");
  }
  if (Status s = EndSession(req); !s.ok()) {
    Logf("[admin] sign-out: {}", s.message());
    return WritePlainError(res, 500, "Internal Server Error");
  }
  clearAuthCookies(res);
  Redirect(res, 302, adminLogoutTarget(QueryFirst(req, "next")));
}

}  // namespace tq::admin
