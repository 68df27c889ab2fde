// Site pages: routes, the pack and overlay merge with its fallback, saving
// and deleting overlays, and the public page handler.
#include "site/site_pages.h"

#include <gtest/gtest.h>

#include "core/json.h"
#include "site/compliance.h"
#include "site_pages_fixture.h"

namespace tq::site {
namespace {

using testing::SitePagesTest;

// Builds the two-key content map that the overlay and content functions work with.
PageContent TitleBody(const std::string& title, const std::string& body) {
  return {{"page.title", title}, {"page.body", body}};
}

TEST_F(SitePagesTest, RoutesTakeOneSegmentThatIsAPageStem) {
  // Creating the custom page is what makes /faq a route in the table below.
  ASSERT_TRUE(CreateCustomPublicPage("faq", "FAQ", "en").ok());
  // After creation both /faq and /FAQ count, while the built-in /Help does not. Extra segments,
  // doubled slashes, the root and the reserved /admin, /search and /announcements never count.
  const struct {
    const char* path;
    bool page;
  } kCases[] = {
      {"/help", true},  {"/help/", true},   {" /about ", true}, {"/Help", false}, {"/help/extra", false},
      {"/", false},     {"", false},        {"/faq", true},     {"/FAQ", true},   {"/admin", false},
      {"/search", false}, {"//help", false}, {"/announcements", false},
  };
  for (const auto& c : kCases) EXPECT_EQ(IsPublicSitePagePath(c.path), c.page) << c.path;
  // PublicPageRoutePath trims the stem and returns an empty string for a stem it does not accept.
  EXPECT_EQ(PublicPageRoutePath(" terms "), "/terms");
  EXPECT_EQ(PublicPageRoutePath("Terms"), "");
  EXPECT_EQ(PublicPageRoutePath("FAQ"), "/FAQ");
}

TEST_F(SitePagesTest, ContentMergesPackAndOverlayAndFallsBack) {
  // zh_CN is accepted for the zh-cn pack, whose file starts with a byte-order mark.
  PageContent zh = EffectivePublicPageContent("zh_CN", "help");
  EXPECT_EQ(zh["page.title"], "帮助") << "the byte-order mark is skipped";
  EXPECT_EQ(zh["page.body"], "<p>zh help</p>");
  // An unknown stem yields an empty map, not empty texts.
  EXPECT_TRUE(EffectivePublicPageContent("en", "nope").empty());

  // An empty overlay title hides the pack's; the fallback's last word is the
  // default language's overlay, so the page shows its stem.
  PageContent mine = TitleBody("", "<p>mine</p>");
  ASSERT_TRUE(SavePublicPageOverlay("en", "help", &mine).ok());
  PageContent en = ResolvePublicPageContent("en", "help");
  EXPECT_EQ(en["page.title"], "");
  EXPECT_EQ(en["page.body"], "<p>mine</p>");
  Response help = Call("/help");
  EXPECT_NE(help.body.find("<title>help · "), std::string::npos) << help.body;

  // A missing body is taken from another language; no file at all gives empties.
  EXPECT_EQ(ResolvePublicPageContent("en", "terms")["page.body"], "<p>zh terms</p>");
  PageContent contact = ResolvePublicPageContent("en", "contact");
  // Even with no files, both keys are present with empty values, and the page heading shows the
  // stem.
  EXPECT_EQ(contact.size(), 2u);
  EXPECT_EQ(contact["page.title"], "");
  Response r = Call("/contact");
  EXPECT_NE(r.body.find("<h1 class=\"tq-page__title\">contact</h1>"), std::string::npos);
}

TEST_F(SitePagesTest, SavingAnOverlayChecksAndWritesOneFile) {
  // Both texts sit exactly at their limits: 120 title characters once the trailing space is
  // trimmed, and 32768 body characters.
  PageContent ok = TitleBody(std::string(120, 'T') + " ", std::string(32768, 'b'));
  // The language code is matched without regard to case and stored under its lowercase folder,
  // which en-US also maps to.
  ASSERT_TRUE(SavePublicPageOverlay("EN", "about", &ok).ok());
  const std::string path = "cache/public_pages/en/about.json";
  EXPECT_EQ(PublicPageOverlayPath("en-US", "about"), path);
  // The file is two-space indented JSON with sorted keys and no trailing newline.
  EXPECT_EQ(Read(path), "{\n  \"page.body\": \"" + std::string(32768, 'b') + "\",\n  \"page.title\": \"" +
                            std::string(120, 'T') + "\"\n}");
  EXPECT_EQ(Mode(path), 0644);
  EXPECT_TRUE(PublicPageOverlayConfigured("en", "about"));

  // Each case fails one check: one character over either limit, a stem that does not exist or has
  // the wrong case, a language with no pack, or a path-like language. Nothing is written for any
  // of them.
  const struct {
    const char* lang;
    const char* stem;
    PageContent values;
    const char* error;
  } kRefused[] = {
      {"en", "contact", TitleBody(std::string(121, 'T'), ""), "page title too long"},
      {"en", "contact", TitleBody("", std::string(32769, 'b')), "page body too long"},
      {"en", "nope", TitleBody("t", ""), "invalid public page stem"},
      {"en", "Help", TitleBody("t", ""), "invalid public page stem"},
      {"fr", "contact", TitleBody("t", ""), "unknown content language"},
      {"../../etc", "contact", TitleBody("t", ""), "unknown content language"},
      {"en/../../x", "contact", TitleBody("t", ""), "unknown content language"},
  };
  for (const auto& c : kRefused) {
    Status s = SavePublicPageOverlay(c.lang, c.stem, &c.values);
    EXPECT_EQ(s.message(), c.error) << c.lang << " " << c.stem;
  }
  EXPECT_FALSE(Exists("cache/public_pages/en/contact.json"));
  EXPECT_FALSE(Exists("cache/public_pages/fr"));
  // PublicPageOverlayPath returns an empty string for any language it rejects, so no path outside
  // the overlay folder is formed.
  for (const char* lang : {"../../etc", "..", "en/..", "fr"}) {
    EXPECT_EQ(PublicPageOverlayPath(lang, "help"), "") << lang;
  }

  // A null map stores both texts empty; the stored body is sanitised.
  ASSERT_TRUE(SavePublicPageOverlay("zh-cn", "contact", nullptr).ok());
  EXPECT_EQ(EffectivePublicPageContent("zh-cn", "contact")["page.title"], "");
  PageContent evil = TitleBody("x", "<p onclick=\"a()\">hi</p><script>alert(1)</script>");
  ASSERT_TRUE(SavePublicPageOverlay("en", "contact", &evil).ok());
  // Event attributes are stripped and the script element removed, while its text stays.
  EXPECT_EQ(EffectivePublicPageContent("en", "contact")["page.body"], "<p>hi</p>alert(1)");
}

TEST_F(SitePagesTest, DeletingAnOverlayFallsBackToThePack) {
  PageContent mine = TitleBody("Mine", "<p>mine</p>");
  ASSERT_TRUE(SavePublicPageOverlay("en", "help", &mine).ok());
  ASSERT_TRUE(DeletePublicPageOverlay("en", "help").ok());
  EXPECT_FALSE(PublicPageOverlayConfigured("en", "help"));
  EXPECT_EQ(EffectivePublicPageContent("en", "help")["page.title"], "Help");
  // A second delete succeeds; bad stems and languages are refused with the same messages as
  // saving.
  EXPECT_TRUE(DeletePublicPageOverlay("en", "help").ok()) << "a missing file is no error";
  EXPECT_EQ(DeletePublicPageOverlay("en", "nope").message(), "invalid public page stem");
  EXPECT_EQ(DeletePublicPageOverlay("../..", "help").message(), "unknown content language");
}

TEST_F(SitePagesTest, PublicPageAnswers) {
  // The trailing slash is accepted, and the page carries the en pack's footer links and a link to
  // the news page.
  Response get = Call("/help/");
  ASSERT_EQ(get.status, 200) << get.body;
  for (const char* want : {"<title>Help · ", "<p>en help</p>", "data-tq-page=\"site-help\"",
                           "href=\"/announcements\"", "href=\"/terms\">Terms</a>"}) {
    EXPECT_NE(get.body.find(want), std::string::npos) << want;
  }
  // The lang query parameter selects the zh-cn pack.
  Response zh = Call("/help?lang=zh-cn");
  EXPECT_NE(zh.body.find("<p>zh help</p>"), std::string::npos);
  // HEAD answers like GET; other methods get 405 with a plain-text body.
  EXPECT_EQ(Call("/help", "HEAD").status, 200);
  Response post = Call("/help", "POST");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.body, "method not allowed\n");
  // Unknown stems, extra segments and a built-in stem in the wrong case all get the same plain 404
  // body.
  for (const char* path : {"/nope", "/help/extra", "/Help"}) {
    Response r = Call(path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, "404 page not found\n") << path;
  }
}

TEST_F(SitePagesTest, StoredBodiesAreShownHarmless) {
  // Written by hand (or by an older version), not through the save.
  Write("cache/public_pages/en/about.json",
        R"({"page.title":"<b>About</b>","page.body":"<p>ok</p><img src=x onerror=alert(1)><a href=javascript:alert(2)>l</a><scr<script>ipt>alert(3)</script>"})");
  Response r = Call("/about");
  ASSERT_EQ(r.status, 200);
  // The title is escaped as text, while the body is sanitised: attributes are quoted, event
  // handlers and javascript: hrefs are removed, and a split script tag does not reassemble.
  EXPECT_NE(r.body.find("&lt;b&gt;About&lt;/b&gt;"), std::string::npos);
  EXPECT_NE(r.body.find("<p>ok</p><img src=\"x\"><a>l</a>"), std::string::npos) << r.body;
  for (const char* bad : {"onerror", "javascript:", "<script>alert", "alert(2)"}) {
    EXPECT_EQ(r.body.find(bad), std::string::npos) << bad;
  }
  // A body over the limit is shown escaped.
  Write("cache/public_pages/en/terms.json",
        "{\"page.title\":\"T\",\"page.body\":\"<i>" + std::string(32769, 'x') + "</i>\"}");
  Response big = Call("/terms");
  EXPECT_NE(big.body.find("&lt;i&gt;xxx"), std::string::npos);
}

TEST_F(SitePagesTest, PrivacyPageCarriesTheComplianceSectionsOnce) {
  Write("cache/public_pages/en/privacy.json",
        R"({"page.title":"Privacy","page.body":"<p>Policy.</p><SECTION class=\"x\" ID='data-rights'><h2>old</h2></SECTION>"})");
  Response off = Call("/privacy");
  EXPECT_NE(off.body.find("<p>Policy.</p>"), std::string::npos);
  // With compliance off, the stored data-rights section is removed even though its tag and ID are
  // in upper case and it has other attributes.
  EXPECT_EQ(off.body.find("<h2>old</h2>"), std::string::npos) << "stored sections go while the set is off";

