// The privacy-compliance settings: defaults, limits, sanitised bodies, the
// file, both product identities, and the privacy sections.
#include "site/compliance.h"

#include <gtest/gtest.h>

#include "site_pages_fixture.h"

namespace tq::site {
namespace {

using testing::SitePagesTest;

// Enabled with every text left empty, so a save shows which defaults get filled in.
ComplianceSettings On() {
  ComplianceSettings s;
  s.Enabled = true;
  return s;
}

TEST_F(SitePagesTest, ComplianceSaveFillsTheDefaults) {
  // Before any save, compliance is off and nothing shows.
  EXPECT_FALSE(LoadComplianceSettings().Enabled);
  EXPECT_FALSE(CompliancePublicViewForTemplate().ShowFooter);
  // Empty texts are filled from the default language's translations on save.
  ASSERT_TRUE(SaveComplianceSettings(On()).ok());
  ComplianceSettings s = LoadComplianceSettings();
  EXPECT_TRUE(s.Enabled);
  EXPECT_EQ(s.GDPRLink, "Your data") << "translated in the default language";
  EXPECT_EQ(s.CCPATitle, "California privacy (CCPA)");
  EXPECT_EQ(s.CookieTitle, "Cookies & privacy");
  const std::string file = Read("cache/compliance_settings.json");
  // Written as indented JSON, with mode 0644 on disk.
  EXPECT_EQ(file.substr(0, 40), "{\n  \"enabled\": true,\n  \"gdpr_link\": \"You");
  EXPECT_EQ(Mode("cache/compliance_settings.json"), 0644);
  render::CompliancePublicView v = CompliancePublicViewForTemplate();
  EXPECT_TRUE(v.ShowFooter);
  EXPECT_TRUE(v.ShowCookieConsent);
  EXPECT_EQ(v.CCPALink, "California privacy (CCPA)");
  TestResetCompliance();
  EXPECT_EQ(LoadComplianceSettings(), s) << "read back from the file";
}

TEST_F(SitePagesTest, ComplianceLimits) {
  const struct {
    void (*edit)(ComplianceSettings*);
    const char* error;  // "" when saved
  } kCases[] = {
      {[](ComplianceSettings* s) { s->GDPRLink = std::string(80, 'l'); }, ""},
      {[](ComplianceSettings* s) { s->GDPRLink = std::string(81, 'l'); }, "内容过长"},
      {[](ComplianceSettings* s) { s->CCPALink = std::string(27, 'l') + "链"; }, ""},
      {[](ComplianceSettings* s) { s->GDPRTitle = std::string(121, 't'); }, "内容过长"},
      {[](ComplianceSettings* s) { s->CookieBody = std::string(960, 'c'); }, ""},
      {[](ComplianceSettings* s) { s->CookieBody = std::string(961, 'c'); }, "内容过长"},
      {[](ComplianceSettings* s) { s->CookieTitle = std::string(121, 't'); }, "内容过长"},
      {[](ComplianceSettings* s) { s->GDPRBody = "<script></script>"; }, "正文不能为空"},
      {[](ComplianceSettings* s) { s->CCPABody = " <iframe src=\"x\"></iframe> "; }, "正文不能为空"},
      {[](ComplianceSettings* s) { s->GDPRBody = std::string(32769, 'b'); }, "page body too long"},
  };
  // Links pass at 80 and fail at 81, titles fail at 121, and the cookie body passes at 960 and
  // fails at 961. Bodies are cleaned first and must leave something behind, and no body may exceed
  // 32768 bytes.
  for (const auto& c : kCases) {
    ComplianceSettings s = On();
    c.edit(&s);
    EXPECT_EQ(SaveComplianceSettings(s).message(), c.error) << c.error;
  }
  ComplianceSettings script = On();
  // A script element is removed, but the text inside it is kept.
  script.GDPRBody = "<script>kept text</script>";
  ASSERT_TRUE(SaveComplianceSettings(script).ok());
  EXPECT_EQ(LoadComplianceSettings().GDPRBody, "kept text");
}

TEST_F(SitePagesTest, RefusedSaveWritesNothing) {
  ASSERT_TRUE(SaveComplianceSettings(On()).ok());
  const std::string before = Read("cache/compliance_settings.json");
  ComplianceSettings bad = On();
  bad.Enabled = false;
  bad.CookieBody = std::string(961, 'c');
  // The save is refused even though it also tries to switch compliance off. Neither the file nor
  // the loaded settings change.
  EXPECT_FALSE(SaveComplianceSettings(bad).ok());
  EXPECT_EQ(Read("cache/compliance_settings.json"), before);
  EXPECT_TRUE(LoadComplianceSettings().Enabled);
}

TEST_F(SitePagesTest, SecondIdentityNeverShowsCompliance) {
  Write("cache/compliance_settings.json", R"({"enabled":true,"gdpr_link":"G"})");
  // Only the second identity is forced off, whatever the file says. Its view is empty and its save
  // is refused, and its privacy body only loses the stored sections without gaining new ones.
  EXPECT_TRUE(internal::LoadComplianceSettingsAs(false).Enabled);
  EXPECT_FALSE(internal::LoadComplianceSettingsAs(true).Enabled);
  EXPECT_FALSE(internal::CompliancePublicViewAs(true).ShowFooter);
  EXPECT_EQ(internal::CompliancePublicViewAs(true).GDPRLink, "");
  EXPECT_EQ(internal::SaveComplianceSettingsAs(true, On()).message(),
            "intl compliance is not available on this edition");
  EXPECT_EQ(internal::ApplyComplianceToPrivacyBodyAs(true, "<p>x</p><section id=\"ccpa\">c</section>"), "<p>x</p>");
  EXPECT_NE(internal::ApplyComplianceToPrivacyBodyAs(false, "<p>x</p>").find("<section id=\"ccpa\">"),
            std::string::npos);
}

TEST_F(SitePagesTest, PrivacySections) {
  ComplianceSettings s = On();
  s.GDPRTitle = " A & <B> ";
  s.GDPRBody = "<p>g</p>";
  s.CCPATitle = "C";
  s.CCPABody = "<p>c</p>";
  // The title is trimmed and escaped, and the body is inserted as stored.
  EXPECT_EQ(BuildCompliancePrivacySectionsHTML(s),
            "<section id=\"data-rights\"><h2>A &amp; &lt;B&gt;</h2><p>g</p></section>"
            "<section id=\"ccpa\"><h2>C</h2><p>c</p></section>");
  s.Enabled = false;
  EXPECT_EQ(BuildCompliancePrivacySectionsHTML(s), "");

  const struct {
    const char* in;
    const char* out;
  } kStrip[] = {
      {"<p>a</p><section id=\"data-rights\"><h2>x</h2></section>", "<p>a</p>"},
      {"<SECTION class=\"k\" ID = 'CCPA'>\n<p>y</p></Section><p>b</p>", "<p>b</p>"},
      {"<section id=\"other\">z</section>", "<section id=\"other\">z</section>"},
      {"<section id=\"ccpa\">1</section><section id=\"ccpa\">2</section> ", ""},
  };
  // Only sections whose id is data-rights or ccpa are removed. They match in any case, quoting,
  // spacing or attribute order, every repeat goes, and trailing blanks are trimmed.
  for (const auto& c : kStrip) EXPECT_EQ(StripCompliancePrivacySections(c.in), c.out) << c.in;

  // Off: the stored sections go and none are added; on: the current ones once.
  EXPECT_EQ(ApplyComplianceToPrivacyBody("<p>p</p><section id=\"ccpa\">old</section>"), "<p>p</p>");
  ASSERT_TRUE(SaveComplianceSettings(On()).ok());
  // When on, the stored section is replaced by the current one, placed after the body and a
  // newline.
  std::string body = ApplyComplianceToPrivacyBody("<p>p</p><section id=\"data-rights\">old</section>");
  EXPECT_EQ(body.substr(0, 34), "<p>p</p>\n<section id=\"data-rights\"");
  EXPECT_EQ(body.find("old"), std::string::npos);
  // An empty body gives just the sections.
  EXPECT_EQ(ApplyComplianceToPrivacyBody("").substr(0, 25), "<section id=\"data-rights\"");
}

TEST_F(SitePagesTest, ADamagedComplianceFileGivesTheDefaultsOff) {
  // Truncated JSON and a non-boolean enabled both give the defaults with compliance off. The reset
  // between the two writes makes the second file be read instead of the cached result.
  Write("cache/compliance_settings.json", "{\"enabled\": tru");
  EXPECT_FALSE(LoadComplianceSettings().Enabled);
  EXPECT_EQ(LoadComplianceSettings().GDPRTitle, "Your rights (GDPR)");
  TestResetCompliance();
  Write("cache/compliance_settings.json", "{\"enabled\": \"yes\"}");
  EXPECT_FALSE(LoadComplianceSettings().Enabled);
}

}  // namespace
}  // namespace tq::site
