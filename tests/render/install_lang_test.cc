#include "render/install_lang.h"

#include <gtest/gtest.h>

#include "core/work_dir_fixture.h"
#include "request_util.h"

namespace tq::render {
namespace {

TEST(InstallLangFolder, MapsCodes) {
  const struct { const char* in; const char* want; } kCases[] = {
      {"zh_CN", "zh-cn"}, {"ZH-Hans", "zh-cn"}, {" zh ", "zh-cn"}, {"en-US", "en"},
      {"en_us", "en"},    {"en_GB", "en_gb"},   {"cn", "cn"},      {"", ""},
  };
  for (const auto& c : kCases) EXPECT_EQ(InstallLangFolder(c.in), c.want) << c.in;
}

class InstallLangTest : public WorkDirTest {
 protected:
};

TEST_F(InstallLangTest, ChoosesFirstFolderHoldingABundle) {
  Write("language/en/install.json", R"({"title":" Install ","blank":"  "})");
  Write("language/fr/install.json", R"({"title":"Installer"})");
  Write("language/de/common.json", "{}");
  EXPECT_EQ(ListInstallLanguages(), (std::vector<std::string>{"en", "fr"}));
  Request q = MakeRequest("/install?lang=FR", "tq_install_lang=en");
  EXPECT_EQ(ResolveInstallLang(&q), "fr");
  Request no_bundle = MakeRequest("/install?lang=de", "tq_install_lang=fr");
  EXPECT_EQ(ResolveInstallLang(&no_bundle), "fr");
  Request hostile = MakeRequest("/install?lang=..%2Fen", "tq_install_lang=../fr");
  EXPECT_EQ(ResolveInstallLang(&hostile), "en");  // the first bundle: no zh-cn here
  EXPECT_EQ(ResolveInstallLang(nullptr), "en");

  Response res;
  SetInstallLangCookie(&res, "de");
  EXPECT_FALSE(res.has_header("Set-Cookie"));
  SetInstallLangCookie(&res, "FR");
  EXPECT_EQ(res.get_header_value("Set-Cookie"),
            "tq_install_lang=fr; Path=/; Max-Age=31536000; SameSite=Lax");
}

TEST_F(InstallLangTest, LookupFallsBack) {
  Write("language/en/install.json", R"({"title":" Install ","blank":"  "})");
  Write("language/xx/install.json", R"(["not", "an object"])");
  EXPECT_EQ(InstallTr("en", "title", "fb"), "Install");
  EXPECT_EQ(InstallTr("en", "blank", "fb"), "fb");
  EXPECT_EQ(InstallTr("en", "missing", "fb"), "fb");
  EXPECT_EQ(InstallTr("", "title", "fb"), "Install");  // the first bundle in folder order
  EXPECT_EQ(InstallTr("xx", "title", "fb"), "fb");
  EXPECT_FALSE(LoadInstallBundle("xx").ok());
}

TEST_F(InstallLangTest, NoBundleAnywhere) {
  EXPECT_EQ(ResolveInstallLang(nullptr), "zh-cn");
  EXPECT_FALSE(LoadInstallBundle("en").ok());
  EXPECT_EQ(InstallTr("en", "k", "fallback"), "fallback");
}

}  // namespace
}  // namespace tq::render
