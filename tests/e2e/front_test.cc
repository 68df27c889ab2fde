// The real binary in a fresh working folder: install mode, the HTTP front's
// refusals and redirects, security headers, static files and the listener.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "harness.h"

namespace tq::e2e {
namespace {

// No lock file and no database are written, so the server starts in install mode. The files are
// placed before the process starts, to probe refusals and static serving. Readiness is not
// asserted here; the first test checks it.
class InstallModeServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    port_ = FreePort();
    WriteConfig(*dir_, port_);
    dir_->Write("static/css/site.css", "body{color:#123}\n");
    dir_->Write("static/app.js.bak", "x");
    // The body is only a few bytes; the later image/png answer comes from the file name.
    dir_->Write("cache/logo/logo.png", "\x89PNG....");
    dir_->Write("cache/logo/notes.txt", "secret");
    dir_->Write("cache/site_settings.json", "{}");
    dir_->Write("data/x.db", "db");
    dir_->Write("template/default/home.html", "<h1>home</h1>");
    server_ = new ServerProcess(dir_->path(), port_);
  }
  static void TearDownTestSuite() {
    delete server_;
    delete dir_;
  }

  static TempDir* dir_;
  static int port_;
  static ServerProcess* server_;
};

TempDir* InstallModeServer::dir_ = nullptr;
int InstallModeServer::port_ = 0;
ServerProcess* InstallModeServer::server_ = nullptr;

// This is where the suite's server is first required to be listening.
TEST_F(InstallModeServer, LogsNotInstalledAndListens) {
  ASSERT_TRUE(server_->ready()) << server_->Log();
  std::string log = server_->Log();
  EXPECT_NE(log.find("not installed — open /install (Free)"), std::string::npos) << log;
  EXPECT_NE(log.find("(Free) listening on http://127.0.0.1:" + std::to_string(port_)),
            std::string::npos)
      << log;
  // The log line records the brand, locale and product the process resolved at start-up.
  EXPECT_NE(log.find("brand=Dovrentix Team locale=en product=tolvanic"), std::string::npos) << log;
}

TEST_F(InstallModeServer, PagesRedirectToInstallAndAPIsAnswer503) {
  auto c = server_->Client();
  c.set_follow_location(false);
  // The bare /api and /admin paths count as pages and are redirected; only paths below /api/ get
  // the JSON 503.
  for (const char* page : {"/", "/guide/intro.md", "/api", "/admin"}) {
    auto r = c.Get(page);
    ASSERT_TRUE(r) << page;
    EXPECT_EQ(r->status, 302) << page;
    EXPECT_EQ(r->get_header_value("Location"), "/install") << page;
  }
  for (const char* api : {"/api/search", "/api/install/other", "/api/admin/login"}) {
    auto r = c.Get(api);
    ASSERT_TRUE(r) << api;
    EXPECT_EQ(r->status, 503) << api;
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(r->body, "{\"success\":false,\"error_code\":503,\"message\":\"system not installed\"}\n")
        << api;
  }
  // The crawler files are routed before the install test.
  for (const char* path : {"/robots.txt", "/sitemap.xml"}) {
    auto r = c.Get(path);
    ASSERT_TRUE(r) << path;
    // Only the absence of the install redirect is checked, not the content.
    EXPECT_NE(r->status, 302) << path;
  }
}

TEST_F(InstallModeServer, RefusesSensitivePaths) {
  auto c = server_->Client();
  // Refused items include the internal folders themselves, a folder listing below cache, a backup
  // extension, a '..' inside a file name and anything under language, nested paths included, while
  // cache/logo/logo.png is served later.
  for (const char* path : {"/data", "/cache", "/language", "/data/x.db", "/cache/site_settings.json",
                           "/cache/logo/notes.txt", "/cache/logo/", "/static/app.js.bak",
                           "/static/a..b.css", "/language/en/common.json",
                           "/language/en/sub/flag.svg"}) {
    auto r = c.Get(path);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 403) << path;
    EXPECT_EQ(r->body, "Forbidden\n") << path;
    EXPECT_EQ(r->get_header_value("Content-Type"), "text/plain; charset=utf-8") << path;
  }
}

