#include "render/i18n.h"

#include <gtest/gtest.h>

#include "core/work_dir_fixture.h"
#include "request_util.h"

namespace tq::render {
namespace {

TEST(NormalizeLang, OneNormalForm) {
  const struct { const char* in; const char* want; } kCases[] = {
      {"  ZH_cn ", "zh-cn"}, {"zh_TW", "zh-tw"}, {"EN-us", "en"}, {"", "zh-cn"},
      {"en_GB", "en"},       {"zh-Hans", "zh-cn"}, {"pt_BR", "pt-br"}, {"fr", "fr"},
  };
  for (const auto& c : kCases) EXPECT_EQ(normalizeLang(c.in), c.want) << c.in;
}

TEST(IsSafeLangCode, OnlyLettersDigitsAndDash) {
  EXPECT_TRUE(IsSafeLangCode("zh-cn"));
  EXPECT_TRUE(IsSafeLangCode("pt-br"));
  EXPECT_FALSE(IsSafeLangCode(""));
  for (const char* bad : {"..", "../x", "en/x", "en.json", "a b", "en\\x", "%2e%2e"}) {
    EXPECT_FALSE(IsSafeLangCode(normalizeLang(bad))) << bad;
  }
}

class I18nTest : public WorkDirTest {
 protected:
  void SetUp() override {
    WorkDirTest::SetUp();
    TestResetI18n();
    Write("language/en/common.json",
          R"({"lang.pack.label":"English","footer.link_community":"Community","only.en":"E","blank":""})");
    Write("language/zh-cn/common.json",
          R"({"lang.pack.label":"简体中文","footer.link_community":"社区","only.zh":"仅中文","blank":"空"})");
    Write("language/fr/common.json", R"({"lang.pack.label":"Français"})");
    Write("language/fr/fr.svg", "<svg/>");
    Write("language/zh-cn/cn.svg", "<svg/>");
    Write("language/de/other.json", R"({"a":"b"})");  // no common.json: not a pack
  }
  void TearDown() override {
    TestResetI18n();
    WorkDirTest::TearDown();
  }
};

TEST_F(I18nTest, TranslateFallsBackToDefaultThenChineseThenKey) {
  I18n& t = InitI18n("./language", "en");
  EXPECT_EQ(t.TLang("en", "footer.link_community"), "Community");
  EXPECT_EQ(t.TLang("zh-cn", "footer.link_community"), "社区");
  EXPECT_EQ(t.TLang("en", "only.zh"), "仅中文");     // last resort pack
  EXPECT_EQ(t.TLang("en", "blank"), "空");            // empty text counts as missing
  EXPECT_EQ(t.TLang("fr", "only.en"), "E");           // default language
  EXPECT_EQ(t.TLang("en", "no.such.key"), "no.such.key");
  EXPECT_EQ(t.TLang("xx", "only.en"), "E");           // missing pack: default stands in
  EXPECT_EQ(t.TLang("../../etc", "only.en"), "E");    // never a path outside the folder
}

TEST_F(I18nTest, LoadErrors) {
  Write("language/bad/common.json", "{not json");
  Write("language/inst/install.json", R"({"a":"b"})");
  Write("language/inst/public/help.json", R"({"a":"b"})");
  I18n t("./language", "");  // the empty default normalises to zh-cn
  EXPECT_NE(t.LoadLanguage("bad").message().find("parse ./language/bad/common.json"),
            std::string::npos);
  EXPECT_EQ(t.LoadLanguage("inst").message(), "empty language pack: inst");
  I18n none("./nowhere", "en");
  EXPECT_EQ(none.LoadLanguage("en").message(), "language dir missing: ./nowhere/en");
}

TEST_F(I18nTest, PackFilesMergeInLexicalOrderAndSkipPageTexts) {
  Write("language/en/a/z.json", R"({"dup":"from a/z"})");
  Write("language/en/b.json", R"({"dup":"from b"})");
  Write("language/en/public/help.json", R"({"help.key":"H"})");
  Write("language/en/public/faq.json", R"({"faq.key":"F"})");
  Write("language/en/sub/INSTALL.JSON", R"({"inst.key":"I"})");
  I18n t("./language", "en");
  testing::internal::CaptureStderr();
  ASSERT_TRUE(t.LoadLanguage("en").ok());
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(t.Translate("en", "dup"), "from b");
  EXPECT_EQ(t.Translate("en", "faq.key"), "F");
  EXPECT_EQ(t.Translate("en", "help.key"), "help.key");
  EXPECT_EQ(t.Translate("en", "inst.key"), "inst.key");
  EXPECT_NE(log.find("[i18n] duplicate key \"dup\" in b.json (also a/z.json); later file wins"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[i18n] loaded en ("), std::string::npos);
}

TEST_F(I18nTest, PackDiscoveryAndDescription) {
  std::filesystem::create_directories("language/zh_CN");
  Write("language/zh_CN/common.json", "{}");
  Write("language/.hidden/common.json", "{}");
  EXPECT_EQ(ListLanguagePacks("./language"), (std::vector<std::string>{"en", "fr", "zh-cn"}));
  EXPECT_TRUE(LanguagePackExists("./language", "EN"));
  EXPECT_FALSE(LanguagePackExists("./language", "de"));
  EXPECT_FALSE(LanguagePackExists("./language", "../language/en"));
  InitI18n("./language", "en");
  EXPECT_EQ(LanguagePackNativeName("fr"), "Français");
  EXPECT_EQ(LanguagePackLabel("zh_cn"), "简体中文 (zh-cn)");
  EXPECT_EQ(LanguagePackNativeName("pt-br"), "pt-br");
  EXPECT_EQ(LangPackFlagIconURL("zh-cn"), "/language/zh-cn/cn.svg");
  EXPECT_EQ(LangPackFlagIconURL("fr"), "/language/fr/fr.svg");
  EXPECT_EQ(LangPackFlagIconURL("en"), "");
  Write("language/en/b.SVG", "<svg/>");
  Write("language/en/a.svg", "<svg/>");
  EXPECT_EQ(LangPackFlagIconURL("en"), "/language/en/a.svg");
  std::vector<LanguagePackInfo> infos = ListLanguagePackInfos("./language", "ZH_cn");
  ASSERT_EQ(infos.size(), 3u);
  EXPECT_FALSE(infos[0].Active);
  EXPECT_TRUE(infos[2].Active);
  EXPECT_EQ(infos[2].NativeName, "简体中文");
}

TEST_F(I18nTest, ResolveLanguageByQueryAndCookie) {
  I18n& t = InitI18n("./language", "zh-cn");
  // Switching off: the query still counts for one request, the cookie never.
  EXPECT_EQ(ResolveLanguage(nullptr), "zh-cn");
  Request q = MakeRequest("/guide/a?lang=en");
  EXPECT_EQ(ResolveLanguage(&q), "en");
  Request c = MakeRequest("/guide/a", "tq_lang=en");
  EXPECT_EQ(ResolveLanguage(&c), "zh-cn");
  Response res;
  ApplyLangQueryCookie(res, q);
  EXPECT_EQ(res.get_header_value("Set-Cookie"), "");

  t.SetLanguageSwitchAllowed(true);
  EXPECT_EQ(ResolveLanguage(&c), "en");
  Request admin_cookie = MakeRequest("/admin/settings", "tq_lang=en");  // wrong cookie for /admin
  EXPECT_EQ(ResolveLanguage(&admin_cookie), "zh-cn");
  Request admin = MakeRequest("/adminx", "tq_admin_lang=en");
  EXPECT_EQ(ResolveLanguage(&admin), "en");
  Request unknown = MakeRequest("/a?lang=de", "tq_lang=en");  // no such pack: the cookie decides
  EXPECT_EQ(ResolveLanguage(&unknown), "en");
  Request hostile = MakeRequest("/a?lang=..%2F..%2Fetc", "tq_lang=..%2Fen");
  EXPECT_EQ(ResolveLanguage(&hostile), "zh-cn");

  Request hello = MakeRequest("/admin/x", "tq_admin_lang=en");
  EXPECT_EQ(adminT(hello, "footer.link_community"), "Community");

  Response set;
  ApplyLangQueryCookie(set, MakeRequest("/a?lang=EN_us"));
  EXPECT_EQ(set.get_header_value("Set-Cookie"), "tq_lang=en; Path=/; Max-Age=31536000; SameSite=Lax");
  Response admin_set;
  ApplyLangQueryCookie(admin_set, MakeRequest("/admin?lang=zh"));
  EXPECT_EQ(admin_set.get_header_value("Set-Cookie"),
            "tq_admin_lang=zh-cn; Path=/; Max-Age=31536000; SameSite=Lax");
  Response none;
  ApplyLangQueryCookie(none, MakeRequest("/a?lang=de"));
  EXPECT_FALSE(none.has_header("Set-Cookie"));
}

}  // namespace
}  // namespace tq::render
