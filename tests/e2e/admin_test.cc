// The console end to end: the test build of the server in an installed
// working folder; sign-in with the captcha, the gate, the dispatcher's audit
// lines, the password change and a reindex, over HTTP on loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "admin/password.h"
#include "core/database.h"
#include "core/json.h"
#include "core/schema.h"
#include "harness.h"

namespace tq::e2e {
namespace {

// The plain password whose hash is written into the site. The first test also checks that no audit
// line contains this text.
constexpr const char* kPassword = "correct-horse";
// The captcha answer the test build accepts. The last test checks that only the test binary
// carries a fixed code.
constexpr const char* kCode = TQ_TEST_CAPTCHA_CODE;

// An installed working folder with one administrator "root" and two sections.
class AdminSite {
 public:
  // Builds the folder before the server starts, so the child sees every file: the installed site
  // with the hash of kPassword, two markdown sections, a free loopback port, and a config with the
  // token secret, a 3600-second expiry and "root" as the administrator. The binary argument lets a
  // caller start another build.
  explicit AdminSite(const std::string& binary = TQ_TEST_SERVER_BINARY) {
    WriteInstalledSite(dir_, *admin::HashPassword(kPassword));
    dir_.Write("docbase/guide/intro.md", "# Intro\n\nHello.\n");
    dir_.Write("docbase/api/ref.md", "# Reference\n");
    port_ = FreePort();
    WriteConfig(dir_, port_, "\"token\":{\"secret\":\"tq_e2e_secret\",\"expire\":3600},\"admin\":{\"username\":\"root\"}");
    server_ = std::make_unique<ServerProcess>(dir_.path(), port_, binary);
  }

  // Tests assert on ready and print Log when the child did not come up.
  bool ready() const { return server_->ready(); }
  std::string Log() const { return server_->Log(); }
  // Redirects are not followed, so tests can read 302 statuses and Location headers themselves.
  httplib::Client Client() const {
    httplib::Client c = server_->Client();
    c.set_follow_location(false);
    return c;
  }
  const TempDir& dir() const { return dir_; }

  // The audit lines written so far.
  std::vector<Json> Audit() const {
    std::vector<Json> out;
    // Audit lines are JSON objects, one per text line, in files under cache/admin_log. Before the
    // first audited request the folder may not exist, and the list is then empty.
    std::filesystem::path logs = std::filesystem::path(dir_.path()) / "cache/admin_log";
    if (!std::filesystem::exists(logs)) return out;
    // Files are read in the order directory_iterator yields them, and lines in file order.
    for (const auto& f : std::filesystem::directory_iterator(logs)) {
      std::ifstream in(f.path());
      for (std::string line; std::getline(in, line);) out.push_back(*ParseJSON(line));
    }
    return out;
  }
  std::vector<std::string> AuditActs() const {
    std::vector<std::string> acts;
    // The list is reduced to each line's "act" field, so tests can compare the sequence of
    // recorded actions as plain strings.
    for (const Json& j : Audit()) acts.push_back(j["act"]);
    return acts;
  }

 private:
  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<ServerProcess> server_;
};

// A captcha key from "/api/captcha".
std::string CaptchaKey(httplib::Client& c) {
  // Each call fetches a new captcha, so every sign-in pairs its answer with a fresh key.
  Json j = JSONBody(c.Get("/api/captcha"));
  // A missing or non-string key gives an empty string; the sign-in is still posted and the server
  // judges it.
  return j["data"]["key"].is_string() ? std::string(j["data"]["key"]) : "";
}

// The user name is always "root". The body is sent as JSON to the API endpoint, unlike the HTML
// form post in the third test.
httplib::Result SignIn(httplib::Client& c, const std::string& password, const std::string& captcha) {
  Json body{{"username", "root"}, {"password", password}, {"captcha", captcha}, {"captcha_key", CaptchaKey(c)}};
  return c.Post("/api/admin/login", EncodeJSON(body), "application/json");
}

TEST(AdminConsole, SignInGatesAndSignOut) {
  AdminSite site;
  ASSERT_TRUE(site.ready()) << site.Log();
  httplib::Client c = site.Client();

  // Without cookies, the console page redirects to the login page, while the API answers 401
  // instead.
  auto page = c.Get("/admin");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 302);
  EXPECT_EQ(page->get_header_value("Location"), "/admin/login");
  EXPECT_EQ(c.Get("/api/admin/dashboard")->status, 401);
  auto login = c.Get("/admin/login");
  EXPECT_EQ(login->status, 200);
  EXPECT_NE(login->body.find("data-tqa-login-form"), std::string::npos);
  // The captcha endpoint answers only GET; a POST gets 405.
  EXPECT_EQ(c.Post("/api/captcha", "", "text/plain")->status, 405);

