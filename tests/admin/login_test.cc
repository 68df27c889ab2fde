// Password sign-in (API and login page posts) and the password change.
#include "admin/login.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "admin/audit_log.h"
#include "admin/captcha.h"
#include "admin_fixture.h"
#include "core/json.h"
#include "core/urlutil.h"
#include "render/i18n.h"

namespace tq::admin {
namespace {

using testing::MakePost;
using testing::MakeRequest;

// Content types handed to MakePost; the refusal cases show that a JSON or URL-encoded body is read
// for fields, while a text/plain body carrying the same fields yields the captcha-required
// refusal.
constexpr const char* kJSON = "application/json";
constexpr const char* kForm = "application/x-www-form-urlencoded";

// Fixture for the password sign-in tests. It adds an administrator "root" whose password is
// testing::kAdminPassword, gives each test its own client address, builds login bodies in JSON,
// form and multipart encodings, and reads back the audit log.
class LoginTest : public testing::ConsoleDBTest {
 protected:
  void SetUp() override {
    ConsoleDBTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // Kept so that tests can check that the session cookies name this administrator.
    id_ = AddAdmin("root");
    // Each test signs in from an address of its own: the failure brake is process-wide.
    static int next = 1;
    addr_ = "192.0.2." + std::to_string(next++);
  }

  // A fresh challenge whose code is "7AQX"; its key.
  std::string Challenge() {
    // The code is stored under the fresh key for kCaptchaLifetime; the first test sends "7aqx" and
    // succeeds, so the captcha comparison ignores case.
    std::string key = *NewCaptchaKey();
    GetCaptchaStore().Set(key, "7AQX", kCaptchaLifetime);
    return key;
  }
  std::string LoginJSON(const std::string& user, const std::string& pass, const std::string& captcha,
                        const std::string& key) {
    // All four fields go as JSON strings; the captcha key travels in the body, not in a cookie.
    return EncodeJSON(Json{{"username", user}, {"password", pass}, {"captcha", captcha}, {"captcha_key", key}});
  }
  std::string LoginForm(const std::string& user, const std::string& pass, const std::string& captcha,
                        const std::string& key) {
    // Every value is query-escaped, so a password with spaces or '&' stays one field.
    return "username=" + QueryEscape(user) + "&password=" + QueryEscape(pass) +
           "&captcha=" + QueryEscape(captcha) + "&captcha_key=" + QueryEscape(key);
  }
  // The same fields as multipart/form-data; the password as a file part.
  std::string LoginMultipart(const std::string& user, const std::string& pass, const std::string& captcha,
                             const std::string& key) {
    // Builds one part delimited by the boundary "tqb", which must match the boundary parameter of
    // the multipart Content-Type in the refusal table. A non-null filename turns the part into a
    // file upload.
    auto field = [](const std::string& name, const std::string& value, const char* filename) {
      std::string disposition = "form-data; name=\"" + name + "\"";
      if (filename != nullptr) disposition += "; filename=\"" + std::string(filename) + "\"";
      return "--tqb\r\nContent-Disposition: " + disposition + "\r\n\r\n" + value + "\r\n";
    };
    // Only the password is sent as a file; the refusal case expects 401, so a file part is not
    // taken as the password. The body ends with the closing delimiter "--tqb--".
    return field("username", user, nullptr) + field("password", pass, "p.txt") +
           field("captcha", captcha, nullptr) + field("captcha_key", key, nullptr) + "--tqb--\r\n";
  }
  // Stamps the fixture's address on the request so that the failure brake counts only this test's
  // attempts.
  Request From(Request r) {
    r.remote_addr = addr_;
    return r;
  }
  // Runs the handler directly on a fresh Response, with no server in between.
  Response Call(void (*h)(const Request&, Response&), const Request& req) {
    Response res;
    h(req, res);
    return res;
  }
  // Expected messages come from the English translation table rather than from fixed strings, so
  // the tests follow changes to the wording.
  std::string T(const char* key) { return render::GetI18n().TLang("en", key); }
  // Collects every line of every file under kAdminLogDir as one JSON object each, in file order.
  // It returns an empty list when the directory does not exist.
  std::vector<Json> AuditLines() {
    std::vector<Json> out;
    if (!std::filesystem::exists(kAdminLogDir)) return out;
    for (const auto& f : std::filesystem::directory_iterator(kAdminLogDir)) {
      std::ifstream in(f.path());
      for (std::string line; std::getline(in, line);) out.push_back(*ParseJSON(line));
    }
    return out;
  }

