/*
 * Tests the install HTTP handlers inside the work directory set up by WorkDirTest: the install
 * page's placeholder substitution and language cookie, the 405 answers for wrong methods, the
 * version, terms and i18n answers, and check-config, which rewrites config.json and, like
 * import-database, answers 403 once cache/install.lock exists. Req builds a request whose path is
 * its target without the query string.
 */
#include "setup/install_api.h"

#include <gtest/gtest.h>

#include "core/fsutil.h"
#include "core/json.h"
#include "core/work_dir_fixture.h"
#include "setup/install_lock.h"

namespace tq::setup {
namespace {

class InstallAPITest : public WorkDirTest {
 protected:
  static Request Req(const std::string& method, const std::string& target, const std::string& body = "") {
    Request r;
    r.method = method;
    r.target = target;
    r.path = target.substr(0, target.find('?'));
    r.body = body;
    return r;
  }
  static Json Body(const Response& res) { return ParseJSON(res.body).value(); }
};

// The page gets the chosen language pack, the English pack and a language list, each through its
// own placeholder.
TEST_F(InstallAPITest, PagePlaceholdersAreReplacedOnce) {
  Write("language/en/install.json", R"({"lang.label":"English","k":"</script><b>&"})");
  Write("language/zh-cn/install.json", R"({"k":"中"})");
  Write("install/index.html",
        "A=/*__TQ_INSTALL_I18N__*/{};B=/*__TQ_INSTALL_I18N_EN__*/{};C=/*__TQ_INSTALL_LANGS__*/[];"
        "D=/*__TQ_INSTALL_LANG__*/\"\";E=/*__TQ_INSTALL_LANG__*/\"\";");
  Response res;
  // "zh_CN" is normalised to the folder name "zh-cn", which shows in the D placeholder and in the
  // cookie.
  HandleInstallPage(Req("GET", "/install?lang=zh_CN"), res);
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.body,
            "A={\"k\":\"中\"};B={\"k\":\"\\u003c/script\\u003e\\u003cb\\u003e\\u0026\",\"lang.label\":\"English\"};"
            "C=[{\"code\":\"en\",\"label\":\"English\"},{\"code\":\"zh-cn\",\"label\":\"zh-cn\"}];"
            "D=\"zh-cn\";E=/*__TQ_INSTALL_LANG__*/\"\";");
  // Max-Age 31536000 is 365 days of 86400 seconds.
  EXPECT_EQ(res.get_header_value("Set-Cookie"),
            "tq_install_lang=zh-cn; Path=/; Max-Age=31536000; SameSite=Lax");

  std::filesystem::remove("install/index.html");
  Response missing;
  HandleInstallPage(Req("GET", "/install"), missing);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "Install page not found\n");
}

TEST_F(InstallAPITest, MethodRefusalsAndFlatAnswers) {
  const struct { void (*h)(const Request&, Response&); const char* method; const char* msg; } kCases[] = {
      {HandleInstallVersionAPI, "POST", "GET only"},
      {HandleInstallTermsAPI, "POST", "GET only"},
      {HandleInstallI18n, "DELETE", "GET only"},
      {HandleInstallLanguages, "POST", "GET only"},
      {HandleInstallDatabaseOptions, "PUT", "GET only"},
      {HandleCheckConfig, "DELETE", "GET or POST"},
      {HandleImportDatabase, "GET", "POST only"},
  };
  for (const auto& c : kCases) {
    Response res;
    c.h(Req(c.method, "/api/install/x"), res);
    EXPECT_EQ(res.status, 405) << c.msg;
    EXPECT_EQ(res.body, "{\"success\":false,\"error_code\":405,\"message\":\"" + std::string(c.msg) + "\"}\n");
  }
  // The install check answers even a DELETE, and with no lock file it reports not installed.
  Response check;
  HandleCheckInstall(Req("DELETE", "/api/install/check"), check);
  EXPECT_EQ(check.body, "{\"installed\":false,\"success\":true}\n");
  Response opts;
  HandleInstallDatabaseOptions(Req("GET", "/api/install/database-options"), opts);
  EXPECT_EQ(opts.body, "{\"database_type\":\"sqlite3\",\"success\":true}\n");
  Response version;
  HandleInstallVersionAPI(Req("GET", "/api/install/version"), version);
  Json v = Body(version);
  EXPECT_EQ(v["data"]["version"], "3.54.1");
  EXPECT_EQ(v["data"]["release_time"], "20261119");
  EXPECT_EQ(v["data"]["edition"], "free");
  EXPECT_EQ(v["message"], "ok");
  Response i18n;
  // A language with no pack folder gives 404, not a fallback to English.
  HandleInstallI18n(Req("GET", "/api/install/i18n?lang=de"), i18n);
  EXPECT_EQ(i18n.status, 404);
  EXPECT_EQ(Body(i18n)["message"], "install language pack not found");
}