// Folders lose nothing and gain a slash, and dot segments and double slashes collapse; for example
// /x/../y answers 301 to /y, and a query string is carried over unchanged.
TEST_F(InstallModeServer, RedirectsToCleanAndSlashForms) {
  auto c = server_->Client();
  c.set_follow_location(false);
  const struct {
    const char* path;
    const char* location;
  } kCases[] = {
      {"/static", "/static/"},
      {"/cache/logo", "/cache/logo/"},
      {"/template", "/template/"},
      {"/a//b", "/a/b"},
      {"/x/../y", "/y"},
      {"/./static/css/site.css", "/static/css/site.css"},
      {"/a/b/./?q=1", "/a/b/?q=1"},
  };
  for (const auto& k : kCases) {
    auto r = c.Get(k.path);
    ASSERT_TRUE(r) << k.path;
    EXPECT_EQ(r->status, 301) << k.path;
    EXPECT_EQ(r->get_header_value("Location"), k.location) << k.path;
  }
}

TEST_F(InstallModeServer, SecurityHeadersOnEveryAnswer) {
  auto c = server_->Client();
  c.set_follow_location(false);
  // The list covers a redirect, a refusal, a static file, a 404 and a malformed escape that gets
  // 400, so the headers are checked on error answers as well.
  for (const char* path : {"/", "/data", "/static", "/static/css/site.css", "/static/none.css",
                           "/a%zz"}) {
    auto r = c.Get(path);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->get_header_value("X-Content-Type-Options"), "nosniff") << path;
    EXPECT_EQ(r->get_header_value("Referrer-Policy"), "strict-origin-when-cross-origin") << path;
    EXPECT_EQ(r->get_header_value("X-Frame-Options"), "SAMEORIGIN") << path;
    EXPECT_EQ(r->get_header_value("Permissions-Policy"), "camera=(), microphone=(), geolocation=()")
        << path;
    EXPECT_NE(r->get_header_value("Content-Security-Policy").find("frame-ancestors 'self'"),
              std::string::npos)
        << path;
    EXPECT_FALSE(r->has_header("Strict-Transport-Security")) << path;
    // Exactly one copy of the header must be present.
    EXPECT_EQ(r->get_header_value_count("X-Frame-Options"), 1u) << path;
  }
  // HSTS is added only when the forwarded protocol says HTTPS; here the value is in upper case.
  auto hsts = c.Get("/", {{"X-Forwarded-Proto", "HTTPS"}});
  ASSERT_TRUE(hsts);
  EXPECT_EQ(hsts->get_header_value("Strict-Transport-Security"), "max-age=31536000; includeSubDomains");
}

