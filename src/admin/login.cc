/*
 * Handles password sign-in and password change for the console. Both sign-in entry points first
 * decode the fields (form fields, or JSON for the API) and then share AttemptSignIn. AttemptSignIn
 * checks in a fixed order: the local sign-in switch, the brake, the captcha and then the password,
 * and it sets cookies only on success. Its SignIn outcome is then written as a page, a redirect, a
 * script JSON answer or an API status through StatusOf. The password API checks the session first,
 * reads a JSON body and issues session cookies again after the change.
 */
#include "admin/login.h"

#include <ctime>

#include "admin/audit_log.h"
#include "admin/captcha.h"
#include "admin/internal/request_body.h"
#include "admin/login_throttle.h"
#include "admin/oauth_settings.h"
#include "admin/password.h"
#include "admin/session.h"
#include "core/config.h"
#include "core/database.h"
#include "core/envelope.h"
#include "core/site_identity.h"
#include "core/strutil.h"
#include "render/i18n.h"
#include "render/templates.h"

namespace tq::admin {
namespace {

// The fields of a sign-in.
struct adminLoginBody {
  std::string username;
  std::string password;
  std::string captcha;
  std::string captcha_key;
};

// FormValue gives "" for absent fields. The username is trimmed later, in AttemptSignIn.
adminLoginBody LoginFromForm(const QueryValues& form) {
  return {FormValue(form, "username"), FormValue(form, "password"), FormValue(form, "captcha"),
          FormValue(form, "captcha_key")};
}

// A JSON body decoded into the fields; a body that is no such object leaves
// them all empty.
adminLoginBody LoginFromJSON(const Request& req) {
  std::optional<Json> doc = JSONObjectBody(req);
  if (!doc) return {};
  JsonReader r(&*doc, "");
  adminLoginBody b;
  r.Str("username", &b.username);
  r.Str("password", &b.password);
  r.Str("captcha", &b.captcha);
  r.Str("captcha_key", &b.captcha_key);
  // When the reader reports any error, all four fields are dropped, not only the one that failed.
  if (!r.status().ok()) return {};
  return b;
}

// The fields of a password change, trimmed.
struct adminPasswordBody {
  std::string old_password;
  std::string new_password;
};

// The body decoded as JSON whatever its content type; a body that is no
// such object leaves both empty.
adminPasswordBody PasswordFromJSON(const Request& req) {
  std::optional<Json> doc = JSONObjectBody(req);
  if (!doc) return {};
  JsonReader r(&*doc, "");
  adminPasswordBody b;
  r.Str("old_password", &b.old_password);
  r.Str("new_password", &b.new_password);
  if (!r.status().ok()) return {};
  // Both passwords are trimmed, so leading or trailing spaces never count toward the minimum
  // length.
  return {TrimSpaceCopy(b.old_password), TrimSpaceCopy(b.new_password)};
}

bool IsScriptRequest(const Request& req) {
  return HeaderValue(req, "X-Requested-With") == "XMLHttpRequest";
}

void WriteFormAnswer(Response& res, bool success, const std::string& message,
                     const std::string& redirect) {
  Json j = Json::object();
  j["success"] = success;
  // An empty message or redirect is left out of the JSON instead of being sent as "".
  if (!message.empty()) j["message"] = message;
  if (!redirect.empty()) j["redirect"] = redirect;
  writeJSON(res, 200, j);
}

void RenderLoginPage(const Request& req, Response& res, const std::string& message) {
  render::TemplateData d = render::BaseTemplateDataFromRequest(req);
  d.Title = render::GetI18n().TLang(d.Lang, "admin.login_title");
  d.ShowCustomFooterEmbed = false;
  // The site name is filled in only when a configuration is loaded.
  if (GetConfig() != nullptr) d.SiteName = AppSiteName();
  d.Error = message;
  attachAdminOAuthLoginExtra(req, &d);
  SetHeader(res, "Cache-Control", "no-store");
  render::RenderTemplateR(res, req, "admin_login.html", std::move(d));
}

// The outcome of one sign-in attempt, before it is written in either form.
struct SignIn {
  enum class Result { kOK, kLocalDisabled, kThrottled, kCaptcha, kCredentials };
  Result result = Result::kOK;
  std::string message = {};
  int64_t retry_after = 0;
  std::string username = {};  // trimmed, on success
};

// Runs the checks of a sign-in in their order and, on success, sets the
// session cookies. Writes the "login" and "login_failed" audit lines.
SignIn AttemptSignIn(const Request& req, Response& res, const adminLoginBody& in,
                     const std::string& lang) {
  if (LocalLoginDisabled()) {
    return {.result = SignIn::Result::kLocalDisabled,
            .message = adminOAuthErrMessage(lang, "oauth_failed")};
  }
  // Trimmed once here. The same name then serves the device check, the brake, the password lookup
  // and the cookies.
  const std::string username(TrimSpace(in.username));
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  const SignInClient client{getClientIP(req), username, KnownDevice(req, username, now)};
  // The brake is consulted before the captcha is verified, so a throttled attempt never reaches
  // VerifyAndConsumeCaptcha.
  SignInBrake brake(&GetLoginThrottle(), &GetUserNameLoginThrottle(), &GetDeviceLoginThrottle());
  if (int64_t wait = brake.RetryAfter(client); wait > 0) {
    return {.result = SignIn::Result::kThrottled,
            .message = render::GetI18n().TLang(lang, "admin.login_throttled"),
            .retry_after = wait};
  }
  CaptchaCheck captcha = VerifyAndConsumeCaptcha(in.captcha_key, in.captcha);
  if (!captcha.passed) {
    return {.result = SignIn::Result::kCaptcha,
            .message = mapLoginCaptchaError(lang, captcha.error)};
  }
  std::shared_ptr<Database> db = GetDB();
  Result<int64_t> id = loginAdmin(db.get(), username, in.password);
  if (!id.ok()) {
    // Only a password failure is logged and counted by the brake. Captcha and throttle refusals
    // leave no count.
    writeAdminLog(req, "login_failed");
    brake.RecordFailure(client);
    return {.result = SignIn::Result::kCredentials,
            .message = render::GetI18n().TLang(lang, "admin.invalid_credentials")};
  }
  // The cookies are put on the response here, before the caller chooses its answer, so redirect,
  // script and API answers all carry them.
  setAuthCookies(res, req, *id, username);
  setDeviceCookie(res, req, username, now);
  writeAdminLog(req, "login");
  brake.RecordSuccess(client);
  return {.result = SignIn::Result::kOK, .username = username};
}

int StatusOf(SignIn::Result r) {
  switch (r) {
    case SignIn::Result::kOK: return 200;
    case SignIn::Result::kLocalDisabled: return 403;
    case SignIn::Result::kThrottled: return 429;
    case SignIn::Result::kCaptcha: return 400;
    case SignIn::Result::kCredentials: return 401;
  }
  // Reached only for a value outside the enumeration.
  return 500;
}

void WriteError(Response& res, int status, const std::string& message) {
  writeJSON(res, status, ErrorResponse{false, status, message});
}

}  // namespace

std::string mapLoginCaptchaError(std::string_view lang, std::string_view captcha_error) {
  const char* key = "admin.captcha_failed";
  if (Contains(captcha_error, "required")) {
    key = "admin.captcha_required";
  } else if (Contains(captcha_error, "expired")) {
    key = "admin.captcha_expired";
  } else if (Contains(captcha_error, "incorrect")) {
    key = "admin.captcha_incorrect";
  }
  return render::GetI18n().TLang(lang, key);
}

void handleAdminLoginPage(const Request& req, Response& res) {
  const bool script = IsScriptRequest(req);
  if (GetCurrentAdmin(req)) {
    // A visitor who already has a session is sent on to /admin, even on POST, and no sign-in is
    // attempted.
    if (script) return WriteFormAnswer(res, true, "", "/admin");
    return Redirect(res, 302, "/admin");
  }
  // Any method other than POST only shows the page.
  if (req.method != "POST") return RenderLoginPage(req, res, "");
  // The size cap is checked before any parsing of the body.
  if (BodyTooLarge(req)) return WritePlainError(res, 413, "request body too large");

  const std::string lang = render::ResolveLanguage(&req);
  // This path reads only form fields, so a JSON body here gives all fields empty.
  SignIn s = AttemptSignIn(req, res, LoginFromForm(FormBody(req)), lang);
  if (s.result == SignIn::Result::kOK) {
    if (script) return WriteFormAnswer(res, true, "", "/admin");
    return Redirect(res, 302, "/admin");
  }
  // Retry-After is set for throttled attempts on both the script path and the page path.
  if (s.retry_after > 0) SetHeader(res, "Retry-After", std::to_string(s.retry_after));
  // A script request gets 200 even on failure, and the outcome goes in "success" and "message".
  if (script) return WriteFormAnswer(res, false, s.message, "");
  RenderLoginPage(req, res, s.message);
}

void HandleAdminLoginAPI(const Request& req, Response& res) {
  if (req.method != "POST") return WriteError(res, 405, "POST only");
  if (BodyTooLarge(req)) return WriteError(res, 413, "request body too large");
  // The Content-Type picks the decoder: JSON for application/json, form fields for anything else.
  adminLoginBody in = IsJSONRequest(req) ? LoginFromJSON(req) : LoginFromForm(FormBody(req));
  const std::string lang = render::ResolveLanguage(&req);
  SignIn s = AttemptSignIn(req, res, in, lang);
  if (s.result != SignIn::Result::kOK) {
    if (s.retry_after > 0) SetHeader(res, "Retry-After", std::to_string(s.retry_after));
    // For example, a wrong password gives kCredentials, which StatusOf turns into 401.
    return WriteError(res, StatusOf(s.result), s.message);
  }
  SuccessResponse ok;
  ok.Data = Json{{"username", s.username}};
  ok.Message = "ok";
  writeJSON(res, 200, ok);
}

void HandleAdminPasswordAPI(const Request& req, Response& res) {
  // The session is checked before the method, so a request without a session gets the gate's
  // answer, not 405.
  std::optional<AdminIdentity> admin = requireAdminIdentity(req, res);
  if (!admin) return;
  if (req.method != "POST") return WriteError(res, 405, "POST only");
  if (BodyTooLarge(req)) return WriteError(res, 413, "request body too large");

  adminPasswordBody in = PasswordFromJSON(req);
  if (in.old_password.empty()) return WriteError(res, 400, "old password required");
  // The length is counted in bytes after trimming. For example, "  abcde  " trims to 5 bytes and
  // is refused.
  if (in.new_password.size() < 6) return WriteError(res, 400, "password too short");

  std::shared_ptr<Database> db = GetDB();
  const std::time_t now = std::time(nullptr);
  // The audit line names the administrator of this session, which the new
  // password hash is about to end.
  AdminLogRecord line = BuildAdminLogRecord(req, "password-change", now);
  Status changed = ChangeAdminPassword(db.get(), admin->ID, in.old_password, in.new_password,
                                       static_cast<int64_t>(now));
  if (!changed.ok()) {
    // Permission denied maps to 400, and every other failure maps to 500. Both carry the status's
    // own message.
    return WriteError(res, changed.code() == Code::kPermissionDenied ? 400 : 500, changed.message());
  }
  // The audit line built before the change is written only once the change has succeeded.
  AppendAdminLogRecord(kAdminLogDir, line, now);
  // Every session signed for the old hash has ended; this one goes on with
  // cookies signed for the new hash.
  setAuthCookies(res, req, admin->ID, admin->Username);
  SuccessResponse ok;
  ok.Message = "password updated";
  writeJSON(res, 200, ok);
}

}  // namespace tq::admin
