// Administrator sessions: three signed cookies carry the session. Each
// token is signed with a key of its account, derived from the token secret
// and the account's password hash, so that a password change ends every
// session signed before it; a sign-out records its token as ended until it
// expires. Signing and checking the token, setting and clearing the cookies,
// finding the current administrator of a request, the admin gate of every
// console page and admin API, the admin fields of page records, and logout.
// Safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/http.h"
#include "core/status.h"
#include "render/page_data.h"

namespace tq::admin {

inline constexpr const char* kCookieUID = "tq_uid";
inline constexpr const char* kCookieUname = "tq_uname";
inline constexpr const char* kCookieToken = "tq_token";
inline constexpr int64_t kDefaultSessionLifetime = 86400;

// The administrator a request's session names.
struct AdminIdentity {
  int64_t ID = 0;
  std::string Username;
  bool operator==(const AdminIdentity&) const = default;
};

// The signing key: the token secret of the published configuration, or, when
// there is none or it is empty, 32 bytes drawn once per process from the
// secure random source.
std::string SessionSigningKey();

// The signing key of one account's sessions: the lower-case hexadecimal
// HMAC-SHA256 of "session|<password hash>" keyed with SessionSigningKey();
// "" when no key exists.
std::string AccountSessionKey(std::string_view password_hash);

// Lower-case hexadecimal HMAC-SHA256 of "<id>|<username>|<expiry>" keyed
// with AccountSessionKey(password_hash); "" (which no check accepts) when no
// key exists.
std::string signToken(int64_t id, std::string_view username, int64_t expiry,
                      std::string_view password_hash = "");

// The session lifetime in seconds: token.expire when above 0, else 86400.
int64_t SessionLifetime();

// True when the request came over TLS or its X-Forwarded-Proto, trimmed, is
// "https" in any case.
bool cookieSecure(const Request* req);

// The cookie form of a user name: bytes that a cookie value cannot carry as
// they are (outside printable ASCII, blank, '"', ',', ';', '\', '%') become
// "%XX". DecodeCookieUsername accepts only that exact form.
std::string EncodeCookieUsername(std::string_view username);
std::optional<std::string> DecodeCookieUsername(std::string_view value);

// Sets tq_uid, tq_uname and tq_token (expiry now + lifetime), each Path=/,
// Max-Age the lifetime, HttpOnly, SameSite=Lax, Secure when cookieSecure.
// setAuthCookies signs for the account's password hash as stored in the
// published database ("" when it cannot be read, which no check of a stored
// hash accepts).
void setAuthCookies(Response& res, const Request& req, int64_t id, std::string_view username);
void setAuthCookiesAt(Response& res, const Request& req, int64_t id, std::string_view username,
                      int64_t now, std::string_view password_hash = "");

// Deletes the three cookies (empty value, Path=/, Max-Age=0).
void clearAuthCookies(Response& res);

// What the three cookies claim, before the signature is checked.
struct SessionClaim {
  int64_t ID = 0;
  std::string Username;  // decoded
  int64_t Expiry = 0;
  std::string Signature;
};

// The cookie checks: all three cookies present, the token
// "<signature>.<expiry>" with an expiry not before `now`, the id a decimal
// above 0 and the name in its cookie form.
std::optional<SessionClaim> ReadSessionCookiesAt(const Request& req, int64_t now);

// True when the claim's signature is that of its id, name and expiry for an
// account whose stored password hash is `password_hash`.
bool SessionSignatureValid(const SessionClaim& claim, std::string_view password_hash);

// The cookie and signature checks for an account with `password_hash`,
// without the database. Returns the id and the decoded name.
std::optional<AdminIdentity> validateAuthCookies(const Request& req,
                                                 std::string_view password_hash = "");
std::optional<AdminIdentity> validateAuthCookiesAt(const Request& req, int64_t now,
                                                   std::string_view password_hash = "");

// The current administrator: the cookies, then the `admins` row of the id
// on the published database whose username equals the cookie's name exactly
// and whose password hash signed the token, a token not ended by a sign-out,
// and, when the configuration names an admin username, that name too.
// Database failures yield no administrator.
std::optional<AdminIdentity> GetCurrentAdmin(const Request& req);
std::optional<AdminIdentity> GetCurrentAdminAt(const Request& req, int64_t now);

// The current administrator's id, or 0.
int64_t currentAdminID(const Request& req);

// The gate. True when there is a current administrator; otherwise the
// request has been answered (401 {"success":false,"error_code":401,
// "message":"unauthorized"} for paths under "/api/", else 302 to
// "/admin/login") and the caller stops.
bool requireAdmin(const Request& req, Response& res);
// The same gate, giving the administrator it found.
std::optional<AdminIdentity> requireAdminIdentity(const Request& req, Response& res);

// Sets IsAdmin and AdminUsername of the record from GetCurrentAdmin; a null
// record or request is ignored (no administrator).
void attachAdminShell(const Request* req, render::TemplateData* d);

// Ends the session the request carries, when it names the current
// administrator: its token is recorded as ended until its expiry, so that a
// copy of the cookies stops working too. Failure: the database's error.
Status EndSession(const Request& req);

// "/api/admin/logout", POST only (405 "POST only"): ends the request's
// session, deletes the cookies and answers {"success":true,"message":"ok"};
// 500 with the error when the session cannot be recorded as ended.
void HandleAdminLogoutAPI(const Request& req, Response& res);

// The console's "/logout", POST only (405 "Method Not Allowed"; a link from
// another site cannot sign the administrator out): ends the session, deletes
// the cookies and redirects (302) to adminLogoutTarget of the `next` query
// value.
void handleAdminLogoutPage(const Request& req, Response& res);

// `next`, trimmed, when it begins with "/", its second character is neither
// "/" nor "\" and it holds no control character; else "/admin/login".
std::string adminLogoutTarget(std::string_view next);

}  // namespace tq::admin