  int64_t id_ = 0;
  std::string addr_;
};

// A body that is not JSON gives a default Json instead of aborting, so the following EXPECTs
// report the mismatch.
Json Body(const Response& res) {
  Result<Json> j = ParseJSON(res.body);
  return j.ok() ? *j : Json();
}

// The user name "  root " is trimmed and the captcha "7aqx" matches "7AQX". The Set-Cookie values
// of the answer must then identify the administrator added in SetUp.
TEST_P(LoginTest, APISignsInWithCaptchaAndPasswordFromTheBody) {
  const std::string key = Challenge();
  Response res = Call(HandleAdminLoginAPI,
                      From(MakePost("/api/admin/login", kJSON, LoginJSON("  root ", testing::kAdminPassword, "7aqx", key))));
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.body, "{\"success\":true,\"data\":{\"username\":\"root\"},\"message\":\"ok\"}\n");
  // Carries the response's Set-Cookie values over as the Cookie header of a new request.
  Request next = MakeRequest("/admin", "GET", testing::CookieHeaderOf(res));
  ASSERT_TRUE(GetCurrentAdmin(next).has_value());
  EXPECT_EQ(GetCurrentAdmin(next)->ID, id_);
  std::vector<Json> log = AuditLines();
  // A successful sign-in writes exactly one audit line.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["act"], "login");
  EXPECT_EQ(log[0]["username"], "guest");  // the cookies reach the browser with the answer

  // The same form post; a password in the query string is never read or logged.
  Response form = Call(HandleAdminLoginAPI,
                       From(MakePost("/api/admin/login?password=" + std::string(testing::kAdminPassword), kForm,
                                     LoginForm("root", "", "7AQX", Challenge()))));
  // The body's password is empty and the right password sits only in the query, so the 401 shows
  // that only the body is read.
  EXPECT_EQ(form.status, 401) << form.body;
  log = AuditLines();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1]["act"], "login_failed");
  // The audit entry keeps the query's key but replaces its value with REDACTED.
  EXPECT_EQ(log[1]["query"], "password=REDACTED");
}

// Each row fixes which check refuses first. A wrong captcha with the right password gets 400, not
// 401. A password that is a JSON number reports a missing captcha. A padded password gets 401, so
// unlike the user name it is not trimmed. A 70 KiB body (71680 bytes) gets 413 with an
// untranslated message.
TEST_P(LoginTest, APIRefusalsInTheirOrder) {
  const std::string kPass = testing::kAdminPassword;
  // The table is built inside the test because Challenge() and T() need the fixture. Each row
  // calls Challenge() for its own key, so one row's use of a key cannot affect the next.
  const struct {
    const char* what;
    std::string type;
    std::string body;
    int status;
    std::string message;
  } kCases[] = {
      {"no captcha", kJSON, LoginJSON("root", kPass, "", Challenge()), 400, T("admin.captcha_required")},
      {"unknown key", kJSON, LoginJSON("root", kPass, "7AQX", "feed"), 400, T("admin.captcha_expired")},
      {"wrong captcha", kJSON, LoginJSON("root", kPass, "7AQY", Challenge()), 400, T("admin.captcha_incorrect")},
      {"wrong password", kJSON, LoginJSON("root", "wrong-one", "7AQX", Challenge()), 401, T("admin.invalid_credentials")},
      {"unknown name", kForm, LoginForm("nobody", kPass, "7AQX", Challenge()), 401, T("admin.invalid_credentials")},
      {"password with spaces", kJSON, LoginJSON("root", " " + kPass + " ", "7AQX", Challenge()), 401, T("admin.invalid_credentials")},
      {"json of the wrong shape", kJSON, "{\"username\":\"root\",\"password\":1}", 400, T("admin.captcha_required")},
      {"plain text body", "text/plain", LoginForm("root", kPass, "7AQX", Challenge()), 400, T("admin.captcha_required")},
      {"multipart, password only as a file", "multipart/form-data; boundary=tqb",
       LoginMultipart("root", kPass, "7AQX", Challenge()), 401, T("admin.invalid_credentials")},
      {"oversized body", kJSON, std::string(70 * 1024, ' '), 413, "request body too large"},
  };
  for (const auto& c : kCases) {
    Response res = Call(HandleAdminLoginAPI, From(MakePost("/api/admin/login", c.type, c.body)));
    EXPECT_EQ(res.status, c.status) << c.what << ": " << res.body;
    Json j = Body(res);
    EXPECT_EQ(j["message"], c.message) << c.what;
    // The body's error_code repeats the HTTP status.
    EXPECT_EQ(j["error_code"], c.status) << c.what;
    // A refused sign-in must not issue any cookie.
    EXPECT_TRUE(res.get_header_value("Set-Cookie").empty()) << c.what;
  }
  // A GET without a body is refused with 405 and the "POST only" message.
  Response get = Call(HandleAdminLoginAPI, From(MakeRequest("/api/admin/login")));
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(Body(get)["message"], "POST only");
}