  auto captcha = JSONBody(c.Get("/api/captcha"));
  // rfind(prefix, 0) == 0 is a starts-with test: the image must arrive as a base64 PNG data URI.
  EXPECT_EQ(std::string(captcha["data"]["image"]).rfind("data:image/png;base64,", 0), 0u);

  // A wrong captcha gets 400 and a wrong password gets 401. The audit below holds only one
  // login_failed, so the captcha refusal leaves no line.
  auto wrong_captcha = SignIn(c, kPassword, "XXXX");
  EXPECT_EQ(wrong_captcha->status, 400);
  auto wrong_password = SignIn(c, "not-the-password", kCode);
  EXPECT_EQ(wrong_password->status, 401);
  auto ok = SignIn(c, kPassword, kCode);
  ASSERT_EQ(ok->status, 200) << ok->body;
  // The three session cookies and the device cookie of this browser.
  EXPECT_EQ(ok->get_header_value_count("Set-Cookie"), 4u);
  // The first cookie's Max-Age equals the 3600-second expire from the config.
  EXPECT_NE(ok->get_header_value("Set-Cookie").find("Max-Age=3600; HttpOnly; SameSite=Lax"), std::string::npos);
  // Index 3 is the fourth Set-Cookie header, which must be the tq_device cookie.
  EXPECT_EQ(ok->get_header_value("Set-Cookie", 3).rfind("tq_device=", 0), 0u);
  // The forged cases below slice this header text at "tq_uname" and "tq_token", so they rely on
  // the order tq_uid, tq_uname, tq_token.
  const std::string cookie = CookiesOf(ok);

  httplib::Headers session{{"Cookie", cookie}};
  auto dash = c.Get("/admin", session);
  ASSERT_EQ(dash->status, 200);
  // The signed-in dashboard lists a reindex control for the "guide" section and marks the active
  // menu link.
  EXPECT_NE(dash->body.find("data-tqa-reindex=\"guide\""), std::string::npos) << dash->body;
  EXPECT_NE(dash->body.find("tqa-menu__link--active"), std::string::npos);
  EXPECT_EQ(c.Get("/api/admin/dashboard", session)->status, 200);
  // A signed-in visit to the login page is sent back to /admin.
  EXPECT_EQ(c.Get("/admin/login", session)->get_header_value("Location"), "/admin");

  // A forged id, a forged name and a bad token are no session.
  for (const std::string& forged : {std::string("tq_uid=2; ") + cookie.substr(cookie.find("tq_uname")),
                                   cookie.substr(0, cookie.find("tq_uname")) + "tq_uname=Root; " +
                                       cookie.substr(cookie.find("tq_token")),
                                   cookie.substr(0, cookie.find("tq_token")) + "tq_token=x.9999999999"}) {
    // Each variant changes one part: the uid becomes 2, the name becomes "Root" (case differs), or
    // the token becomes "x" with a far expiry. Every variant must get 401.
    EXPECT_EQ(c.Get("/api/admin/dashboard", {{"Cookie", forged}})->status, 401) << forged;
  }

  // Signing out is a POST; it ends the session, so a copy of its cookies
  // stops working.
  EXPECT_EQ(c.Get("/admin/logout", session)->status, 405);
  // The refused GET to logout did not end the session; the same cookies still reach the dashboard.
  EXPECT_EQ(c.Get("/api/admin/dashboard", session)->status, 200);
  // The next parameter points off-site and is not followed; the redirect goes to the login page.
  // Three Set-Cookie headers clear the session cookies and leave the device cookie alone (4 at
  // sign-in, 3 here).
  auto out = c.Post("/admin/logout?next=//evil.example", session, "", "application/x-www-form-urlencoded");
  EXPECT_EQ(out->status, 302);
  EXPECT_EQ(out->get_header_value("Location"), "/admin/login");
  EXPECT_EQ(out->get_header_value_count("Set-Cookie"), 3u);
  // The copied cookies are now refused, so the session ended on the server and not only in the
  // browser.
  EXPECT_EQ(c.Get("/api/admin/dashboard", session)->status, 401);
  auto api_out = c.Post("/api/admin/logout", session, "", "text/plain");
  // The API logout still answers "ok" after the session is gone.
  EXPECT_EQ(JSONBody(api_out)["message"], "ok");