TEST_F(InstallModeServer, ServesStaticFilesWithRangesAndConditions) {
  auto c = server_->Client();
  auto r = c.Get("/static/css/site.CSS");
  ASSERT_TRUE(r);
  // The extension check ignores case, but the file system does not.
  EXPECT_EQ(r->status, 404);  // the extension test ignores case, the file system does not

  r = c.Get("/static/css/site.css");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "body{color:#123}\n");
  EXPECT_EQ(r->get_header_value("Content-Type"), "text/css; charset=utf-8");
  std::string last_modified = r->get_header_value("Last-Modified");
  ASSERT_FALSE(last_modified.empty());

  // The file is 17 bytes, so bytes 0-3 give "body" with Content-Range "bytes 0-3/17".
  auto part = c.Get("/static/css/site.css", {{"Range", "bytes=0-3"}});
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->body, "body");
  EXPECT_EQ(part->get_header_value("Content-Range"), "bytes 0-3/17");

  // A suffix range takes the last 5 of the 17 bytes, positions 12 to 16.
  auto tail = c.Get("/static/css/site.css", {{"Range", "bytes=-5"}});
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->status, 206);
  EXPECT_EQ(tail->body, "123}\n");

  // A start beyond byte 16 cannot be satisfied, so the server answers 416 and reports only the
  // total length.
  auto bad = c.Get("/static/css/site.css", {{"Range", "bytes=100-200"}});
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 416);
  EXPECT_EQ(bad->get_header_value("Content-Range"), "bytes */17");

  // Two ranges come back as a multipart body, with one Content-Range line per part.
  auto multi = c.Get("/static/css/site.css", {{"Range", "bytes=0-1,4-5"}});
  ASSERT_TRUE(multi);
  EXPECT_EQ(multi->status, 206);
  EXPECT_NE(multi->get_header_value("Content-Type").find("multipart/byteranges"), std::string::npos);
  EXPECT_NE(multi->body.find("Content-Range: bytes 4-5/17"), std::string::npos);

  // Sending back the server's own Last-Modified value gives 304 with an empty body; the older date
  // below gives a full 200.
  auto cond = c.Get("/static/css/site.css", {{"If-Modified-Since", last_modified}});
  ASSERT_TRUE(cond);
  EXPECT_EQ(cond->status, 304);
  EXPECT_TRUE(cond->body.empty());

  auto old = c.Get("/static/css/site.css", {{"If-Modified-Since", "Mon, 01 Jan 2001 00:00:00 GMT"}});
  ASSERT_TRUE(old);
  EXPECT_EQ(old->status, 200);

  auto head = c.Head("/static/css/site.css");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->get_header_value("Content-Length"), "17");
  EXPECT_TRUE(head->body.empty());

  // A versioned link may be kept for good; a plain one is asked again.
  EXPECT_EQ(r->get_header_value("Cache-Control"), "");
  // Only a ?v= link to a file that exists gets the one-year immutable header, under static and
  // under template alike; a missing file gets none.
  auto versioned = c.Get("/static/css/site.css?v=abc123");
  ASSERT_TRUE(versioned);
  EXPECT_EQ(versioned->status, 200);
  EXPECT_EQ(versioned->get_header_value("Cache-Control"), "public, max-age=31536000, immutable");
  auto missing = c.Get("/static/css/none.css?v=abc123");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->get_header_value("Cache-Control"), "");
  auto tpl = c.Get("/template/default/home.html?v=1");
  ASSERT_TRUE(tpl);
  EXPECT_EQ(tpl->get_header_value("Cache-Control"), "public, max-age=31536000, immutable");

  auto logo = c.Get("/cache/logo/logo.png");
  ASSERT_TRUE(logo);
  EXPECT_EQ(logo->status, 200);
  EXPECT_EQ(logo->get_header_value("Content-Type"), "image/png");
}

// Template files are sent raw, not rendered, and a folder with a slash gets a listing with
// relative links.
TEST_F(InstallModeServer, TemplateTreeServedAsPlainFiles) {
  auto c = server_->Client();
  auto file = c.Get("/template/default/home.html");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->status, 200);
  EXPECT_EQ(file->body, "<h1>home</h1>");
  auto list = c.Get("/template/");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->status, 200);
  EXPECT_NE(list->body.find("<a href=\"default/\">default/</a>"), std::string::npos) << list->body;
}

TEST_F(InstallModeServer, BadPathsGetA400) {
  auto c = server_->Client();
  // An encoded NUL, a non-hex escape, a lone '%' and a cut-off escape are all rejected with 400 as
  // malformed paths.
  for (const char* path : {"/a%00b", "/a%zz", "/%", "/static/%2"}) {
    auto r = c.Get(path);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 400) << path;
  }
  // An overlong path is refused by the listener, which keeps serving.
  auto r = c.Get("/" + std::string(20000, 'a'));
  ASSERT_TRUE(r);
  // Any 4xx or 5xx status is accepted; the request after it shows the listener still answers.
  EXPECT_GE(r->status, 400);
  EXPECT_TRUE(c.Get("/static/css/site.css"));
}

