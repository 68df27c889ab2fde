/*
 * Drives Router::Route with handlers that each answer with their own name, so the response body
 * shows which branch took a path. Each test runs in a fresh temporary folder, and the tests choose
 * whether cache/install.lock exists and whether a post-install restart is pending. The cases cover
 * route order, the router's own 403 for private folders, the not-installed and restart modes, and
 * the 404 returned when a handler is left empty.
 */
#include "core/router.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace tq {
namespace {

// Runs each test in a fresh working folder, where the install lock lives.
class RouterTest : public ::testing::Test {
 protected:
  // mkdtemp fills in the XXXXXX in place, so the template must be a writable array. The old
  // directory is saved so that TearDown can return to it.
  void SetUp() override {
    char tmpl[] = "/tmp/tq-router-XXXXXX";
    dir_ = mkdtemp(tmpl);
    old_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
  }
  void TearDown() override {
    // The test leaves the folder first, because the folder about to be removed is the current
    // directory.
    std::filesystem::current_path(old_);
    std::filesystem::remove_all(dir_);
  }
  void WriteLock() {
    std::filesystem::create_directories("cache");
    // The content is arbitrary; the tests only need the file to exist.
    std::ofstream("cache/install.lock") << "x\n";
  }
  // A router whose every handler answers with its own name.
  Router Named(bool restart_pending = false) {
    auto named = [](std::string name) {
      return [name](const Request&, Response& res) { res.body = name; };
    };
    RouterHandlers h;
    h.robots_txt = named("robots");
    h.sitemap_xml = named("sitemap");
    h.install_page = named("install_page");
    // Every listed install and API path gets a handler tagged with its own path, so exact-path
    // dispatch shows up in the body.
    for (const char* p : kInstallAPIPaths) h.install_apis[p] = named(std::string("install:") + p);
    for (const char* p : kRoutedAPIPaths) h.apis[p] = named(std::string("api:") + p);
    // restart_pending is captured by value, so the router keeps the setting after Named returns.
    h.needs_post_install_restart = [restart_pending] { return restart_pending; };
    h.install_restart_required = named("restart_notice");
    h.admin = named("admin");
    h.search_page = named("search");
    h.announcements = named("announcements");
    h.community = named("community");
    // Only "/help" counts as a public site page in these tests.
    h.is_public_site_page = [](const std::string& p) { return p == "/help"; };
    h.public_site_page = named("site_page");
    h.home = named("home");
    h.llms_full = named("llms_full");
    h.im_notify_api = named("im_notify");
    h.docbase = named("docbase");
    return Router(std::move(h));
  }
  static Response Get(const Router& r, const std::string& path) {
    Request req;
    req.path = path;
    Response res;
    r.Route(req, res);
    return res;
  }

  std::string dir_;
  std::filesystem::path old_;
};

// Prefix routes match on segment boundaries: "/admin/settings" goes to admin, "/administrator"
// does not. Unknown /api paths and document paths fall to docbase, and "" is treated as "/". The
// path is normalized before matching, so "/x//y/../../search" reaches search.
TEST_F(RouterTest, InstalledRoutesInOrder) {
  WriteLock();
  Router r = Named();
  const struct {
    const char* path;
    const char* handler;
  } kCases[] = {
      {"/robots.txt", "robots"},
      {"/sitemap.xml", "sitemap"},
      {"/install", "install_page"},
      {"/install/", "install_page"},
      {"/install/step2", "install_page"},
      {"/api/install/check", "install:/api/install/check"},
      {"/api/install/other", "docbase"},
      {"/api/search", "api:/api/search"},
      {"/api/admin/share-config", "api:/api/admin/share-config"},
      {"/llms.txt", "api:/llms.txt"},
      {"/admin", "admin"},
      {"/admin/", "admin"},
      {"/admin/settings", "admin"},
      {"/administrator", "docbase"},
      {"/search", "search"},
      {"/search/page.md", "docbase"},
      {"/announcements", "announcements"},
      {"/community", "community"},
      {"/help", "site_page"},
      {"/", "home"},
      {"", "home"},
      {"/llms-full.txt", "llms_full"},
      {"/api/admin/im-notify", "im_notify"},
      {"/api/unknown", "docbase"},
      {"/guide/intro.md", "docbase"},
      {"/x//y/../../search", "search"},
  };
  for (const auto& c : kCases) EXPECT_EQ(Get(r, c.path).body, c.handler) << c.path;
}

// The router itself answers 403 with "Forbidden\n", yet the open logo and flag paths still reach
// docbase.
TEST_F(RouterTest, RefusesSensitivePathsItself) {
  WriteLock();
  Router r = Named();
  for (const char* p : {"/data", "/language", "/cache/x", "/data/a/../b"}) {
    Response res = Get(r, p);
    EXPECT_EQ(res.status, 403) << p;
    EXPECT_EQ(res.body, "Forbidden\n") << p;
  }
  EXPECT_EQ(Get(r, "/cache/logo/a.png").body, "docbase");
  EXPECT_EQ(Get(r, "/language/en/flag.svg").body, "docbase");
}

// Without the lock file, robots and the install routes still work, other API paths get a JSON 503,
// and pages, "/api" among them, get a 302 to /install.
TEST_F(RouterTest, NotInstalled) {
  Router r = Named();
  EXPECT_EQ(Get(r, "/robots.txt").body, "robots");
  EXPECT_EQ(Get(r, "/install").body, "install_page");
  EXPECT_EQ(Get(r, "/api/install").body, "install:/api/install");
  Response api = Get(r, "/api/search");
  EXPECT_EQ(api.status, 503);
  EXPECT_EQ(api.body, "{\"success\":false,\"error_code\":503,\"message\":\"system not installed\"}\n");
  for (const char* p : {"/", "/api", "/admin", "/guide/x.md"}) {
    Response page = Get(r, p);
    EXPECT_EQ(page.status, 302) << p;
    EXPECT_EQ(page.get_header_value("Location"), "/install") << p;
  }
}

// While a restart is pending, APIs get a 503 asking for the restart and pages show the restart
// notice. The sitemap and install pages still reach their handlers.
TEST_F(RouterTest, RestartPending) {
  WriteLock();
  Router r = Named(/*restart_pending=*/true);
  Response api = Get(r, "/api/search");
  EXPECT_EQ(api.status, 503);
  EXPECT_EQ(api.body,
            "{\"success\":false,\"error_code\":503,\"message\":\"installation completed; please "
            "restart the service\"}\n");
  EXPECT_EQ(Get(r, "/").body, "restart_notice");
  EXPECT_EQ(Get(r, "/sitemap.xml").body, "sitemap");
  EXPECT_EQ(Get(r, "/install/x").body, "install_page");
}

// An empty RouterHandlers leaves every handler unset, and each route then answers with a
// plain-text 404.
TEST_F(RouterTest, UnbuiltHandlersAnswer404) {
  WriteLock();
  Router r{RouterHandlers{}};
  for (const char* p : {"/", "/api/search", "/admin", "/guide/a.md", "/robots.txt"}) {
    Response res = Get(r, p);
    EXPECT_EQ(res.status, 404) << p;
    EXPECT_EQ(res.body, "404 page not found\n") << p;
  }
}

}  // namespace
}  // namespace tq