// With kAllowed at 10, ten 401s from one address make the eleventh attempt get 429, even with the
// right password and captcha.
TEST_P(LoginTest, RepeatedFailuresFromOneAddressAreRefusedBeforeTheCaptcha) {
  const int kAllowed = 10;
  // A fresh challenge and a distinct wrong password each time, so that each 401 comes from the
  // password check and counts as one failure.
  for (int i = 0; i < kAllowed; ++i) {
    Response res = Call(HandleAdminLoginAPI,
                        From(MakePost("/api/admin/login", kJSON, LoginJSON("root", "guess" + std::to_string(i), "7AQX", Challenge()))));
    ASSERT_EQ(res.status, 401) << i;
  }
  const std::string key = Challenge();
  Response braked = Call(HandleAdminLoginAPI,
                         From(MakePost("/api/admin/login", kJSON, LoginJSON("root", testing::kAdminPassword, "7AQX", key))));
  EXPECT_EQ(braked.status, 429);
  EXPECT_EQ(Body(braked)["message"], T("admin.login_throttled"));
  // The braked answer tells the client when to retry.
  EXPECT_FALSE(braked.get_header_value("Retry-After").empty());
  EXPECT_TRUE(GetCaptchaStore().Get(key).has_value());  // not consumed

  // The login page brakes the same address; another address goes through.
  Request page = From(MakePost("/admin/login", kForm, LoginForm("root", testing::kAdminPassword, "7AQX", key)));
  // With X-Requested-With set to XMLHttpRequest, the login page answers with JSON instead of a
  // redirect.
  page.headers.emplace("X-Requested-With", "XMLHttpRequest");
  Response script = Call(handleAdminLoginPage, page);
  EXPECT_EQ(script.body, "{\"success\":false,\"message\":" + EncodeJSON(T("admin.login_throttled")) + "}\n");
  // Same body and same captcha key from a new address. The braked attempt left the key in the
  // store, so this request can use it and succeeds.
  page.remote_addr = "198.51.100.250";
  Response other = Call(handleAdminLoginPage, page);
  EXPECT_EQ(other.body, "{\"success\":true,\"redirect\":\"/admin\"}\n");
}

// The login page answers a script with 200 and a JSON redirect, and a plain form post with a 302
// to /admin. A refused script post still gets status 200, with success false in the body.
TEST_P(LoginTest, LoginPagePostsAnswerScriptsWithJSONAndFormsWithARedirect) {
  Request script = From(MakePost("/admin/login", kForm, LoginForm("root", testing::kAdminPassword, "7AQX", Challenge())));
  script.headers.emplace("X-Requested-With", "XMLHttpRequest");
  Response ok = Call(handleAdminLoginPage, script);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "{\"success\":true,\"redirect\":\"/admin\"}\n");
  // Saved to show below that a signed-in GET of the login page skips the form.
  const std::string cookie = testing::CookieHeaderOf(ok);

  Request form = From(MakePost("/admin/login", kForm, LoginForm("root", testing::kAdminPassword, "7AQX", Challenge())));
  Response redirect = Call(handleAdminLoginPage, form);
  EXPECT_EQ(redirect.status, 302);
  EXPECT_EQ(redirect.get_header_value("Location"), "/admin");

  // Already signed in: straight to the console, nothing checked.
  Response again = Call(handleAdminLoginPage, From(MakeRequest("/admin/login", "GET", cookie)));
  EXPECT_EQ(again.status, 302);
  EXPECT_EQ(again.get_header_value("Location"), "/admin");

  // "XXXX" does not match the stored code "7AQX".
  Request bad = From(MakePost("/admin/login", kForm, LoginForm("root", testing::kAdminPassword, "XXXX", Challenge())));
  bad.headers.emplace("X-Requested-With", "XMLHttpRequest");
  Response refused = Call(handleAdminLoginPage, bad);
  EXPECT_EQ(refused.status, 200);
  EXPECT_EQ(refused.body, "{\"success\":false,\"message\":" + EncodeJSON(T("admin.captcha_incorrect")) + "}\n");
}