  ComplianceSettings s;
  s.Enabled = true;
  s.GDPRTitle = "Rights & more";
  // The next render sees the saved settings, and the GDPR title is escaped inside its heading.
  ASSERT_TRUE(SaveComplianceSettings(s).ok());
  Response on = Call("/privacy");
  size_t first = on.body.find("<section id=\"data-rights\">");
  ASSERT_NE(first, std::string::npos) << on.body;
  // Searching again past the first match checks that the section appears once, replacing the
  // stored one.
  EXPECT_EQ(on.body.find("<section id=\"data-rights\">", first + 1), std::string::npos);
  EXPECT_NE(on.body.find("<p>Policy.</p>\n<section id=\"data-rights\"><h2>Rights &amp; more</h2><p>You may access"),
            std::string::npos);
  EXPECT_NE(on.body.find("<section id=\"ccpa\"><h2>California privacy (CCPA)</h2>"), std::string::npos);
  EXPECT_NE(on.body.find("href=\"/privacy#data-rights\">Your data</a>"), std::string::npos);
  EXPECT_NE(on.body.find("data-tq-cookie hidden"), std::string::npos);

  // Section bodies edited by hand are made harmless before they are shown.
  Write("cache/compliance_settings.json",
        R"({"enabled":true,"gdpr_body":"<p>g</p><img src=x onerror=alert(1)>","ccpa_body":"<script>alert(2)</script>c"})");
  // The compliance settings are read again only after this reset, so the hand-written file takes
  // effect.
  TestResetCompliance();
  Response hand = Call("/privacy");
  EXPECT_NE(hand.body.find("<p>g</p><img src=\"x\"></section>"), std::string::npos) << hand.body;
  EXPECT_EQ(hand.body.find("onerror"), std::string::npos);
  EXPECT_EQ(hand.body.find("<script>alert(2)"), std::string::npos);
}

}  // namespace
}  // namespace tq::site
