// The server attacked from outside: script literals of the install page, the
// captcha store under a flood, the sign-in brake, cross-site requests to the
// console and the install APIs, hostile Host headers in absolute URLs,
// oversized searches and the temporary files of interrupted saves. Raw
// requests go over a socket where a client library would rewrite them.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "admin/password.h"
#include "core/database.h"
#include "core/json.h"
#include "core/schema.h"
#include "harness.h"

namespace tq::e2e {
namespace {

// Starts the server against throwaway site folders and checks from outside what it refuses. Site
// writes an installed folder with one document but starts the test build only on Start(), so a
// test can first add files or stale temporary files. SignIn fetches a captcha and posts a sign-in
// with the code the test build accepts. The tests cover the install page, the captcha store, the
// sign-in brake, Origin and Referer checks, Host handling, search limits, file trees and start-up
// cleanup. They use RawRequest wherever a header or URL must reach the server exactly as written.
constexpr const char* kPassword = "correct-horse";
constexpr const char* kCode = TQ_TEST_CAPTCHA_CODE;

// An installed working folder with the administrator "root", one section,
// and `extra` config sections; served by the test build.
class Site {
 public:
  // When extra has its own "admin" section, the default one is left out, so the config never holds
  // two admin keys. extra is appended after the token and document sections.
  explicit Site(const std::string& extra = "") {
    WriteInstalledSite(dir_, *admin::HashPassword(kPassword));
    dir_.Write("docbase/guide/intro.md", "# Intro\n\nHello.\n");
    port_ = FreePort();
    std::string sections = "\"token\":{\"secret\":\"tq_e2e_secret\",\"expire\":3600},"
                           "\"document\":{\"root\":\"docbase\"}";
    if (extra.find("\"admin\"") == std::string::npos) sections += ",\"admin\":{\"username\":\"root\"}";
    if (!extra.empty()) sections += "," + extra;
    WriteConfig(dir_, port_, sections);
  }

  void Start() { server_ = std::make_unique<ServerProcess>(dir_.path(), port_, TQ_TEST_SERVER_BINARY); }
  // False until Start() has run, and Log() is empty until then.
  bool ready() const { return server_ && server_->ready(); }
  std::string Log() const { return server_ ? server_->Log() : ""; }
  int port() const { return port_; }
  const TempDir& dir() const { return dir_; }
  httplib::Client Client() const {
    httplib::Client c = server_->Client();
    c.set_follow_location(false);
    return c;
  }

