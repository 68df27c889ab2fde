#include "render/page_data.h"

#include <gtest/gtest.h>

#include <utility>

#include "core/config.h"
#include "core/work_dir_fixture.h"
#include "request_util.h"
#include "render/chrome.h"
#include "render/i18n.h"
#include "render/lang_switcher.h"

namespace tq::render {
namespace {

// Hooks with one member set; the others stay empty.
template <class M, class F>
PageHooks WithHook(M PageHooks::*member, F fn) {
  PageHooks h;
  h.*member = std::move(fn);
  return h;
}

class PageDataTest : public WorkDirTest {
 protected:
  void SetUp() override {
    WorkDirTest::SetUp();
    TestResetI18n();
    Write("language/en/common.json",
          R"({"footer.link_announcements":"News","footer.link_community":"Community","lang.pack.label":"English"})");
    Write("language/zh-cn/common.json", R"({"footer.link_announcements":"公告"})");
    Write("language/zh-cn/cn.svg", "<svg/>");
    InitI18n("./language", "zh-cn");
    SetPageHooks({});
  }
  void TearDown() override {
    SetPageHooks({});
    TestResetI18n();
    PublishConfig(nullptr);
    WorkDirTest::TearDown();
  }
  static void Publish(const std::function<void(Config*)>& edit) {
    Config cfg = DefaultConfig();
    edit(&cfg);
    PublishConfig(std::make_shared<const Config>(std::move(cfg)));
  }
};

TEST_F(PageDataTest, BaseDefaultsWithoutConfiguration) {
  PublishConfig(nullptr);
  TemplateData d = BaseTemplateData();
  EXPECT_TRUE(d.FooterShowDevVersion);
  EXPECT_TRUE(d.ShowCustomFooterEmbed);
  EXPECT_EQ(d.LogoType, "text");
  EXPECT_EQ(d.LogoIcon, "bx-book");
  EXPECT_EQ(d.LogoIconSize, 28);
  EXPECT_EQ(d.FaviconHref, "/favicon.ico");
  EXPECT_EQ(d.StaticDir, "/static");
  EXPECT_EQ(d.Version, "3.54.1");
  EXPECT_EQ(d.EditionName, "Free");
  EXPECT_EQ(d.Lang, "zh-cn");
  EXPECT_EQ(d.LangTag, "zh-CN");
  EXPECT_TRUE(d.Documents.empty());
  EXPECT_FALSE(d.ShowArticleLead);
  EXPECT_TRUE(d.TopNavLinks.empty());
}

TEST_F(PageDataTest, LogoFieldsAreClampedAndNormalised) {
  const struct { int64_t icon, font; int want_icon, want_font; } kCases[] = {
      {0, -5, 28, 16}, {10, 40, 16, 36}, {60, 12, 48, 12}, {30, 20, 30, 20},
  };
  for (const auto& c : kCases) {
    Config cfg = DefaultConfig();
    cfg.App.LogoIconSize = c.icon;
    cfg.App.LogoFontSize = c.font;
    TemplateData d;
    ApplyLogoFields(&d, &cfg);
    EXPECT_EQ(d.LogoIconSize, c.want_icon) << c.icon;
    EXPECT_EQ(d.LogoFontSize, c.want_font) << c.font;
  }
  Config cfg = DefaultConfig();
  cfg.App.LogoType = "Image";
  cfg.App.Logo = "/cache/logo/site_logo.png";
  TemplateData d;
  d.SiteName = "Docs";
  ApplyLogoFields(&d, &cfg);
  EXPECT_EQ(d.LogoType, "text");
  EXPECT_EQ(d.LogoURL, "");
  cfg.App.LogoType = " image ";
  cfg.App.FaviconURL = "/cache/favicon/favicon_1.png";
  cfg.App.FaviconRevision = 1700000000;
  ApplyLogoFields(&d, &cfg);
  EXPECT_EQ(d.LogoType, "image");
  EXPECT_EQ(d.LogoURL, "/cache/logo/site_logo.png");
  EXPECT_EQ(d.LogoText, "Docs");
  EXPECT_EQ(d.FaviconURL, "");  // no configuration published: the state has no custom icon
}

TEST_F(PageDataTest, ConfiguredFieldsAndEmbeds) {
  Publish([](Config* c) {
    c->App.FooterShowDevVersion = false;
    c->App.CustomMetaHTML = "  <meta name=\"x\" content=\"y\">  ";
    c->App.FaviconURL = "/cache/favicon/favicon_1.png";
    c->App.FaviconRevision = 42;
    TopNavLink admin{"Console", " /Admin/ ", "", 1, true, "_self", {}};
    TopNavLink keep{"Guide", "/guide", "", 2, true, "_self",
                    {{"A", "/admin", 1, true, "_self"}, {"B", "/b", 2, true, "_self"}}};
    TopNavLink other{"Administrator", "/administrator", "", 3, true, "_self", {}};
    c->Nav.TopNav.Links = {admin, keep, other};
  });
  TemplateData d = BaseTemplateData();
  EXPECT_FALSE(d.FooterShowDevVersion);
  EXPECT_EQ(d.CustomHeadHTML, "<meta name=\"x\" content=\"y\">");
  EXPECT_EQ(d.CustomFooterHTML, "");
  EXPECT_EQ(d.FaviconHref, "/favicon.ico?v=42");
  EXPECT_EQ(d.FaviconType, "image/png");
  EXPECT_TRUE(d.FaviconCustom);
  ASSERT_EQ(d.TopNavLinks.size(), 3u);
  attachFrontendAuth(nullptr, &d);
  ASSERT_EQ(d.TopNavLinks.size(), 2u);
  EXPECT_EQ(d.TopNavLinks[0].Text, "Guide");
  ASSERT_EQ(d.TopNavLinks[0].Children.size(), 1u);
  EXPECT_EQ(d.TopNavLinks[0].Children[0].Text, "B");
  EXPECT_EQ(d.TopNavLinks[1].Text, "Administrator");
  EXPECT_FALSE(d.IsAdmin);
}

TEST_F(PageDataTest, RequestLanguageDrivesFooterLinks) {
  SetPageHooks(WithHook(&PageHooks::footer_nav_links, [](const std::string& lang) {
    return std::vector<FooterNavLink>{{"help", "help-" + lang, "/help", false}};
  }));
  Request req = MakeRequest("/guide/intro?lang=en");
  TemplateData d = BaseTemplateDataFromRequest(req);
  EXPECT_EQ(d.Lang, "en");
  EXPECT_EQ(d.LangTag, "en");
  ASSERT_EQ(d.FooterNavLinks.size(), 1u);
  EXPECT_EQ(d.FooterNavLinks[0].Label, "help-en");
}

TEST_F(PageDataTest, FooterLinkInjection) {
  auto stems = [](const std::vector<FooterNavLink>& links) {
    std::string s;
    for (const auto& l : links) s += (s.empty() ? "" : ",") + l.Stem;
    return s;
  };
  std::vector<FooterNavLink> hp = {{"help", "", "/help", false}, {"terms", "", "/terms", false},
                                   {"privacy", "", "/privacy", false}};
  std::vector<FooterNavLink> ta = {{"terms", "", "/terms", false}, {"about", "", "/about", false}};
  EXPECT_EQ(stems(injectAnnouncementsFooterLink(hp, "en")), "help,announcements,terms,privacy");
  EXPECT_EQ(stems(injectAnnouncementsFooterLink(ta, "en")), "announcements,terms,about");
  EXPECT_EQ(injectAnnouncementsFooterLink({}, "en")[0].Label, "News");
  EXPECT_EQ(injectAnnouncementsFooterLink({}, "zh-cn")[0].Label, "公告");
  EXPECT_EQ(injectAnnouncementsFooterLink({}, "fr")[0].Label, "公告");  // default language

  EXPECT_EQ(stems(injectCommunityFooterLink({}, "en")), "");  // page not visible
  SetPageHooks(WithHook(&PageHooks::community_page_visible, [] { return true; }));
  EXPECT_EQ(stems(injectCommunityFooterLink(ta, "en")), "terms,about,community");
  EXPECT_EQ(stems(injectCommunityFooterLink({{"x", "", "/community", false}}, "en")), "x");
  TemplateData d;
  d.Lang = "en";
  attachPublicSiteAnnouncements(&d);
  EXPECT_EQ(stems(d.FooterNavLinks), "announcements,community");
}

TEST_F(PageDataTest, NavigationAnnouncements) {
  int asked = 0;
  SetPageHooks(WithHook(&PageHooks::nav_announcements,
                        [&asked](int limit) -> Result<std::vector<NavPublicAnnouncement>> {
                          asked = limit;
                          return std::vector<NavPublicAnnouncement>{
                              {1, "  First ", "#ff0000"}, {2, "   ", ""}, {3, "Third", ""}};
                        }));
  TemplateData d;
  attachPublicSiteAnnouncements(&d);
  EXPECT_EQ(asked, 10);
  ASSERT_EQ(d.NavPublicAnnouncements.size(), 2u);
  EXPECT_EQ(d.NavPublicAnnouncements[0].Title, "First");
  EXPECT_EQ(d.NavPublicAnnouncements[1].ID, 3);
  SetPageHooks(WithHook(&PageHooks::nav_announcements,
                        [](int) -> Result<std::vector<NavPublicAnnouncement>> { return Error("db down"); }));
  attachPublicSiteAnnouncements(&d);
  EXPECT_EQ(d.NavPublicAnnouncements.size(), 2u);  // left as it was
}

TEST_F(PageDataTest, LanguageSwitcher) {
  TemplateData d;
  d.Lang = "zh-cn";
  Request req = MakeRequest("/guide/a?page=2&ok=1&lang=zh-cn");
  AttachLangSwitcher(&req, &d);  // switching off
  EXPECT_FALSE(d.LangSwitcherShow);
  EXPECT_EQ(d.LangSwitcherCookieName, "");

  GetI18n().SetLanguageSwitchAllowed(true);
  Request admin = MakeRequest("/admin/settings");
  TemplateData one;
  std::filesystem::rename("language/en", "language-en-away");
  AttachLangSwitcher(&admin, &one);  // one pack only
  EXPECT_FALSE(one.LangSwitcherShow);
  EXPECT_EQ(one.LangSwitcherCookieName, "tq_admin_lang");
  std::filesystem::rename("language-en-away", "language/en");

  AttachLangSwitcher(&req, &d);
  ASSERT_TRUE(d.LangSwitcherShow);
  EXPECT_EQ(d.LangSwitcherCookieName, "tq_lang");
  EXPECT_EQ(d.LangSwitcherCurrent, "zh-cn");
  EXPECT_EQ(d.LangSwitcherCurrentLabel, "简体中文");
  EXPECT_EQ(d.LangSwitcherCurrentFlagIconURL, "/language/zh-cn/cn.svg");
  ASSERT_EQ(d.LangSwitcherOptions.size(), 2u);
  EXPECT_EQ(d.LangSwitcherOptions[0].Folder, "en");
  EXPECT_EQ(d.LangSwitcherOptions[0].URL, "/guide/a?lang=en&page=2");
  EXPECT_FALSE(d.LangSwitcherOptions[0].Active);
  EXPECT_TRUE(d.LangSwitcherOptions[1].Active);
  EXPECT_EQ(buildLangSwitchURL(nullptr, "en"), "/?lang=en");
  Request spaced = MakeRequest("/a b?q=x+y&flash=1&z=%26");
  spaced.path = "/a b";
  EXPECT_EQ(buildLangSwitchURL(&spaced, "en"), "/a%20b?lang=en&q=x+y&z=%26");
  // A path whose names hold "#", "?" or "%" stays one path.
  Request odd = MakeRequest("/odd/sub%231/100%25%3F.md");
  odd.path = "/odd/sub#1/100%?.md";
  EXPECT_EQ(buildLangSwitchURL(&odd, "en"), "/odd/sub%231/100%25%3F.md?lang=en");
}

TEST_F(PageDataTest, SwitchingTurnedOnByTheConfigurationLater) {
  Publish([](Config* c) { c->Language.EnableSwitch = true; });
  TemplateData d;
  d.Lang = "en";
  Request req = MakeRequest("/");
  AttachLangSwitcher(&req, &d);
  EXPECT_TRUE(d.LangSwitcherShow);
  EXPECT_TRUE(GetI18n().IsLanguageSwitchAllowed());
}

TEST_F(PageDataTest, ValueCarriesTrustedKinds) {
  TemplateData d;
  d.ContentHTML = "<p>x</p>";
  d.Title = "<t>";
  d.JSONLDScripts = {"{\"a\":1}"};
  tpl::Value v = ToValue(d);
  ASSERT_NE(v.Find("ContentHTML"), nullptr);
  EXPECT_EQ(v.Find("ContentHTML")->kind(), tpl::Value::Kind::kHTML);
  EXPECT_EQ(v.Find("Title")->kind(), tpl::Value::Kind::kString);
  EXPECT_EQ(v.Find("JSONLDScripts")->AsList()[0].kind(), tpl::Value::Kind::kJS);
  EXPECT_EQ(v.Find("Extra")->kind(), tpl::Value::Kind::kMap);
}

TEST_F(PageDataTest, SharedNavHTMLStandsForNavHTML) {
  auto shared = std::make_shared<const std::string>("<ul>shared</ul>");
  const struct {
    std::shared_ptr<const std::string> shared;
    const char* want;
  } kCases[] = {{shared, "<ul>shared</ul>"}, {nullptr, "<ul>own</ul>"}};
  for (const auto& c : kCases) {
    TemplateData d;
    d.NavHTML = "<ul>own</ul>";
    d.SharedNavHTML = c.shared;
    tpl::Value copied = ToValue(d);
    ASSERT_NE(copied.Find("NavHTML"), nullptr) << c.want;
    EXPECT_EQ(copied.Find("NavHTML")->kind(), tpl::Value::Kind::kHTML) << c.want;
    EXPECT_EQ(copied.Find("NavHTML")->AsString(), c.want);
    tpl::Value moved = ToValue(std::move(d));
    EXPECT_EQ(moved.Find("NavHTML")->kind(), tpl::Value::Kind::kHTML) << c.want;
    EXPECT_EQ(moved.Find("NavHTML")->AsString(), c.want);
  }
  TemplateData d;
  d.SharedNavHTML = shared;
  EXPECT_EQ(&ToValue(std::move(d)).Find("NavHTML")->AsString(), shared.get());
}

}  // namespace
}  // namespace tq::render
