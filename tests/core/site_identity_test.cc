/*
 * Checks the helpers that choose stock names, keywords, descriptions and logos for whichever of
 * two brand identities is in force, and those that normalise logo, colour, size and share
 * settings. Tests publish a whole record through PublishConfig, and readers such as AppSiteName
 * then read that published record. SetOfficialBrand switches the identity for the whole process,
 * so every test that changes it must switch back before it ends. The share tests pin the fixed
 * platform catalogue and show how normalisation fills it in.
 */
#include "core/site_identity.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/product.h"
#include "core/site_settings.h"

namespace tq {
namespace {

// Publishes a record with the given app section for the readers under test.
void PublishApp(const AppConfig& app) {
  // Starting from DefaultConfig leaves every section other than App at its default, so only the
  // app fields under test differ.
  auto cfg = std::make_shared<Config>(DefaultConfig());
  cfg->App = app;
  PublishConfig(cfg);
}

// Switches to the second identity for the scope.
struct SecondIdentityScope {
  // SetOfficialBrand changes process-wide state, and the destructor restores the first identity so
  // later cases and tests start from it.
  SecondIdentityScope() { SetOfficialBrand("quenlyx", ""); }
  ~SecondIdentityScope() { SetOfficialBrand("tolvanic", ""); }
};

// A name matching either identity's stock name becomes the display name of the identity in force,
// whether it is trimmed, in another case, bare or bracketed; for example "  tolvanic " under the
// second identity yields the second identity's full name. A custom name such as " My Docs " is
// only trimmed.
TEST(AppSiteName, StockNamesOfEitherIdentityFollowTheIdentityInForce) {
  const struct { const char* name; const char* first; const char* second; } kCases[] = {
      {"", "Tolvanic", "澄衡手册(Quenlyx)"},
      {"  tolvanic ", "Tolvanic", "澄衡手册(Quenlyx)"},
      {"TOLVANIC", "Tolvanic", "澄衡手册(Quenlyx)"},
      {"Quenlyx", "Tolvanic", "澄衡手册(Quenlyx)"},
      {"澄衡手册", "Tolvanic", "澄衡手册(Quenlyx)"},
      {"澄衡手册(QUENLYX)", "Tolvanic", "澄衡手册(Quenlyx)"},
      {" My Docs ", "My Docs", "My Docs"},
  };
  for (const auto& c : kCases) {
    AppConfig app;
    app.Name = c.name;
    PublishApp(app);
    EXPECT_EQ(AppSiteName(), c.first) << c.name;
    // The scope ends with each loop pass, so the next case's first check runs under the first
    // identity again.
    SecondIdentityScope second;
    EXPECT_EQ(AppSiteName(), c.second) << c.name;
  }
}

// Set values are trimmed (" About " gives "About"), and blank ones fall back to defaults of the
// identity in force.
TEST(AppSiteKeywords, FallsBackToIdentityDefaults) {
  AppConfig app;
  app.Keywords = "a,b";
  app.Description = " About ";
  PublishApp(app);
  EXPECT_EQ(AppSiteKeywords(), "a,b");
  EXPECT_EQ(AppSiteDescription(), "About");
  // A whitespace-only value counts as blank, just as an empty one does.
  app.Keywords = "  ";
  app.Description = "";
  PublishApp(app);
  EXPECT_EQ(AppSiteKeywords(), DefaultSiteKeywords());
  EXPECT_EQ(AppSiteDescription(), "Tolvanic — filesystem-first developer handbook and docs site");
  EXPECT_EQ(ResolveDisplayLogoText("  "), "Tolvanic");
  EXPECT_EQ(ResolveDisplayLogoText(" Logo "), "Logo");
  SecondIdentityScope second;
  // The same published record now yields the second identity's keywords, so defaults are chosen
  // when read, not when published.
  EXPECT_EQ(AppSiteKeywords(), "开发者手册,文档站,Markdown,知识库,澄衡手册");
}

// Empty input and the current identity's names in any case and spacing count as stock. The other
// identity's name is not stock but is reported as the opposite brand, and empty input is never
// opposite.
TEST(StockLogo, FamiliesOfBothIdentities) {
  EXPECT_TRUE(isStockSiteLogo(""));
  EXPECT_TRUE(isStockSiteLogo(" TolVanic "));
  EXPECT_FALSE(isStockSiteLogo("quenlyx"));
  EXPECT_TRUE(isOppositeBrandPackLogo("quenlyx"));
  EXPECT_FALSE(isOppositeBrandPackLogo(""));
  EXPECT_FALSE(isOppositeBrandPackLogo("Tolvanic"));
  SecondIdentityScope second;
  EXPECT_TRUE(isStockSiteLogo("澄衡手册"));
  EXPECT_TRUE(isOppositeBrandPackLogo("tolvanic"));
}

// The last token with a bx-, bxs- or bxl- prefix is kept in lower case, so "a b bx-x" gives
// "bx-x". Blank input gives empty output. Any other text gives "bx-book", including a bare "bx-",
// a wrong prefix or a non-ASCII suffix.
TEST(NormalizeLogoIcon, TakesABoxiconsClass) {
  const struct { const char* in; const char* want; } kCases[] = {
      {"bx bx-home", "bx-home"}, {"bxs bxs-star", "bxs-star"}, {"fa fa-home", "bx-book"},
      {" BX-Home ", "bx-home"},  {"bxl-github", "bxl-github"}, {"", ""},
      {"   ", ""},               {"bx-", "bx-book"},           {"a b bx-x", "bx-x"},
      {"bx  bx-cog", "bx-cog"},  {"bx-\xff", "bx-book"},       {"bxx-a", "bx-book"},
  };
  for (const auto& c : kCases) EXPECT_EQ(NormalizeLogoIcon(c.in), c.want) << c.in;
}

// A valid three- or six-digit hex colour is trimmed, given "#", expanded and lower-cased (" 3AF "
// gives "#33aaff"). On invalid input the icon colour falls back to "#2563eb" while the text colour
// becomes empty.
TEST(NormalizeLogoColors, IconDefaultsTextEmpties) {
  const struct { const char* in; const char* icon; const char* text; } kCases[] = {
      {" 3AF ", "#33aaff", "#33aaff"}, {"blue", "#2563eb", ""},   {"", "#2563eb", ""},
      {"#A1B2C3", "#a1b2c3", "#a1b2c3"}, {"#1234", "#2563eb", ""}, {"\xc3\x28", "#2563eb", ""},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(NormalizeLogoIconColor(c.in), c.icon) << c.in;
    EXPECT_EQ(NormalizeLogoTextColor(c.in), c.text) << c.in;
  }
  EXPECT_EQ(NormalizeLogoIconShape(" Circle "), "circle");
  // Shapes are trimmed and lower-cased, and an unknown shape such as "round" becomes "square".
  EXPECT_EQ(NormalizeLogoIconShape("round"), "square");
}

// A zero or negative icon size becomes 28, and other values are clamped to 16..48 (10 gives 16, 60
// gives 48). A zero or negative font size becomes 16, clamped to 12..36. Type and logo path are
// trimmed, and the icon stays empty for an image logo.
TEST(NormalizeAppLogoFields, ClampsSizes) {
  const struct { int64_t icon, icon_want, font, font_want; } kCases[] = {
      {0, 28, 0, 16}, {10, 16, 5, 12}, {30, 30, 20, 20}, {60, 48, 40, 36}, {-3, 28, -1, 16},
  };
  for (const auto& c : kCases) {
    AppConfig app;
    app.LogoIconSize = c.icon;
    app.LogoFontSize = c.font;
    app.LogoType = " image ";
    app.Logo = " /logo.png ";
    NormalizeAppLogoFields(&app);
    EXPECT_EQ(app.LogoIconSize, c.icon_want) << c.icon;
    EXPECT_EQ(app.LogoFontSize, c.font_want) << c.font;
    EXPECT_EQ(app.LogoType, "image");
    EXPECT_EQ(app.Logo, "/logo.png");
    EXPECT_EQ(app.LogoIcon, "");
  }
  // A null pointer must be ignored rather than dereferenced.
  NormalizeAppLogoFields(static_cast<AppConfig*>(nullptr));
}

// The catalogue order is fixed: "link" first, a messaging entry at index 4, "x" at index 7 and
// "douban" last in the "chinese" group. The default config lists all 20.
TEST(SharePlatformCatalog, TwentyPlatformsInOrder) {
  const auto& cat = SharePlatformCatalog();
  ASSERT_EQ(cat.size(), 20u);
  EXPECT_STREQ(cat.front().key, "link");
  EXPECT_STREQ(cat[4].group, "messaging");
  EXPECT_STREQ(cat[7].key, "x");
  EXPECT_STREQ(cat.back().key, "douban");
  EXPECT_STREQ(cat.back().group, "chinese");
  EXPECT_EQ(DefaultConfig().Share.Platforms.size(), 20u);
}

// Unknown keys such as "myspace" are dropped, missing catalogue keys are added as enabled, and
// given values such as "x" off are kept. An unset bar flag becomes true.
TEST(NormalizeShareConfig, KeepsCatalogueKeysOnly) {
  ShareConfig a;
  a.Platforms = {{"x", false}, {"myspace", true}};
  normalizeShareConfig(&a);
  EXPECT_EQ(a.BarEnabled, std::optional<bool>(true));
  ASSERT_EQ(a.Platforms.size(), 20u);
  for (const auto& [k, on] : a.Platforms) EXPECT_EQ(on, k != "x") << k;

  ShareConfig b;
  b.BarEnabled = false;
  // With no platforms given, a false bar flag is still forced to true; in case c, where platforms
  // are present, false is kept.
  normalizeShareConfig(&b);
  EXPECT_EQ(b.BarEnabled, std::optional<bool>(true));
  EXPECT_EQ(b.Platforms.size(), 20u);

  ShareConfig c;
  c.BarEnabled = false;
  c.Platforms = {{"qq", false}};
  normalizeShareConfig(&c);
  EXPECT_EQ(c.BarEnabled, std::optional<bool>(false));
  EXPECT_FALSE(c.Platforms.at("qq"));
}

// The published record keeps its raw single entry while readers get a filled 20-entry map.
// Changing or clearing that map leaves later reads unaffected.
TEST(GetSharePlatforms, ReturnsACopyOwnedByTheCaller) {
  auto cfg = std::make_shared<Config>(DefaultConfig());
  cfg->Share.BarEnabled = false;
  cfg->Share.Platforms = {{"x", false}};
  PublishConfig(cfg);
  // Here the bar flag stays false because platforms were given.
  EXPECT_FALSE(IsShareBarEnabled());
  std::map<std::string, bool> m = GetSharePlatforms();
  EXPECT_EQ(m.size(), 20u);
  EXPECT_FALSE(m.at("x"));
  m["x"] = true;
  m.clear();
  EXPECT_EQ(GetConfig()->Share.Platforms.size(), 1u);
  EXPECT_FALSE(GetSharePlatforms().at("x"));
}

// Reading twice after each publish shows that no map from an earlier record is served after a new
// one is published.
TEST(GetSharePlatforms, FollowsEachNewlyPublishedConfiguration) {
  for (bool on : {false, true, false}) {
    auto cfg = std::make_shared<Config>(DefaultConfig());
    cfg->Share.Platforms = {{"x", on}, {"qq", !on}};
    PublishConfig(cfg);
    for (int round = 0; round < 2; ++round) {
      std::map<std::string, bool> m = GetSharePlatforms();
      EXPECT_EQ(m.at("x"), on);
      EXPECT_EQ(m.at("qq"), !on);
    }
  }
}

}  // namespace
}  // namespace tq