 private:
  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<ServerProcess> server_;
};

// A sign-in through the JSON API with a fresh captcha; `headers` go with
// both requests (a forwarded address, the device cookie).
httplib::Result SignIn(httplib::Client& c, const std::string& password,
                       const httplib::Headers& headers = {}) {
  // The headers go with the captcha request too, so the captcha and the sign-in come from the same
  // client.
  Json key = JSONBody(c.Get("/api/captcha", headers));
  Json body{{"username", "root"}, {"password", password}, {"captcha", kCode},
            {"captcha_key", key["data"]["key"]}};
  return c.Post("/api/admin/login", headers, EncodeJSON(body), "application/json");
}

// ---- Script contexts ----

TEST(Security, InstallLanguageCannotCloseTheScriptElement) {
  // Copies only the install, language and template folders the wizard page draws on.
  TempDir dir;
  int port = FreePort();
  for (const char* f : {"install", "language", "template"}) {
    std::filesystem::copy(std::string(TQ_SOURCE_DIR) + "/" + f, dir.path() + "/" + f,
                          std::filesystem::copy_options::recursive);
  }
  WriteConfig(dir, port);
  ServerProcess server(dir.path(), port);
  ASSERT_TRUE(server.ready()) << server.Log();
  // A raw request keeps the percent-encoded lang exactly as written. The value closes the script
  // element, opens a new one, and ends with the bytes of U+2028 before an x.
  const std::string answer = RawRequest(
      port, "GET /install?lang=%3C/script%3E%3Cscript%3Ealert(document.domain)%3C/script%3E%E2%80%A8x HTTP/1.1\r\n"
            "Host: 127.0.0.1\r\nConnection: close\r\n\r\n");
  ASSERT_EQ(RawStatus(answer), 200) << answer.substr(0, 300);
  EXPECT_EQ(answer.find("<script>alert"), std::string::npos);
  EXPECT_EQ(answer.find("</script><script>"), std::string::npos);
  EXPECT_NE(answer.find("var LANG = \"\\u003c/script\\u003e\\u003cscript\\u003ealert(document.domain)"
                        "\\u003c/script\\u003e\\u2028x\";"),
            std::string::npos)
      << answer.substr(answer.find("var LANG"), 200);
}

// ---- Captcha store ----

TEST(Security, OneClientEvictsOnlyItsOwnCaptchas) {
  // With forwarded headers trusted, each X-Forwarded-For value counts as its own client.
  Site site("\"app\":{\"trust_forwarded_host\":true}");
  site.Start();
  ASSERT_TRUE(site.ready()) << site.Log();
  httplib::Client c = site.Client();
  const httplib::Headers admin_client{{"X-Forwarded-For", "192.0.2.10"}};
  const httplib::Headers flooder{{"X-Forwarded-For", "198.51.100.7"}};
  Json admin_key = JSONBody(c.Get("/api/captcha", admin_client));
  Json first_flood_key = JSONBody(c.Get("/api/captcha", flooder));
  // 61 captchas from the flooder in all, counting its first, are enough to push that first one
  // out.
  for (int i = 0; i < 60; ++i) ASSERT_EQ(c.Get("/api/captcha", flooder)->status, 200);

  auto login = [&](const Json& key, const httplib::Headers& h) {
    Json body{{"username", "root"}, {"password", kPassword}, {"captcha", kCode},
              {"captcha_key", key["data"]["key"]}};
    return c.Post("/api/admin/login", h, EncodeJSON(body), "application/json");
  };
  // The flooder's oldest challenge made room for its newer ones; the
  // administrator's, older still, is untouched.
  auto flooded = login(first_flood_key, flooder);
  // A key that was pushed out is reported as expired, with 400.
  EXPECT_EQ(flooded->status, 400);
  EXPECT_EQ(JSONBody(flooded)["message"], "The captcha has expired. Type the characters of the new image.") << flooded->body;
  auto ok = login(admin_key, admin_client);
  EXPECT_EQ(ok->status, 200) << ok->body;
}

// ---- Sign-in brake ----

TEST(Security, AGuesserBehindTheSameAddressDoesNotLockOutAKnownBrowser) {
  Site site;  // no forwarded headers: every client is 127.0.0.1, as behind a proxy
  site.Start();
  ASSERT_TRUE(site.ready()) << site.Log();
  httplib::Client c = site.Client();
  auto owner = SignIn(c, kPassword);
  ASSERT_EQ(owner->status, 200) << owner->body;
  // Everything from tq_device= to the end of the cookie string, reused later as the owner's
  // browser.
  const std::string device = CookiesOf(owner).substr(CookiesOf(owner).find("tq_device="));

  // Ten wrong passwords from the shared address are each refused with 401. After them even the
  // right password gets 429 with a Retry-After header.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(SignIn(c, "guess-" + std::to_string(i))->status, 401) << i;
  auto braked = SignIn(c, kPassword);
  EXPECT_EQ(braked->status, 429);
  EXPECT_FALSE(braked->get_header_value("Retry-After").empty());
  // The owner's browser carries its device cookie and gets in.
  auto again = SignIn(c, kPassword, {{"Cookie", device}});
  EXPECT_EQ(again->status, 200) << again->body;
  // A forged device cookie is no device.
  auto forged = SignIn(c, kPassword, {{"Cookie", "tq_device=" + std::string(32, 'a') + ".9999999999.00"}});
  // The forged cookie gets the same 429 as a browser with no device cookie.
  EXPECT_EQ(forged->status, 429);
}

TEST(Security, RotatingForwardedAddressesAreBrakedByTheUserName) {
  Site site("\"app\":{\"trust_forwarded_host\":true}");
  site.Start();
  ASSERT_TRUE(site.ready()) << site.Log();
  httplib::Client c = site.Client();
  auto owner = SignIn(c, kPassword, {{"X-Forwarded-For", "192.0.2.10"}});
  ASSERT_EQ(owner->status, 200) << owner->body;
  const std::string device = CookiesOf(owner).substr(CookiesOf(owner).find("tq_device="));

  // Every guess comes from a new forged address, each far below its budget.
  for (int i = 0; i < 50; ++i) {
    // Fifty addresses with one guess each. The next guess, from a 51st new address, is braked by
    // the user name alone.
    const httplib::Headers from{{"X-Forwarded-For", "203.0.113." + std::to_string(i)}};
    ASSERT_EQ(SignIn(c, "guess-" + std::to_string(i), from)->status, 401) << i;
  }
  auto braked = SignIn(c, "guess-x", {{"X-Forwarded-For", "198.51.100.99"}});
  EXPECT_EQ(braked->status, 429) << braked->body;
  // The name's brake does not touch the owner's browser.
  auto again = SignIn(c, kPassword, {{"X-Forwarded-For", "198.51.100.100"}, {"Cookie", device}});
  // From yet another address, the device cookie still lets the owner in.
  EXPECT_EQ(again->status, 200) << again->body;
}

// ---- Cross-site requests ----

TEST(Security, StateChangingRequestsFromAnotherSiteAreRefused) {
  Site site;
  site.Start();
  ASSERT_TRUE(site.ready()) << site.Log();
  httplib::Client c = site.Client();
  auto owner = SignIn(c, kPassword);
  ASSERT_EQ(owner->status, 200) << owner->body;
  const std::string cookie = CookiesOf(owner);
  const std::string self = "http://127.0.0.1:" + std::to_string(site.port());

  // Each row states whether a reindex with that Origin or Referer must be refused. A different
  // port counts as another origin, and the opaque "null" origin is refused.
  const struct {
    const char* what;
    httplib::Headers from;
    bool refused;
  } kFrom[] = {
      {"other origin", {{"Origin", "http://evil.example"}}, true},
      {"other port", {{"Origin", "http://127.0.0.1:1"}}, true},
      {"opaque origin", {{"Origin", "null"}}, true},
      {"other referer", {{"Referer", "http://evil.example/page"}}, true},
      {"own origin", {{"Origin", self}}, false},
      {"own referer", {{"Referer", self + "/admin"}}, false},
      {"no header", {}, false},
  };
  for (const auto& k : kFrom) {
    httplib::Headers h = k.from;
    h.emplace("Cookie", cookie);
    auto reindex = c.Post("/api/admin/reindex", h, "all=1", "application/x-www-form-urlencoded");
    ASSERT_TRUE(reindex) << k.what;
    // A refused reindex gets 403 with a fixed JSON body. The same refusal covers sign-out, DELETE
    // and PUT routes, even though the session cookie is present.
    if (k.refused) {
      EXPECT_EQ(reindex->status, 403) << k.what;
      EXPECT_EQ(reindex->body,
                "{\"success\":false,\"error_code\":403,\"message\":\"cross-site request refused\"}\n");
      EXPECT_EQ(c.Post("/admin/logout", h, "", "text/plain")->status, 403) << k.what;
      EXPECT_EQ(c.Delete("/api/admin/directories", h)->status, 403) << k.what;
      EXPECT_EQ(c.Put("/admin/announcements", h, "x", "text/plain")->status, 403) << k.what;
    } else {
      // Accepted rows only have to avoid 403; the reindex status itself is not checked.
      EXPECT_NE(reindex->status, 403) << k.what << ": " << reindex->body;
    }
  }
  // Reading is not refused, and the session survived every refused sign-out.
  auto dash = c.Get("/api/admin/dashboard", {{"Cookie", cookie}, {"Origin", "http://evil.example"}});
  EXPECT_EQ(dash->status, 200) << dash->body << site.Log();
  // A sign-in posted from another site is refused before the captcha is read.
  Json key = JSONBody(c.Get("/api/captcha"));
  // The same captcha key is posted twice. The post from the foreign origin gets 403, and the later
  // post from this site's origin succeeds with that key, showing the first post did not use it up.
  Json login{{"username", "root"}, {"password", kPassword}, {"captcha", kCode}, {"captcha_key", key["data"]["key"]}};
  EXPECT_EQ(c.Post("/api/admin/login", {{"Origin", "http://evil.example"}}, EncodeJSON(login),
                   "application/json")->status,
            403);
  EXPECT_EQ(c.Post("/api/admin/login", {{"Origin", self}}, EncodeJSON(login), "application/json")->status, 200);
}

TEST(Security, BehindAProxyTheForwardedOrConfiguredHostIsThisSite) {
  Site site("\"app\":{\"trust_forwarded_host\":true},"
            "\"admin\":{\"username\":\"root\",\"site_url\":\"https://docs.example.org/\"}");
  site.Start();
  ASSERT_TRUE(site.ready()) << site.Log();
  httplib::Client c = site.Client();
  // An empty captcha fails any sign-in that gets past the origin check, so 400 means the origin
  // was accepted and 403 means it was refused.
  const std::string body = "{\"username\":\"root\",\"password\":\"x\",\"captcha\":\"\",\"captcha_key\":\"\"}";
  auto status = [&](const httplib::Headers& h) {
    return c.Post("/api/admin/login", h, body, "application/json")->status;
  };
  EXPECT_EQ(status({{"Origin", "https://docs.example.org"}}), 400);  // the captcha, not the origin
  // A forwarded host makes its own origin this site. An Origin matching neither that host nor
  // site_url is refused.
  EXPECT_EQ(status({{"Origin", "https://proxy.example"}, {"X-Forwarded-Host", "proxy.example"}}), 400);
  EXPECT_EQ(status({{"Origin", "https://evil.example"}, {"X-Forwarded-Host", "proxy.example"}}), 403);
}

TEST(Security, InstallAPIsRefuseAnotherSite) {
  TempDir dir;
  int port = FreePort();
  WriteConfig(dir, port);
  ServerProcess server(dir.path(), port);
  ASSERT_TRUE(server.ready()) << server.Log();
  auto c = server.Client();
  // A body that would install if it were accepted; the lock check after the loop shows it was not.
  const char* kBody = R"({"admin_username":"root","admin_password":"Correct-Horse-9"})";
  for (const char* path : {"/api/install", "/api/install/check-config", "/api/install/import-database"}) {
    auto r = c.Post(path, {{"Origin", "http://evil.example"}}, kBody, "application/json");
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 403) << path;
  }
  EXPECT_FALSE(dir.Exists("cache/install.lock"));
  // The read-only check still answers despite the foreign Origin.
  EXPECT_EQ(c.Get("/api/install/check", {{"Origin", "http://evil.example"}})->status, 200);
}

// ---- Host headers ----

TEST(Security, HostHeadersThatAreNotHostsNeverReachAbsoluteURLs) {
  Site site;
  site.Start();
  ASSERT_TRUE(site.ready()) << site.Log();
  // Each Host carries something that no valid host has: a path, an encoded line break, a space,
  // user info, or a port out of range.
  const char* kHosts[] = {"evil.example/x?", "evil.example%0d%0aSet-Cookie:%20x=1", "a b.example",
                          "user@evil.example", "evil.example:99999"};
  for (const char* host : kHosts) {
    // Each answer is searched for any trace of the hostile host.
    for (const char* path : {"/robots.txt", "/sitemap.xml", "/guide/intro.md", "/llms.txt"}) {
      const std::string answer = RawRequest(
          site.port(), std::string("GET ") + path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
      EXPECT_EQ(answer.find("evil.example"), std::string::npos) << host << " " << path << "\n" << answer;
      EXPECT_EQ(answer.find("b.example"), std::string::npos) << host << " " << path;
    }
  }
  const std::string robots =
      RawRequest(site.port(), "GET /robots.txt HTTP/1.1\r\nHost: evil.example/x\r\nConnection: close\r\n\r\n");
  // An invalid Host falls back to localhost in the Sitemap line, while a valid host with a port is
  // kept as given.
  EXPECT_NE(robots.find("Sitemap: http://localhost/sitemap.xml\n"), std::string::npos) << robots;
  const std::string plain =
      RawRequest(site.port(), "GET /robots.txt HTTP/1.1\r\nHost: docs.local:7766\r\nConnection: close\r\n\r\n");
  EXPECT_NE(plain.find("Sitemap: http://docs.local:7766/sitemap.xml\n"), std::string::npos) << plain;
}

// ---- Search bounds ----

TEST(Security, OversizedSearchesAreRefusedWithA400) {
  Site site;
  site.Start();
  ASSERT_TRUE(site.ready()) << site.Log();
  httplib::Client c = site.Client();
  std::string words;
  // Words of 6 to 8 characters; the query passes 256 characters by its 38th word.
  for (int i = 0; i < 500; ++i) words += "word" + std::to_string(i) + "+";
  auto api = c.Get("/api/search?q=" + words);
  ASSERT_TRUE(api);
  EXPECT_EQ(api->status, 400);
  EXPECT_EQ(api->body, "{\"success\":false,\"error_code\":400,\"message\":\"search query too long (at most 256 characters)\"}\n");
  std::string many;
  // 33 short terms decode to "w0 " through "w32 ", 10*3 + 23*4 = 122 characters. They stay under
  // the length limit, so only the 32-term limit can refuse them.
  for (int i = 0; i < 33; ++i) many += "w" + std::to_string(i) + "%20";
  auto terms = c.Get("/api/search?q=" + many);
  EXPECT_EQ(terms->status, 400);
  EXPECT_EQ(JSONBody(terms)["message"], "too many search terms (at most 32)");
  // The HTML search page refuses the same query with 400 and gives the message in the cookie's
  // language.
  auto page = c.Get("/search?q=" + words, {{"Cookie", "lang=en"}});
  EXPECT_EQ(page->status, 400);
  EXPECT_NE(page->body.find("This search is too long. Use at most 256 characters."), std::string::npos);
  // A short query still succeeds.
  EXPECT_EQ(c.Get("/api/search?q=hello")->status, 200);
}

// ---- File trees ----

TEST(Security, FileTreesServeOnlyFilesWhoseRealPathStaysInside) {
  TempDir dir;
  int port = FreePort();
  // The token secret is a marker that no answer below may contain.
  WriteConfig(dir, port, "\"token\":{\"secret\":\"the-token-secret\"}");
  namespace fs = std::filesystem;
  dir.Write("static/real/ok.css", "body{color:#123}\n");
  dir.Write("cache/logo/logo.png", "\x89PNG....");
  dir.Write("template/default/home.html", "<h1>home</h1>");
  dir.Write("language/en/common.json", "{}");
  dir.Write("language/en/en.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>");
  // Symlinks out of each served tree, to config.json or to /, plus one alias that stays inside
  // static.
  fs::create_symlink("../config.json", dir.path() + "/static/leak.css");
  fs::create_symlink("real/ok.css", dir.path() + "/static/alias.css");
  fs::create_symlink("../../config.json", dir.path() + "/cache/logo/leak.png");
  fs::create_symlink("/", dir.path() + "/template/x");
  fs::create_symlink("../../config.json", dir.path() + "/language/en/leak.svg");
  ServerProcess server(dir.path(), port);
  ASSERT_TRUE(server.ready()) << server.Log();
  auto c = server.Client();
  c.set_follow_location(false);
  // A 300-character segment, longer than a file name can be; paths containing it must get 404.
  const std::string kLong(300, 'a');
  const struct {
    std::string path;
    int status;
  } kCases[] = {
      {"/static/leak.css", 404},          {"/static/alias.css", 200},
      {"/static/real/ok.css", 200},       {"/cache/logo/leak.png", 404},
      {"/cache/logo/logo.png", 200},      {"/template/x/", 404},
      {"/template/x/etc/hostname", 404},  {"/template/default/home.html", 200},
      {"/language/en/leak.svg", 404},     {"/language/en/en.svg", 200},
      {"/static/" + kLong + ".css", 404}, {"/static/real/" + kLong + "/x.css", 404},
      {"/cache/logo/" + kLong + ".png", 404}, {"/template/" + kLong, 404},
      {"/template/default/" + kLong + "/home.html", 404}, {"/language/en/" + kLong + ".svg", 404},
  };
  // Each path is checked for its status, and for never showing the secret or the word hostname.
  for (const auto& k : kCases) {
    auto r = c.Get(k.path);
    ASSERT_TRUE(r) << k.path;
    EXPECT_EQ(r->status, k.status) << k.path.substr(0, 60) << ": " << r->body.substr(0, 80);
    EXPECT_EQ(r->body.find("the-token-secret"), std::string::npos) << k.path;
    EXPECT_EQ(r->body.find("hostname"), std::string::npos) << k.path;
  }
  // HTML and SVG answers are sandboxed; other files keep the site's policy.
  EXPECT_EQ(c.Get("/template/default/home.html")->get_header_value("Content-Security-Policy").rfind("sandbox", 0), 0u);
  EXPECT_EQ(c.Get("/language/en/en.svg")->get_header_value("Content-Security-Policy").rfind("sandbox", 0), 0u);
  EXPECT_EQ(c.Get("/static/real/ok.css")->get_header_value("Content-Security-Policy").rfind("default-src 'self'", 0), 0u);
}

TEST(Security, ActiveFilesOfTheDocumentRootAreSandboxed) {
  Site site;
  // An SVG carrying a script inside the document root.
  site.dir().Write("docbase/guide/diagram.svg",
                   "<svg xmlns=\"http://www.w3.org/2000/svg\"><script>alert(1)</script></svg>");
  site.dir().Write("docbase/guide/photo.png", "\x89PNG....");
  site.Start();
  ASSERT_TRUE(site.ready()) << site.Log();
  httplib::Client c = site.Client();
  auto svg = c.Get("/guide/diagram.svg");
  ASSERT_EQ(svg->status, 200);
  EXPECT_EQ(svg->get_header_value("Content-Type").rfind("image/svg+xml", 0), 0u);
  const std::string policy = svg->get_header_value("Content-Security-Policy");
  // The policy must begin with sandbox and default-src 'none', name no script-src, and be the only
  // Content-Security-Policy header.
  EXPECT_EQ(policy.rfind("sandbox; default-src 'none'", 0), 0u) << policy;
  EXPECT_EQ(policy.find("script-src"), std::string::npos) << policy;
  EXPECT_EQ(svg->get_header_value_count("Content-Security-Policy"), 1u);
  auto png = c.Get("/guide/photo.png");
  // A PNG keeps a policy without sandbox.
  EXPECT_EQ(png->get_header_value("Content-Security-Policy").find("sandbox"), std::string::npos);
  // A segment longer than a file name can be is not found, never a failure.
  const std::string kLong(300, 'b');
  // The long segment as a file name, as a top-level path, and as a folder before an SVG.
  for (const std::string& path : {"/guide/" + kLong + ".png", "/guide/" + kLong + ".md", "/" + kLong,
                                  "/guide/" + kLong + "/x.svg"}) {
    auto r = c.Get(path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404) << path.substr(0, 40);
  }
}

// ---- Interrupted saves ----

TEST(Security, StartUpRemovesTheTemporaryFilesOfInterruptedSaves) {
  Site site;
  // The pid of a process that has ended.
  pid_t gone = fork();
  // The child exits at once, and waitpid reaps it, so its pid names no running process.
  if (gone == 0) _exit(0);
  waitpid(gone, nullptr, 0);
  const std::string dead = std::to_string(gone);
  // This test process is alive, so a file named with its pid counts as a save still under way.
  const std::string alive = std::to_string(getpid());
  site.dir().Write("config.json.tmp-" + dead + "-4242", "{\"token\":{\"secret\":\"half");
  site.dir().Write("cache/site_settings.json.tmp-" + dead + "-1", "{");
  site.dir().Write("cache/site_pages/about.json.tmp-" + dead + "-77", "{");
  site.dir().Write("cache/im_notify.json.tmp-" + alive + "-5", "{");   // a save under way elsewhere
  site.dir().Write("cache/notes.tmp-draft", "kept");                   // not a save's name
  site.dir().Write("docbase/guide/page.md.tmp-" + dead + "-3", "kept"); // not a settings folder
  site.Start();
  ASSERT_TRUE(site.ready()) << site.Log();
  // Start-up removed the dead process's files and kept the live process's file, the draft without
  // a pid, and the file in the document root.
  EXPECT_FALSE(site.dir().Exists("config.json.tmp-" + dead + "-4242"));
  EXPECT_FALSE(site.dir().Exists("cache/site_settings.json.tmp-" + dead + "-1"));
  EXPECT_FALSE(site.dir().Exists("cache/site_pages/about.json.tmp-" + dead + "-77"));
  EXPECT_TRUE(site.dir().Exists("cache/im_notify.json.tmp-" + alive + "-5"));
  EXPECT_TRUE(site.dir().Exists("cache/notes.tmp-draft"));
  EXPECT_TRUE(site.dir().Exists("docbase/guide/page.md.tmp-" + dead + "-3"));
  // Each removal is logged with its path relative to the site folder.
  EXPECT_NE(site.Log().find("removed the temporary file of an interrupted save: ./config.json.tmp-" + dead),
            std::string::npos)
      << site.Log();
}

}  // namespace
}  // namespace tq::e2e
