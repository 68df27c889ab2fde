// The fixture of the site-page tests: a temporary working folder with a small
// pair of language packs (en, zh-cn) and the shipped templates, the
// translator and templates loaded from it, the site-page and compliance
// stores forgotten before and after each test, and the public site's page
// hooks installed.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "core/http.h"
#include "core/work_dir_fixture.h"
#include "render/i18n.h"
#include "render/page_data.h"
#include "render/templates.h"
#include "site/compliance.h"
#include "site/site_pages.h"

namespace tq::site::testing {

class SitePagesTest : public WorkDirTest {
 protected:
  void SetUp() override {
    WorkDirTest::SetUp();
    std::filesystem::create_directory_symlink(std::string(TQ_SOURCE_DIR) + "/template", "template");
    Write("language/en/common.json",
          R"({"footer.link_help":"Help","footer.link_terms":"Terms","footer.link_privacy":"Privacy",)"
          R"("footer.link_contact":"Contact","footer.link_about":"About","announcements.page_title":"News",)"
          R"("announcements.not_found":"No such notice","compliance.gdpr_link":"Your data"})");
    Write("language/zh-cn/common.json", R"({"footer.link_help":"帮助"})");
    Write("language/en/public/help.json", R"({"page.title":"Help","page.body":"<p>en help</p>"})");
    Write("language/zh-cn/public/help.json", "\xEF\xBB\xBF{\"page.title\":\"帮助\",\"page.body\":\"<p>zh help</p>\"}");
    Write("language/en/public/terms.json", R"({"page.title":"Terms"})");
    Write("language/zh-cn/public/terms.json", R"({"page.title":"条款","page.body":"<p>zh terms</p>"})");
    Write("language/en/public/privacy.json", R"({"page.title":"Privacy","page.body":"<p>We keep little.</p>"})");
    Reset();
    render::InitI18n("./language", "en");
    render::InitTemplates("./template/default");
    ASSERT_NE(render::CurrentTemplateSet(), nullptr);
    render::SetPageHooks({});
    InstallSitePageHooks();
  }
  void TearDown() override {
    Reset();
    render::SetPageHooks({});
    WorkDirTest::TearDown();
  }
  static void Reset() {
    render::TestResetI18n();
    TestResetSitePages();
    TestResetCompliance();
  }

  static Response Call(const std::string& target, const std::string& method = "GET") {
    Request req;
    req.method = method;
    req.target = target;
    req.path = target.substr(0, target.find('?'));
    Response res;
    HandlePublicSitePage(req, res);
    return res;
  }

  static bool Exists(const std::string& path) { return std::filesystem::exists(path); }
  static int Mode(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
  }
  // The files of `dir` whose names begin with `prefix`.
  static int CountPrefixed(const std::string& dir, const std::string& prefix) {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      if (e.path().filename().string().rfind(prefix, 0) == 0) ++n;
    }
    return n;
  }
};

}  // namespace tq::site::testing
