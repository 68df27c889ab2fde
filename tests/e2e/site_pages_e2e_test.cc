// Site pages and announcements through the real binary: every link the page
// chrome and the sitemap draw answers 200; the console's two editors change
// the public site with one audit line per change.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include "admin/password.h"
#include "core/database.h"
#include "core/json.h"
#include "core/schema.h"
#include "harness.h"

namespace tq::e2e {
namespace {

// Same installed site as the settings tests but with password sign-in only and a token expiry; one
// Markdown page gives the docbase some content.
class SitePagesSite {
 public:
  SitePagesSite() {
    WriteInstalledSite(dir_, *admin::HashPassword("correct-horse"));
    dir_.Write("docbase/guide/index.md", "# Guide\n");
    port_ = FreePort();
    WriteConfig(dir_, port_, "\"token\":{\"secret\":\"tq_e2e_secret\",\"expire\":3600},\"admin\":{\"username\":\"root\"}");
    server_ = std::make_unique<ServerProcess>(dir_.path(), port_, TQ_TEST_SERVER_BINARY);
  }
  bool ready() const { return server_->ready(); }
  std::string Log() const { return server_->Log(); }
  httplib::Client Client() const {
    httplib::Client c = server_->Client();
    c.set_follow_location(false);
    return c;
  }
  // Reads every file under cache/admin_log line by line, keeping "act method" for each line that
  // parses as JSON and skipping the rest; a missing folder gives an empty list, so counts come out
  // zero.
  std::vector<std::string> AuditActs() const {
    std::vector<std::string> acts;
    std::filesystem::path logs = std::filesystem::path(dir_.path()) / "cache/admin_log";
    if (!std::filesystem::exists(logs)) return acts;
    for (const auto& f : std::filesystem::directory_iterator(logs)) {
      std::ifstream in(f.path());
      for (std::string line; std::getline(in, line);) {
        Result<Json> j = ParseJSON(line);
        if (j.ok()) acts.push_back(std::string((*j)["act"]) + " " + std::string((*j)["method"]));
      }
    }
    return acts;
  }

 private:
  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<ServerProcess> server_;
};

// Fetches a captcha key and signs in with the test build's fixed captcha code; unlike Cookies in
// the settings test, every Set-Cookie pair is kept, deleted ones included.
std::string SignIn(httplib::Client& c) {
  auto key = ParseJSON(c.Get("/api/captcha")->body);
  Json body{{"username", "root"}, {"password", "correct-horse"}, {"captcha", TQ_TEST_CAPTCHA_CODE},
            {"captcha_key", (*key)["data"]["key"]}};
  auto r = c.Post("/api/admin/login", EncodeJSON(body), "application/json");
  std::string out;
  auto range = r->headers.equal_range("Set-Cookie");
  for (auto it = range.first; it != range.second; ++it) {
    if (!out.empty()) out += "; ";
    out += it->second.substr(0, it->second.find(';'));
  }
  return out;
}

TEST(SitePagesE2E, EveryChromeAndSitemapLinkAnswers) {
  SitePagesSite site;
  ASSERT_TRUE(site.ready()) << site.Log();
  httplib::Client c = site.Client();
  auto home = c.Get("/help");
  ASSERT_EQ(home->status, 200) << home->body;
  std::set<std::string> paths;
  std::regex footer_link("class=\"tq-footer__link\" href=\"([^\"]+)\"");
  for (std::sregex_iterator it(home->body.begin(), home->body.end(), footer_link), end; it != end; ++it) {
    paths.insert((*it)[1]);
  }
  auto sitemap = c.Get("/sitemap.xml");
  std::regex loc("<loc>http://[^/]+(/[^<]*)</loc>");
  for (std::sregex_iterator it(sitemap->body.begin(), sitemap->body.end(), loc), end; it != end; ++it) {
    paths.insert((*it)[1]);
  }
  // The six fixed pages must be among the collected links before every link is fetched.
  for (const char* want : {"/help", "/terms", "/privacy", "/contact", "/about", "/announcements"}) {
    EXPECT_TRUE(paths.count(want)) << want;
  }
  for (const std::string& p : paths) {
    auto r = c.Get(p);
    ASSERT_TRUE(r) << p;
    EXPECT_EQ(r->status, 200) << p;
  }
}

TEST(SitePagesE2E, EditorsChangeThePublicSite) {
  SitePagesSite site;
  ASSERT_TRUE(site.ready()) << site.Log();
  httplib::Client c = site.Client();
  httplib::Headers session{{"Cookie", SignIn(c)}};

  // The page body decodes to "<p>Made with care</p><img src=x onerror=alert(1)>"; the public page
  // must keep the image with a quoted src but lose the onerror attribute.
  auto saved = c.Post("/admin/site-pages?page=about&content_lang=en", session,
                      "field_page_title=Our+story&field_page_body=%3Cp%3EMade+with+care%3C%2Fp%3E%3Cimg+src%3Dx+onerror%3Dalert(1)%3E",
                      "application/x-www-form-urlencoded");
  ASSERT_EQ(saved->status, 303) << saved->body;
  EXPECT_EQ(saved->get_header_value("Location"), "/admin/site-pages?page=about&content_lang=en&saved=1");
  // The new announcement is the first on this site, so it is expected at id 1 and linked from the
  // about page.
  auto ann = c.Post("/admin/announcements", session,
                    "action=save&title=Version+2&body=%3Cp%3EOut+now%3C%2Fp%3E&status=1&show_in_nav=1",
                    "application/x-www-form-urlencoded");
  ASSERT_EQ(ann->status, 303) << ann->body;
  EXPECT_EQ(ann->get_header_value("Location"), "/admin/announcements?ok=created");
  // A PUT on the announcements editor is refused with 405.
  EXPECT_EQ(c.Put("/admin/announcements", session, "x", "text/plain")->status, 405);

  auto about = c.Get("/about");
  EXPECT_NE(about->body.find("<p>Made with care</p><img src=\"x\">"), std::string::npos) << about->body;
  EXPECT_EQ(about->body.find("onerror"), std::string::npos);
  EXPECT_NE(about->body.find("href=\"/announcements?id=1\""), std::string::npos);
  EXPECT_NE(c.Get("/announcements?id=1")->body.find("<p>Out now</p>"), std::string::npos);

  // Each editor save must leave exactly one audit line, recorded as the path's act followed by the
  // request method.
  std::vector<std::string> acts = site.AuditActs();
  auto count = [&acts](const std::string& a) { return std::count(acts.begin(), acts.end(), a); };
  EXPECT_EQ(count("site-pages POST"), 1);
  EXPECT_EQ(count("announcements POST"), 1);
}

}  // namespace
}  // namespace tq::e2e
