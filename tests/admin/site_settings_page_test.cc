// The site settings page and API: reading saves (JSON and forms), applying
// them on a copy, what a save leaves out, refusals that change nothing, the
// view and the page.
#include "admin/site_settings_page.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/site_settings.h"
#include "pages_fixture.h"
#include "render/i18n.h"

namespace tq::admin {
namespace {

using namespace testing;

// parseExtText splits on commas, semicolons, whitespace and a few multi-byte separators,
// lower-cases each entry, adds a leading dot and drops repeats; the other two helpers work on
// lists that are already split.
TEST(ExtensionLists, ParseNormaliseAndDisplay) {
  // Trace: "MD" becomes ".md", ".txt" keeps its single dot, the later "md" repeats ".md" and is
  // dropped, and the double space before "yaml" yields no empty entry.
  EXPECT_EQ(parseExtText("MD\xEF\xBC\x8C.txt;md  yaml"),
            (std::vector<std::string>{".md", ".txt", ".yaml"}));
  EXPECT_EQ(parseExtText("a\xE3\x80\x81" "b\xEF\xBC\x9B" "c\n\td,,"),
            (std::vector<std::string>{".a", ".b", ".c", ".d"}));
  // Each entry is trimmed and lower-cased; one that already starts with a dot gets no second dot,
  // so "..x" stays as it is, the empty entry vanishes and "md" is dropped as a repeat of " .MD ".
  EXPECT_EQ(normalizeExtList({" .MD ", "..x", "", "md", "Txt"}),
            (std::vector<std::string>{".md", "..x", ".txt"}));
  // For display one leading dot is stripped and blank entries are skipped, but repeats are kept:
  // ".md" and "md" both print as "md".
  EXPECT_EQ(formatExtDisplayCSV({".md", ".txt", "md", " "}), "md,txt,md");
  EXPECT_EQ(formatExtDisplayCSV({}), "");
}

// Null counts as absent and unknown keys are ignored whatever their type; every refusal carries
// the same message.
TEST(SettingsBody, JSONTypesAreChecked) {
  EXPECT_TRUE(ParseSettingsJSON("{}").ok());
  EXPECT_TRUE(ParseSettingsJSON("{\"name\":null,\"debug\":null,\"unknown\":[1]}").ok());
  // A non-object root, text that is not JSON, a wrong type per field, a fractional integer, a
  // non-string list item and an integer above the signed 64-bit range.
  for (const char* bad : {"[]", "nope", "{\"name\":5}", "{\"max_depth\":\"4\"}", "{\"max_depth\":2.5}",
                          "{\"debug\":\"true\"}", "{\"allowed_extensions\":[1]}",
                          "{\"max_file_size\":18446744073709551615}"}) {
    Result<adminSettingsBody> b = ParseSettingsJSON(bad);
    ASSERT_FALSE(b.ok()) << bad;
    EXPECT_EQ(b.status().message(), "invalid json") << bad;
  }
}

// Form fields are never refused: unreadable numbers become 0, overflowing ones clamp to the int64
// maximum, and out-of-range values such as -3 pass through to be handled when applied.
TEST(SettingsBody, FormFieldsFollowTheirOwnRules) {
  QueryValues f = ParseQuery(
      "name=Docs&max_depth=abc&max_file_size=99999999999999999999999&logo_icon_size=-3"
      "&debug=&lang_enable_switch=&default_directory=&allowed_extensions=md,txt");
  adminSettingsBody b = ParseSettingsForm(f);
  EXPECT_EQ(b.name, "Docs");
  EXPECT_EQ(b.max_depth, 0);
  EXPECT_EQ(b.max_file_size, std::numeric_limits<int64_t>::max());
  EXPECT_EQ(b.logo_icon_size, -3);
  // An empty debug stays unset, while an empty lang_enable_switch is a present false and
  // default_directory= is present as an empty string.
  EXPECT_FALSE(b.debug.has_value());
  EXPECT_EQ(b.lang_enable_switch, false);
  EXPECT_EQ(b.default_directory, "");
  EXPECT_EQ(b.allowed_extensions_text, "md,txt");
  // Fields the form never names stay unset, so applying the body keeps their stored values.
  EXPECT_FALSE(b.keywords.has_value());
  EXPECT_FALSE(b.footer_show_dev_version.has_value());
  // "on" and "1" read as true; another word such as "yes" reads as false.
  EXPECT_EQ(ParseSettingsForm(ParseQuery("debug=on&lang_enable_switch=1")).debug, true);
  EXPECT_EQ(ParseSettingsForm(ParseQuery("debug=yes")).debug, false);
}

// Each test starts from a site seeded with a value of every stored kind; later expectations such
// as "Team Docs", "guide", "#112233" and size 40 come from this seed.
class SiteSettingsTest : public ConsolePagesTest {
 protected:
  void SetUp() override {
    ConsolePagesTest::SetUp();
    // Without the base fixture's config and session the seeding would fail for an unrelated
    // reason.
    if (IsSkipped() || HasFatalFailure()) return;
    // Two folders whose names differ in case let the tests show that directory choices match case
    // exactly and that listings sort upper case first.
    std::filesystem::create_directories("docbase/guide");
    std::filesystem::create_directories("docbase/Reference");
    // A site with stored values of every kind.
    Response seeded = Save(
        "{\"name\":\"Team Docs\",\"keywords\":\"a,b\",\"description\":\"Our handbook\","
        "\"custom_meta_html\":\"<meta name=\\\"x\\\" content=\\\"1\\\">\","
        "\"custom_footer_html\":\"<p>footer</p>\",\"logo_icon\":\"bx-home\",\"logo_icon_color\":\"#112233\","
        "\"logo_icon_shape\":\"circle\",\"logo_icon_size\":40,\"logo_font_size\":20,"
        "\"logo_text_color\":\"#445566\",\"logo\":\"Team\",\"lang_enable_switch\":true,"
        "\"default_directory\":\"guide\",\"max_depth\":6,\"max_file_size_mb\":3,"
        "\"allowed_extensions\":[\"md\",\"TXT\"]}");
    // The seed is itself a save, so it writes one "settings-save" audit line that the counts below
    // include.
    ASSERT_EQ(seeded.status, 200) << seeded.body;
  }