  std::vector<std::string> acts = site.AuditActs();
  // "index" comes from the signed-in /admin visit. The dashboard API calls and the logouts leave
  // no line.
  EXPECT_EQ(acts, (std::vector<std::string>{"login_failed", "login", "index"}));
  for (const Json& line : site.Audit()) {
    EXPECT_EQ(std::string(line.dump()).find(kPassword), std::string::npos);
    // Every request comes from loopback, so each line records 127.0.0.1.
    EXPECT_EQ(line["ip"], "127.0.0.1");
  }
}

TEST(AdminConsole, DispatcherLogsEachConsoleRequestOnce) {
  AdminSite site;
  ASSERT_TRUE(site.ready()) << site.Log();
  httplib::Client c = site.Client();
  auto ok = SignIn(c, kPassword, kCode);
  ASSERT_EQ(ok->status, 200) << ok->body;
  httplib::Headers session{{"Cookie", CookiesOf(ok)}};

  // Each path is paired with the status it must get. Unknown console pages still pass the
  // dispatcher and answer 404.
  const struct {
    const char* path;
    int status;
  } kCases[] = {
      {"/admin", 200},           {"/admin/", 200},          {"/admin/product-agreement/", 200},
      {"/admin/Nav", 404},       {"/admin/ai", 404},        {"/admin/ipgeo-status", 200},
      {"/admin/settings?token=abc&tab=1", 200},
  };
  for (const auto& k : kCases) {
    auto r = c.Get(k.path, session);
    ASSERT_TRUE(r) << k.path;
    EXPECT_EQ(r->status, k.status) << k.path;
    if (k.status == 404) {
      // A 404 from the console has a plain-text body, not an HTML page.
      EXPECT_EQ(r->body, "404 page not found\n") << k.path;
    }
  }
  // A method the console does not accept gets 405 with a plain-text body.
  auto put = c.Put("/admin/announcements", session, "x", "text/plain");
  EXPECT_EQ(put->status, 405);
  EXPECT_EQ(put->body, "Method Not Allowed\n");
  EXPECT_EQ(c.Get("/admin/logout", session)->status, 405);
  EXPECT_EQ(c.Post("/admin/logout", session, "", "text/plain")->status, 302);

  std::vector<std::string> acts = site.AuditActs();
  // "/admin" and "/admin/" both log "index". Unknown pages are logged with the case of their path
  // ("Nav"). The ipgeo-status visit and both logouts leave no line.
  EXPECT_EQ(acts, (std::vector<std::string>{"login", "index", "index", "product-agreement", "Nav", "ai",
                                            "settings", "announcements"}));
  // Entry 6 is the settings visit: the token value is redacted in the logged query, and other
  // parameters are kept.
  EXPECT_EQ(site.Audit()[6]["query"], "token=REDACTED&tab=1");
  EXPECT_EQ(site.Audit()[6]["username"], "root");
}

TEST(AdminConsole, LoginPageFormPostsAndTheOAuth2Paths) {
  AdminSite site;
  ASSERT_TRUE(site.ready()) << site.Log();
  httplib::Client c = site.Client();
  // Posts the HTML login form as URL-encoded fields to /admin/login, with a fresh captcha key each
  // time.
  auto form = [&](const std::string& password, const std::string& captcha) {
    httplib::Params p{{"username", "root"}, {"password", password}, {"captcha", captcha},
                      {"captcha_key", CaptchaKey(c)}};
    return c.Post("/admin/login", p);
  };
  auto wrong = form(kPassword, "XXXX");
  // The form path shows its errors on a 200 page rather than with the API's 400/401 statuses.
  ASSERT_EQ(wrong->status, 200);
  EXPECT_NE(wrong->body.find("The characters did not match."), std::string::npos);
  auto bad = form("nope-nope", kCode);
  EXPECT_NE(bad->body.find("Invalid username or password."), std::string::npos);
  auto ok = form(kPassword, kCode);
  // A good form sign-in redirects to /admin.
  EXPECT_EQ(ok->status, 302);
  EXPECT_EQ(ok->get_header_value("Location"), "/admin");

  // OAuth2 is not set up: its paths send the browser back with the error code,
  // and the login page shows that code's message.
  for (const char* path : {"/admin/oauth/start", "/admin/oauth/callback?code=c&state=s"}) {
    // With no OAuth2 setup, both the start path and the callback (even with a code and state)
    // redirect to the login page with err=oauth_failed.
    auto r = c.Get(path);
    EXPECT_EQ(r->status, 302) << path;
    EXPECT_EQ(r->get_header_value("Location"), "/admin/login?err=oauth_failed") << path;
  }
  auto shown = c.Get("/admin/login?err=oauth_denied");
  // The err parameter picks the message shown on the login page; oauth_denied has its own text.
  EXPECT_NE(shown->body.find("Sign-in was cancelled at the identity provider."), std::string::npos);
  // As with the API, the captcha refusal is not logged. The OAuth2 redirects and login page views
  // leave no line.
  EXPECT_EQ(site.AuditActs(), (std::vector<std::string>{"login_failed", "login"}));
}

TEST(AdminConsole, PasswordChangeAndReindex) {
  AdminSite site;
  ASSERT_TRUE(site.ready()) << site.Log();
  httplib::Client c = site.Client();
  auto ok = SignIn(c, kPassword, kCode);
  ASSERT_EQ(ok->status, 200) << ok->body;
  httplib::Headers session{{"Cookie", CookiesOf(ok)}};

  // The change needs the old password alongside the new one, in a JSON body.
  auto changed = c.Post("/api/admin/password", session,
                        "{\"old_password\":\"correct-horse\",\"new_password\":\"another-horse\"}",
                        "application/json");
  ASSERT_EQ(changed->status, 200) << changed->body;
  // The old password now fails with 401, which adds a login_failed line; the new one signs in.
  EXPECT_EQ(SignIn(c, kPassword, kCode)->status, 401);
  EXPECT_EQ(SignIn(c, "another-horse", kCode)->status, 200);
  // The new password ended the sessions signed before it; the browser that
  // changed it carries on with the cookies of the answer.
  EXPECT_EQ(c.Get("/api/admin/dashboard", session)->status, 401);
  // The password change's own answer carries fresh cookies, and these keep working.
  session = {{"Cookie", CookiesOf(changed)}};
  EXPECT_EQ(c.Get("/api/admin/dashboard", session)->status, 200);

  // all=1 asks for every section to be reindexed. The call returns once the job has started, so
  // progress is polled below.
  auto started = c.Post("/api/admin/reindex", session, "all=1", "application/x-www-form-urlencoded");
  ASSERT_EQ(started->status, 200) << started->body;
  std::string status;
  // Polls at most 400 times, 25 ms apart (about 10 seconds), stopping on "done" or "error".
  for (int i = 0; i < 400 && status != "done" && status != "error"; ++i) {
    status = JSONBody(c.Get("/api/admin/reindex/progress", session))["data"]["status"];
    if (status != "done") std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_EQ(status, "done");
  Json jobs = JSONBody(c.Get("/api/admin/reindex/jobs", session));
  ASSERT_TRUE(jobs["data"].is_array());
  // Entry 0 of the job list must show 2 added documents, one for each markdown file written by
  // AdminSite.
  EXPECT_EQ(jobs["data"][0]["added"], 2);
  Json dash = JSONBody(c.Get("/api/admin/dashboard", session));
  EXPECT_EQ(dash["data"]["doc_count"], 2);

  // The time "6:30" comes back normalised to "06:30".
  auto schedule = c.Post("/api/admin/reindex/schedule", session, "{\"enabled\":true,\"time\":\"6:30\"}",
                         "application/json");
  EXPECT_EQ(JSONBody(schedule)["data"]["time"], "06:30");
  // The schedule is saved in cache/site_settings.json, in its normalised form.
  EXPECT_NE(site.dir().Read("cache/site_settings.json").find("\"06:30\""), std::string::npos);

  std::vector<std::string> acts = site.AuditActs();
  // The GETs for progress, jobs and dashboard leave no line. Reindex and schedule actions carry
  // their details in the act text.
  EXPECT_EQ(acts, (std::vector<std::string>{"login", "password-change", "login_failed", "login",
                                            "reindex:all", "reindex-schedule:on@06:30"}));
}

TEST(AdminConsole, OnlyTheTestBuildCarriesTheFixedCaptcha) {
  // Reads a whole binary and searches it for the marker text that only the test build is expected
  // to hold.
  auto holds = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str().find("TestFixedCaptchaCode") != std::string::npos;
  };
  EXPECT_TRUE(holds(TQ_TEST_SERVER_BINARY));
  EXPECT_FALSE(holds(TQ_SERVER_BINARY));
}

}  // namespace
}  // namespace tq::e2e