// OAuth2 is switched on with local sign-in disabled and every client value and URL filled in. The
// password API must then refuse with 403 and the OAuth failure message.
TEST_P(LoginTest, LocalSignInCanBeSwitchedOffForOAuth2) {
  EditConfig([](Config* c) {
    OAuth2Config o;
    o.Enabled = true;
    o.DisableLocalLogin = true;
    o.ClientID = o.ClientSecret = "x";
    o.AuthorizeURL = o.TokenURL = o.UserinfoURL = "https://idp.example/x";
    o.RedirectURI = "https://docs.example/admin/oauth/callback";
    c->OAuth2 = o;
  });
  const std::string key = Challenge();
  Response res = Call(HandleAdminLoginAPI,
                      From(MakePost("/api/admin/login", kJSON, LoginJSON("root", testing::kAdminPassword, "7AQX", key))));
  EXPECT_EQ(res.status, 403);
  EXPECT_EQ(Body(res)["message"], T("admin.oauth.err_failed"));
  // The key is still stored, so this refusal comes before the captcha is checked or consumed.
  EXPECT_TRUE(GetCaptchaStore().Get(key).has_value());
}

// Password change for a session made directly by testing::SessionCookie. Most rows send JSON under
// text/plain and still get field-specific messages, so the body is parsed as JSON whatever its
// type. A form body reads as if no fields were sent.
TEST_P(LoginTest, PasswordChange) {
  const std::string cookie = testing::SessionCookie(id_, "root");
  // The default type of text/plain is used by every refusal row; only the successful change below
  // sends application/json.
  auto change = [&](const std::string& body, const std::string& type = "text/plain") {
    return Call(HandleAdminPasswordAPI, From(MakePost("/api/admin/password", type, body, cookie)));
  };
  const struct {
    const char* what;
    std::string body;
    int status;
    std::string message;
  } kRefused[] = {
      {"no old password", "{\"old_password\":\"  \",\"new_password\":\"x\"}", 400, "old password required"},
      {"short new password", "{\"old_password\":\"a\",\"new_password\":\" abc   \"}", 400, "password too short"},
      {"wrong old password", "{\"old_password\":\"wrong-one\",\"new_password\":\"brand-new-pass\"}", 400, "old password incorrect"},
      {"two Chinese characters", "{\"old_password\":\"correct-horse\",\"new_password\":\"密码\"}", 500, "密码至少 6 位"},
      {"weak", "{\"old_password\":\"correct-horse\",\"new_password\":\"Admin123\"}", 500, "密码过于简单，请换一个更安全的密码"},
      {"not json", "old_password=correct-horse", 400, "old password required"},
  };
  // Each refused row is checked for both its status and the exact message text.
  for (const auto& c : kRefused) {
    Response res = change(c.body);
    EXPECT_EQ(res.status, c.status) << c.what << ": " << res.body;
    EXPECT_EQ(Body(res)["message"], c.message) << c.what;
  }
  // A GET carrying a valid session is still refused with 405.
  Response wrong_method = Call(HandleAdminPasswordAPI, From(MakeRequest("/api/admin/password", "GET", cookie)));
  EXPECT_EQ(wrong_method.status, 405);
  // A POST without a session gets 401.
  Response no_session = Call(HandleAdminPasswordAPI, From(MakePost("/api/admin/password", kJSON, "{}")));
  EXPECT_EQ(no_session.status, 401);

  // The old password is sent with surrounding spaces and accepted, so the old password is trimmed
  // before it is compared.
  Response ok = change("{\"old_password\":\" correct-horse \",\"new_password\":\"brand-new-pass\"}", kJSON);
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.body, "{\"success\":true,\"message\":\"password updated\"}\n");
  // loginAdmin checks the stored password directly in the database, so the new password is used
  // and the old one is rejected.
  EXPECT_TRUE(loginAdmin(GetDB().get(), "root", "brand-new-pass").ok());
  EXPECT_FALSE(loginAdmin(GetDB().get(), "root", testing::kAdminPassword).ok());
  // The session that changed the password goes on with its new cookies;
  // every session signed for the old password (this cookie's copies) ends.
  EXPECT_FALSE(GetCurrentAdmin(MakeRequest("/admin", "GET", cookie)).has_value());
  // The successful change sends new cookies, which still identify the same administrator.
  const std::string renewed = testing::CookieHeaderOf(ok);
  EXPECT_EQ(GetCurrentAdmin(MakeRequest("/admin", "GET", renewed))->ID, id_);
  // The audit act is spelled with a hyphen, unlike "login_failed".
  EXPECT_EQ(AuditLines().back()["act"], "password-change");
  EXPECT_EQ(AuditLines().back()["username"], "root");
}

// Instantiates the TEST_P cases of LoginTest; without it none of them would run.
TQ_INSTANTIATE_DB_TESTS(LoginTest);

}  // namespace
}  // namespace tq::admin