TEST_F(InstallModeServer, IdleConnectionsNeitherStarveNorLinger) {
  std::vector<int> idle;
  // One hundred connections are opened and never written to; the request below must still be
  // served while they are held.
  for (int i = 0; i < 100; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    idle.push_back(fd);
  }
  auto c = server_->Client();
  auto r = c.Get("/static/css/site.css");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // A connection that sends nothing is closed by the server after its idle
  // time-out instead of holding its thread.
  timeval tv{15, 0};
  setsockopt(idle[0], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[1];
  // recv returns 0 only when the server has closed the connection; a 15 s timeout would give -1
  // and fail.
  EXPECT_EQ(recv(idle[0], buf, 1, 0), 0);
  for (int fd : idle) close(fd);
}

TEST(Startup, LockWithoutConfigStopsWithLoadConfig) {
  TempDir dir;
  dir.Write("cache/install.lock", "Tolvanic (tolvanic) installed!\n");
  // Port 0 makes ServerProcess skip its readiness wait and only start the child.
  ServerProcess server(dir.path(), 0);
  EXPECT_EQ(server.WaitExit(20), 1);
  EXPECT_NE(server.Log().find("load config: read config: open config.json: no such file or directory"),
            std::string::npos)
      << server.Log();
}

TEST(Startup, DamagedConfigStopsInstalledStartAndIsKept) {
  TempDir dir;
  // The lock's contents do not matter here; its presence alone selects the installed start.
  dir.Write("cache/install.lock", "x");
  // The port is a string, so parsing fails; the test then checks that the file is left exactly as
  // written.
  dir.Write("config.json", "{\"server\": {\"port\": \"eighty\"}}");
  ServerProcess server(dir.path(), 0);
  EXPECT_EQ(server.WaitExit(20), 1);
  EXPECT_NE(server.Log().find("load config: parse config: "), std::string::npos) << server.Log();
  EXPECT_EQ(dir.Read("config.json"), "{\"server\": {\"port\": \"eighty\"}}");
}

TEST(Startup, PortInUseExitsWithStatus1) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  // Port 0 lets the kernel pick a free port; listen keeps it busy for the server that is about to
  // start.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);

  TempDir dir;
  WriteConfig(dir, port);
  // Port 0 keeps ServerProcess from probing the port, which would reach the test's own listener
  // and report the server as ready.
  ServerProcess server(dir.path(), 0);
  EXPECT_EQ(server.WaitExit(20), 1);
  EXPECT_NE(server.Log().find("bind: address already in use"), std::string::npos) << server.Log();
  close(fd);
}

TEST(Startup, LockWrittenLaterMeansRestartPending) {
  TempDir dir;
  int port = FreePort();
  // A database that cannot open keeps this install-mode process without a handle.
  WriteConfig(dir, port, R"("database":{"type":"sqlite3","sqlite3":{"database":"config.json/blocked.db"}})");
  ServerProcess server(dir.path(), port);
  ASSERT_TRUE(server.ready()) << server.Log();
  // The lock appears only after start-up, so this process, which has no database handle, answers
  // that a restart is needed.
  dir.Write("cache/install.lock", "written by another process\n");
  auto c = server.Client();
  auto api = c.Get("/api/search");
  ASSERT_TRUE(api);
  EXPECT_EQ(api->status, 503);
  EXPECT_EQ(api->body,
            "{\"success\":false,\"error_code\":503,\"message\":\"installation completed; please "
            "restart the service\"}\n");
  auto page = c.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 503);
  // Pages get an HTML 503 that is not cached and reloads itself, while APIs get the JSON message.
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page->get_header_value("Cache-Control"), "no-store");
  EXPECT_NE(page->body.find("<html lang=\"en\">"), std::string::npos);
  EXPECT_NE(page->body.find("location.reload()"), std::string::npos);
}

}  // namespace
}  // namespace tq::e2e