// Without the agreement file the handler gives 500; with it the content comes back unchanged,
// markdown and angle brackets included.
TEST_F(InstallAPITest, TermsAnswerTheFileOrA500) {
  Response none;
  HandleInstallTermsAPI(Req("GET", "/api/install/terms?lang=en"), none);
  EXPECT_EQ(none.status, 500);
  EXPECT_EQ(Body(none)["message"], "unable to read product agreement");
  Write("install/product_agreement_en.md", "# Terms\n<raw>");
  Response ok;
  HandleInstallTermsAPI(Req("GET", "/api/install/terms?lang=en"), ok);
  EXPECT_EQ(Body(ok)["data"]["content"], "# Terms\n<raw>");
}

TEST_F(InstallAPITest, CheckConfigChoosesTheDatabaseAndRefusesOnceInstalled) {
  Response missing;
  // With no config.json the handler answers with config_missing rather than a failure status.
  HandleCheckConfig(Req("POST", "/api/install/check-config", "{}"), missing);
  EXPECT_EQ(Body(missing)["config_missing"], true);

  Write("config.json", R"({"database":{"type":"sqlite3","mysql":{"host":"h","port":"3307","user":"u","password":"pw","database":"d"},"sqlite3":{"database":"./data/site.db"}}})");
  Response bad;
  // An unknown type fails as an invalid argument.
  HandleCheckConfig(Req("POST", "/api/install/check-config", R"({"database_type":"postgres"})"), bad);
  EXPECT_EQ(Body(bad)["message"], "Failed to save database choice");
  EXPECT_EQ(Body(bad)["error"], "invalid argument");

  Response sqlite;
  // The type name is matched regardless of case and echoed as sent, and choosing SQLite creates
  // the database file named in the config.
  HandleCheckConfig(Req("POST", "/api/install/check-config", R"({"database_type":"SQLite"})"), sqlite);
  Json s = Body(sqlite);
  EXPECT_EQ(s["success"], true) << sqlite.body;
  EXPECT_EQ(s["database_type"], "SQLite");
  EXPECT_EQ(s["database_name"], "./data/site.db");
  EXPECT_TRUE(PathExists("data/site.db"));

  Response import;
  HandleImportDatabase(Req("POST", "/api/install/import-database"), import);
  EXPECT_EQ(Body(import)["success"], false);  // no install SQL in this folder
  EXPECT_EQ(Body(import)["message"], "Database schema import failed, installation aborted");

  // MySQL: only non-empty fields change; the stored password stays.
  Response my;
  // The host is trimmed and the type is stored as lower-case "mysql"; port and password keep their
  // stored values because the request left them out.
  HandleCheckConfig(Req("POST", "/api/install/check-config", R"({"database_type":"MySQL","host":" db "})"), my);
  Json after = ParseJSON(Read("config.json")).value();
  EXPECT_EQ(after["database"]["type"], "mysql");
  EXPECT_EQ(after["database"]["mysql"]["host"], "db");
  EXPECT_EQ(after["database"]["mysql"]["port"], "3307");
  EXPECT_EQ(after["database"]["mysql"]["password"], "pw");

  // Once the lock file exists check-config is refused even for GET, and so is the schema import.
  Write("cache/install.lock", "");
  Response locked;
  HandleCheckConfig(Req("GET", "/api/install/check-config"), locked);
  EXPECT_EQ(locked.status, 403);
  EXPECT_EQ(locked.body,
            "{\"success\":false,\"error_code\":403,\"message\":\"System is already installed. Install "
            "APIs are disabled.\"}\n");
  Response locked_import;
  HandleImportDatabase(Req("POST", "/api/install/import-database"), locked_import);
  EXPECT_EQ(locked_import.status, 403);
}

}  // namespace
}  // namespace tq::setup