  Response Save(const std::string& json) {
    return Call(HandleAdminSettingsAPI, "POST", "/api/admin/settings", json);
  }
  // Built by hand rather than through Call so the content type can vary, including a JSON type
  // spelled in capitals.
  Response SaveForm(const std::string& body, const std::string& type = "application/x-www-form-urlencoded") {
    Request req = MakePost("/api/admin/settings", type, body, cookie_);
    Response res;
    HandleAdminSettingsAPI(req, res);
    return res;
  }
  const AppConfig& App() { return GetConfig()->App; }
  // Raw bytes of the stored settings, so a refusal can be shown to leave the file byte-for-byte
  // unchanged; a missing file reads as empty.
  std::string SettingsFile() {
    std::ifstream in(kSiteSettingsPath);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Sums over every file in the audit folder, counting a line once if it holds the given act; no
  // folder means zero.
  size_t AuditLines(const std::string& act) {
    size_t n = 0;
    if (!std::filesystem::exists("cache/admin_log")) return 0;
    for (const auto& f : std::filesystem::directory_iterator("cache/admin_log")) {
      std::ifstream in(f.path());
      for (std::string line; std::getline(in, line);) n += line.find("\"act\":\"" + act + "\"") != std::string::npos;
    }
    return n;
  }
};

TEST_P(SiteSettingsTest, AnEmptyBodyKeepsEveryStoredValue) {
  const Config before = *GetConfig();
  Response res = Save("{}");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(Body(res)["message"], "saved");
  EXPECT_EQ(Body(res)["data"]["cache_path"], "./cache/site_settings.json");
  const Config& after = *GetConfig();
  // An empty body is a valid save of nothing: whole config sections compare equal to their earlier
  // state.
  EXPECT_EQ(after.App, before.App);
  EXPECT_EQ(after.Language, before.Language);
  EXPECT_EQ(after.Nav.DefaultDirectory, "guide");
  EXPECT_EQ(after.Document, before.Document);
  EXPECT_EQ(App().Keywords, "a,b");
  EXPECT_EQ(App().CustomFooterHTML, "<p>footer</p>");
  EXPECT_EQ(App().Logo, "Team");
  // A form that names only the site name keeps the rest as well.
  ASSERT_EQ(SaveForm("name=Renamed").status, 200);
  EXPECT_EQ(App().Name, "Renamed");
  EXPECT_EQ(App().Keywords, "a,b");
  EXPECT_EQ(App().LogoIconColor, "#112233");
  // Three saves: the seed in SetUp, the empty JSON body and the one-field form.
  EXPECT_EQ(AuditLines("settings-save"), 3u);
}

// Trace: name and keywords are trimmed, the empty text logo falls back to the name, "bx bx-star"
// keeps "bx-star", " 3AF " becomes "#33aaff", unknown shape "round" becomes "square", icon size 60
// is capped at 48, font size 5 is raised to 12 and the non-hex colour is cleared.
TEST_P(SiteSettingsTest, GivenValuesAreNormalisedAndStored) {
  ASSERT_EQ(Save("{\"name\":\"  My Docs \",\"keywords\":\" k \",\"description\":\"\","
                 "\"custom_meta_html\":\"\",\"logo\":\"\",\"logo_icon\":\"bx bx-star\","
                 "\"logo_icon_color\":\" 3AF \",\"logo_icon_shape\":\"round\",\"logo_icon_size\":60,"
                 "\"logo_font_size\":5,\"logo_text_color\":\"blue\",\"debug\":false,"
                 "\"footer_show_dev_version\":false,\"max_file_size_mb\":5,\"max_file_size\":1000,"
                 "\"allowed_extensions_text\":\"MD\xEF\xBC\x8C.txt;md  yaml\"}")
                .status,
            200);
  EXPECT_EQ(App().Name, "My Docs");
  EXPECT_EQ(App().Keywords, "k");
  EXPECT_EQ(App().Description, "");
  EXPECT_EQ(App().CustomMetaHTML, "");
  EXPECT_EQ(App().Logo, "My Docs");
  EXPECT_EQ(App().LogoIcon, "bx-star");
  EXPECT_EQ(App().LogoIconColor, "#33aaff");
  EXPECT_EQ(App().LogoIconShape, "square");
  EXPECT_EQ(App().LogoIconSize, 48);
  EXPECT_EQ(App().LogoFontSize, 12);
  EXPECT_EQ(App().LogoTextColor, "");
  EXPECT_FALSE(App().Debug);
  EXPECT_EQ(App().FooterShowDevVersion, false);
  // max_file_size_mb wins when both sizes are given: 5 * 1048576 = 5242880 bytes, not 1000.
  EXPECT_EQ(GetConfig()->Document.MaxFileSize, 5 * 1048576);
  EXPECT_EQ(GetConfig()->Document.AllowedExtensions, (std::vector<std::string>{".md", ".txt", ".yaml"}));
  EXPECT_NE(SettingsFile().find("\"My Docs\""), std::string::npos);

  // A zero megabyte count defers to the byte count.
  ASSERT_EQ(Save("{\"max_file_size_mb\":0,\"max_file_size\":1000}").status, 200);
  EXPECT_EQ(GetConfig()->Document.MaxFileSize, 1000);
  // Zero for both sizes and for the depth means no change: 1000 bytes and the seeded depth 6
  // remain.
  ASSERT_EQ(Save("{\"max_file_size_mb\":0,\"max_file_size\":0,\"max_depth\":0}").status, 200);
  EXPECT_EQ(GetConfig()->Document.MaxFileSize, 1000);
  EXPECT_EQ(GetConfig()->Document.MaxDepth, 6);
  // 9223372036854775807 megabytes times 1048576 does not fit in int64; the stored size must still
  // come out positive.
  ASSERT_EQ(Save("{\"max_file_size_mb\":9223372036854775807}").status, 200);
  EXPECT_GT(GetConfig()->Document.MaxFileSize, 0);
}

TEST_P(SiteSettingsTest, ImageLogosMustBeUploadedOnes) {
  // An image logo is trimmed and accepted only as the uploaded path under /cache/logo.
  ASSERT_EQ(Save("{\"logo_type\":\"image\",\"logo\":\" /cache/logo/site_logo.png \"}").status, 200);
  EXPECT_EQ(App().LogoType, "image");
  EXPECT_EQ(App().Logo, "/cache/logo/site_logo.png");
  // Leaving the logo out keeps the uploaded image.
  ASSERT_EQ(Save("{\"keywords\":\"x\"}").status, 200);
  EXPECT_EQ(App().LogoType, "image");
  EXPECT_EQ(App().Logo, "/cache/logo/site_logo.png");
  // A path elsewhere, an empty path and a script URL all get the upload prompt, and the stored
  // image stays.
  for (const char* body : {"{\"logo_type\":\"image\",\"logo\":\"/static/x.png\"}",
                           "{\"logo_type\":\"image\",\"logo\":\"\"}",
                           "{\"logo_type\":\"image\",\"logo\":\"javascript:alert(1)\"}"}) {
    Response res = Save(body);
    EXPECT_EQ(res.status, 400) << body;
    EXPECT_EQ(Body(res)["message"], "Please upload a logo image.") << body;
  }
  EXPECT_EQ(App().Logo, "/cache/logo/site_logo.png");
  // Back to a text logo without a text: the site name, not the image path.
  ASSERT_EQ(Save("{\"logo_type\":\"text\"}").status, 200);
  // The text logo falls back to the seeded site name rather than keeping the image path.
  EXPECT_EQ(App().Logo, "Team Docs");
}

TEST_P(SiteSettingsTest, RefusalsChangeNothing) {
  const std::string before = SettingsFile();
  const Config cfg_before = *GetConfig();
  std::string cjk256, cjk257;
  // Each repeat is three bytes, so 256 repeats are 768 bytes; since 256 is accepted at the end and
  // 257 refused, the keyword limit counts characters, not bytes.
  for (int i = 0; i < 256; ++i) cjk256 += "\xE6\x96\x87";
  cjk257 = cjk256 + "\xE6\x96\x87";
  const struct {
    std::string body;
    const char* message;
  } kCases[] = {
      {"{\"keywords\":\"" + cjk257 + "\"}", "SEO Keywords cannot exceed 256 characters"},
      {"{\"description\":\"" + std::string(513, 'd') + "\"}", "SEO Description cannot exceed 512 characters"},
      {"{\"custom_meta_html\":\"<script>x</script>\"}",
       "Head Meta HTML validation failed: only <meta>, <link> tags and HTML comments are allowed in head meta HTML"},
      {"{\"custom_footer_html\":\"<a href=\\\"javascript:x\\\">x</a>\"}",
       "Footer HTML validation failed: javascript:/vbscript: protocols are not allowed"},
      {"{\"lang_default\":\"xx\"}", "language pack not found"},
      {"{\"default_directory\":\"Guide\"}", "default directory not found"},
      {"{\"default_directory\":\"../guide\"}", "default directory not found"},
      {"{\"name\":3}", "invalid json"},
      {"not json", "invalid json"},
  };
  for (const auto& c : kCases) {
    Response res = Save(c.body);
    EXPECT_EQ(res.status, 400) << c.body;
    EXPECT_EQ(Body(res)["message"], c.message) << c.body;
    EXPECT_EQ(Body(res)["error_code"], 400);
  }
  // After nine refusals the file, the config and the live default language are as before, and only
  // the seed's audit line exists.
  EXPECT_EQ(SettingsFile(), before);
  EXPECT_EQ(*GetConfig(), cfg_before);
  EXPECT_EQ(render::GetI18n().DefaultLang(), "en");
  EXPECT_EQ(AuditLines("settings-save"), 1u);
  ASSERT_EQ(Save("{\"keywords\":\"" + cjk256 + "\"}").status, 200);
}

TEST_P(SiteSettingsTest, LanguageAndDirectoryChoices) {
  // The code is lower-cased before lookup, and the choice reaches the live translation state, not
  // only the stored config.
  ASSERT_EQ(Save("{\"lang_default\":\"ZH-CN\",\"lang_enable_switch\":false}").status, 200);
  EXPECT_EQ(GetConfig()->Language.Default, "zh-cn");
  EXPECT_EQ(render::GetI18n().DefaultLang(), "zh-cn");
  EXPECT_FALSE(render::GetI18n().IsLanguageSwitchAllowed());
  ASSERT_EQ(Save("{\"lang_default\":\"EN\"}").status, 200);
  EXPECT_EQ(GetConfig()->Language.Default, "en");
  ASSERT_EQ(Save("{\"default_directory\":\"Reference\"}").status, 200);
  EXPECT_EQ(GetConfig()->Nav.DefaultDirectory, "Reference");
  // An empty default directory clears the choice; only a non-empty value must exist on disk.
  ASSERT_EQ(Save("{\"default_directory\":\"\"}").status, 200);
  EXPECT_EQ(GetConfig()->Nav.DefaultDirectory, "");
  // Forms: a present empty switch turns it off; an absent one keeps it; an
  // empty debug keeps debug; query fields count as well; a JSON type named
  // only in capitals is read as a form.
  ASSERT_EQ(Save("{\"lang_enable_switch\":true,\"debug\":true}").status, 200);
  ASSERT_EQ(SaveForm("debug=").status, 200);
  EXPECT_TRUE(GetConfig()->Language.EnableSwitch);
  EXPECT_TRUE(App().Debug);
  ASSERT_EQ(SaveForm("lang_enable_switch=").status, 200);
  EXPECT_FALSE(GetConfig()->Language.EnableSwitch);
  // The body is empty; the keywords come from the target's query string.
  Request q = MakePost("/api/admin/settings?keywords=from-query", "application/x-www-form-urlencoded", "", cookie_);
  Response qres;
  HandleAdminSettingsAPI(q, qres);
  ASSERT_EQ(qres.status, 200);
  EXPECT_EQ(App().Keywords, "from-query");
  ASSERT_EQ(SaveForm("{\"keywords\":\"json\"}", "application/JSON").status, 200);
  EXPECT_EQ(App().Keywords, "from-query");
}

TEST_P(SiteSettingsTest, ViewAndMethods) {
  Response get = Call(HandleAdminSettingsAPI, "GET", "/api/admin/settings");
  ASSERT_EQ(get.status, 200);
  Json v = Body(get)["data"];
  // Stored settings plus derived fields such as the folder list, language list, icon link and
  // cache path make 33.
  EXPECT_EQ(v.size(), 33u);
  EXPECT_EQ(v["name"], "Team Docs");
  EXPECT_EQ(v["logo_icon_size"], 40);
  EXPECT_EQ(v["max_file_size_mb"], 3);
  // Byte order puts "Reference" before "guide".
  EXPECT_EQ(v["fs_directories"], Json::parse("[\"Reference\",\"guide\"]"));
  EXPECT_EQ(v["available_languages"], Json::parse("[\"en\",\"zh-cn\"]"));
  EXPECT_EQ(v["favicon_href"], "/favicon.ico");
  EXPECT_EQ(v["cache_path"], "./cache/site_settings.json");
  EXPECT_EQ(Body(get)["message"], "ok");
  Response put = Call(HandleAdminSettingsAPI, "PUT", "/api/admin/settings");
  EXPECT_EQ(put.status, 405);
  EXPECT_EQ(Body(put)["message"], "GET/POST only");
  // The final argument drops the logged-in session, so the read is refused.
  EXPECT_EQ(Call(HandleAdminSettingsAPI, "GET", "/api/admin/settings", "", false).status, 401);
  // kMaxSettingsBody bytes of keywords plus the JSON wrapper exceed the body limit.
  Response big = Save("{\"keywords\":\"" + std::string(kMaxSettingsBody, 'k') + "\"}");
  EXPECT_EQ(big.status, 413);
}

TEST_P(SiteSettingsTest, PageShowsTheStoredValues) {
  // Markup is put straight into the config to check that the page escapes it.
  EditConfig([](Config* c) { c->App.Keywords = "<script>alert(1)</script>"; });
  Request req = MakeRequest("/admin/settings?oauth_err=oauth_denied", "GET", cookie_);
  Response res;
  renderAdminSettings(req, res);
  ASSERT_EQ(res.status, 200) << res.body;
  for (const char* want : {"value=\"Team Docs\"", "value=\"#112233\"", "md,txt", "guide",
                           "Site settings", "&lt;script&gt;alert(1)&lt;/script&gt;", "id=\"admin-oauth-bind\""}) {
    EXPECT_NE(res.body.find(want), std::string::npos) << want;
  }
  // The raw tag never appears, only its escaped form.
  EXPECT_EQ(res.body.find("<script>alert(1)"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(SQLite, SiteSettingsTest, ::testing::Values(DBEngine::kSQLite),
                         testing_db::EngineName);

}  // namespace
}  // namespace tq::admin
