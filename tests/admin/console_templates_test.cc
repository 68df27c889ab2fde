// The shipped console templates parse with the public frame and render hostile
// values escaped.
#include <gtest/gtest.h>

#include <filesystem>

#include "admin/console.h"
#include "admin_fixture.h"
#include "core/work_dir_fixture.h"
#include "render/i18n.h"
#include "render/templates.h"

namespace tq::admin {
namespace {

// Renders the shipped admin templates from copies of the source tree's language and template
// folders, and checks that page data carrying markup or quote characters comes out entity-escaped.
// SetUp resets the i18n state before loading, so strings from an earlier test cannot carry over.
// It then loads English and the default template set, and stops the test if no set became current.
// TearDown resets i18n again before the base fixture's own teardown. Each test builds TemplateData
// by hand, renders it into a Response, and searches the body for raw and escaped fragments.
class ConsoleTemplatesTest : public WorkDirTest {
 protected:
  void SetUp() override {
    WorkDirTest::SetUp();
    render::TestResetI18n();
    // The destinations are relative, matching the "./" paths passed to InitI18n and InitTemplates
    // below, so the loaders read these copies.
    std::filesystem::copy(std::string(TQ_SOURCE_DIR) + "/language", "language",
                          std::filesystem::copy_options::recursive);
    std::filesystem::copy(std::string(TQ_SOURCE_DIR) + "/template", "template",
                          std::filesystem::copy_options::recursive);
    render::InitI18n("./language", "en");
    render::InitTemplates("./template/default");
    ASSERT_NE(render::CurrentTemplateSet(), nullptr);
  }
  void TearDown() override {
    render::TestResetI18n();
    WorkDirTest::TearDown();
  }
};

TEST_F(ConsoleTemplatesTest, DashboardEscapesDirectoryAndJobTexts) {
  Request req = testing::MakeRequest("/admin");
  render::TemplateData d = ConsolePageData(req, "admin.dashboard", "dashboard");
  // Each field below is set to a value that would break out of element text or of a double-quoted
  // attribute if it were written unescaped.
  d.AdminUsername = "<b>root</b>";
  tpl::ValueMap dir;
  // The slug is expected back inside data-tqa-reindex with its quotes written as &#34;, which is
  // the attribute check among the wanted fragments.
  dir["slug"] = "x\"onmouseover=\"alert(1)";
  dir["alias"] = "<script>alert(1)</script>";
  dir["icon"] = "bx-book\" onclick=\"x";
  dir["doc_count"] = int64_t{3};
  dir["last_indexed_at"] = int64_t{0};
  dir["index_status_raw"] = "pending";
  dir["index_status_label"] = "Pending";
  d.Directories = {dir};
  tpl::ValueMap job;
  job["id"] = int64_t{9};
  job["directory_slug"] = "<i>all</i>";
  job["status_raw"] = "done";
  job["status_label"] = "Done";
  job["message"] = "<img src=x onerror=alert(1)>";
  job["indexed_at"] = "2026-03-07 09:05";
  // Jobs travel through Extra as a list of maps, while directories have their own TemplateData
  // field.
  d.Extra["jobs"] = tpl::ValueList{tpl::Value(job)};
  d.Extra["doc_count"] = int64_t{3};
  d.Extra["dir_count"] = 1;
  d.Extra["view_count"] = int64_t{0};
  d.Extra["like_count"] = int64_t{0};
  d.Extra["last_indexed"] = "\xE2\x80\x94";

  Response res;
  render::RenderTemplateR(res, req, "admin_dashboard.html", d);
  ASSERT_EQ(res.status, 200) << res.body;
  const std::string& b = res.body;
  // Every raw fragment must be absent, including the two quote-led attribute openings, so that no
  // value ends its attribute early.
  for (const char* raw : {"<script>alert(1)", "<img src=x", "<i>all</i>", "<b>root</b>",
                          "\"onmouseover=", "\" onclick="}) {
    EXPECT_EQ(b.find(raw), std::string::npos) << raw;
  }
  // Besides the escaped forms, this checks that the dashboard badge, the "#9" job number and the
  // active menu link built by ConsolePageData for the "dashboard" key still render.
  for (const char* want : {"&lt;script&gt;alert(1)&lt;/script&gt;", "&lt;img src=x onerror=alert(1)&gt;",
                           "data-tqa-reindex=\"x&#34;onmouseover=&#34;alert(1)\"", "&lt;b&gt;root&lt;/b&gt;",
                           "tqa-badge--pending", "#9", "tqa-menu__link--active", "href=\"/admin\""}) {
    EXPECT_NE(b.find(want), std::string::npos) << want;
  }
}

TEST_F(ConsoleTemplatesTest, LoginAndAgreementPagesRender) {
  Request req = testing::MakeRequest("/admin/login");
  render::TemplateData login = render::BaseTemplateDataFromRequest(req);
  login.Error = "<b>nope</b>";
  login.Extra["oauth_ready"] = true;
  login.Extra["oauth_disable_local"] = false;
  Response res;
  render::RenderTemplateR(res, req, "admin_login.html", login);
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_NE(res.body.find("&lt;b&gt;nope&lt;/b&gt;"), std::string::npos);
  EXPECT_NE(res.body.find("href=\"/admin/oauth/start\""), std::string::npos);
  EXPECT_NE(res.body.find("name=\"captcha_key\""), std::string::npos);

  // With local login disabled, the page must leave out the local login form.
  login.Extra["oauth_disable_local"] = true;
  Response off;
  render::RenderTemplateR(off, req, "admin_login.html", login);
  EXPECT_EQ(off.body.find("data-tqa-login-form"), std::string::npos);

  Response agreement;
  // With empty handlers there is no product_agreement callback, so the page shows the English
  // read-failed text, looked up through the same i18n table.
  SetConsoleHandlers({});
  renderAdminProductAgreement(testing::MakeRequest("/admin/product-agreement"), agreement);
  ASSERT_EQ(agreement.status, 200) << agreement.body;
  EXPECT_NE(agreement.body.find(render::GetI18n().TLang("en", "admin.product_agreement_read_failed")),
            std::string::npos);

  ConsoleHandlers h;
  // This handler's HTML is expected verbatim in the body, unlike the escaped values above, and the
  // source path it returns is shown as well.
  h.product_agreement = [](const std::string&) -> Result<ProductAgreement> {
    return ProductAgreement{"<h2>Terms</h2>", "install/agreement.md"};
  };
  SetConsoleHandlers(std::move(h));
  Response shown;
  renderAdminProductAgreement(testing::MakeRequest("/admin/product-agreement"), shown);
  EXPECT_NE(shown.body.find("<h2>Terms</h2>"), std::string::npos);
  EXPECT_NE(shown.body.find("install/agreement.md"), std::string::npos);
  // The handler set is process-wide, so it is cleared again so that later tests start with none.
  SetConsoleHandlers({});
}

}  // namespace
}  // namespace tq::admin
