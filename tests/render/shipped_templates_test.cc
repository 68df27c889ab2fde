// The shipped template set parses and its page frame renders a full record.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/work_dir_fixture.h"
#include "render/i18n.h"
#include "render/templates.h"

namespace tq::render {
namespace {

// Builds a work folder with the shipped language files and layout, plus a page that calls the
// layout's page_start and page_end, then loads English.
class ShippedTemplatesTest : public WorkDirTest {
 protected:
  void SetUp() override {
    WorkDirTest::SetUp();
    // Language state is global, so it is reset before setup and again on teardown to keep tests
    // apart.
    TestResetI18n();
    std::filesystem::copy(std::string(TQ_SOURCE_DIR) + "/language", "language",
                          std::filesystem::copy_options::recursive);
    std::filesystem::create_directories("tpl");
    std::filesystem::copy(std::string(TQ_SOURCE_DIR) + "/template/default/layout.html",
                          "tpl/layout.html");
    // The page is written here rather than copied, so only the shipped layout is under test.
    Write("tpl/page.html", "{{template \"page_start\" .}}<p>body</p>{{template \"page_end\" .}}");
    InitI18n("./language", "en");
  }
  void TearDown() override {
    TestResetI18n();
    WorkDirTest::TearDown();
  }
};

TEST_F(ShippedTemplatesTest, PageFrameRendersEveryPart) {
  InitTemplates("./tpl");
  ASSERT_NE(CurrentTemplateSet(), nullptr);

  // Each field below carries a value the layout must either show or escape. The javascript nav
  // link must come out as "#ZgotmplZ", and the quotes in the title and description must be
  // encoded.
  TemplateData d = BaseTemplateData();
  d.Title = "A \"quoted\" <title>";
  d.Description = "desc\" onload=\"x";
  d.TopNavLinks = {{"Guide", "javascript:alert(1)", "bx-book", 1, true, "_blank", {{"Child", "/c", 1, true, "_self"}}}};
  d.NavPublicAnnouncements = {{7, "Notice <b>", "#ff0000"}};
  d.LangSwitcherShow = true;
  d.LangSwitcherCookieName = "tq_lang";
  d.LangSwitcherCurrentLabel = "English";
  d.LangSwitcherOptions = {{"en", "English", "/language/en/en.svg", "/a?lang=en", true},
                           {"zh-cn", "简体中文", "", "/a?lang=zh-cn", false}};
  d.FooterNavLinks = {{"help", "Help", "/help", false}, {"ext", "Out", "https://example.org/x", true}};
  d.ShowCookieConsent = true;
  d.CookieConsentBody = "We use cookies.";
  d.IsAdmin = true;
  d.AdminUsername = "root";
  d.JSONLDScripts = {"{\"@type\":\"WebSite\"}"};
  d.CustomFooterHTML = "<em>custom</em>";

  Response res;
  // A 200 means the layout parsed and executed. The body is checked only after that.
  RenderTemplate(res, "page.html", d);
  ASSERT_EQ(res.status, 200) << res.body;
  const std::string& b = res.body;
  // Fragments are searched anywhere in the body, so their order in the page is not checked.
  const char* kWant[] = {
      "<html lang=\"en\">",
      "<title>A &#34;quoted&#34; &lt;title&gt; · ",
      "content=\"desc&#34; onload=&#34;x\"",
      "href=\"#ZgotmplZ\"",
      "rel=\"noopener noreferrer\"",
      "Notice &lt;b&gt;",
      "style=\"color: #ff0000\"",
      "data-tq-lang-cookie=\"tq_lang\"",
      "tq-lang__option tq-lang__option--active",
      "href=\"/a?lang=zh-cn\"",
      "<a class=\"tq-footer__link\" href=\"https://example.org/x\" target=\"_blank\"",
      "<script type=\"application/ld+json\">{\"@type\":\"WebSite\"}</script>",
      "<em>custom</em>",
      "<p>body</p>",
      "data-tq-cookie hidden",
      "/template/default/assets/site.css?v=",
      "href=\"/admin\"",
  };
  // A missing fragment prints itself and the whole body.
  for (const char* w : kWant) EXPECT_NE(b.find(w), std::string::npos) << w << "\n" << b;
}

}  // namespace
}  // namespace tq::render
