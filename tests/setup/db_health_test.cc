// The probe of both database endpoints, the switch of the active database
// and the MySQL endpoint writer, on a SQLite file and the test MariaDB.
#include "setup/db_health.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/db_fixture.h"
#include "core/dialect.h"
#include "core/fsutil.h"
#include "core/schema.h"

namespace tq::setup {
namespace {

namespace fs = std::filesystem;
using testing_db::DBFixture;
using testing_db::TestMySQLEndpoint;

// Parameterized over database engines. mysql() reports whether this run has the test MariaDB, and
// db_ and dir_ come from the fixture.
class DBHealth : public DBFixture {
 protected:
  // A site on SQLite ("site.db", with `admins` administrators) whose MySQL
  // settings name this test's MariaDB database (when there is one);
  // "config.json" written, loaded and published.
  void Install(int admins) {
    auto lite = initSQLite3FromPath("tq_", dir_ + "/site.db", 1, 1);
    ASSERT_TRUE(lite.ok());
    ASSERT_TRUE(ApplyInstallSchema(lite->get(), "sqlite3", std::string(TQ_SOURCE_DIR) + "/install").ok());
    for (int i = 0; i < admins; ++i) AddAdmin(lite->get(), "admin" + std::to_string(i));
    (void)(*lite)->Close();
    Config cfg = TestConfig();
    cfg.Database.Type = "sqlite3";
    cfg.Database.SQLite3.Database = dir_ + "/site.db";
    // An empty user is what the probe treats as MySQL not configured, which the SQLite-only run
    // needs.
    if (!mysql()) cfg.Database.MySQL.User = "";
    PublishTestConfig(cfg);
    // The config is written to config.json and then loaded from it, so later switches have a file
    // to rewrite, which ConfigText compares before and after.
    std::ofstream("config.json") << EncodeJSON(DeploymentConfigJSON(cfg));
    auto loaded = LoadConfig("config.json");
    ASSERT_TRUE(loaded.ok()) << loaded.status().message();
    // InitDB opens the site database, which GetDB then returns to the tests.
    ASSERT_TRUE(InitDB(**loaded).ok());
  }
  static void AddAdmin(Database* db, const std::string& name) {
    ASSERT_TRUE(db->InsertPrepared("INSERT INTO tq_admins (username, password_hash) VALUES (?, 'x')",
                                   {name})
                    .ok());
  }
  // The current text of config.json, so a test can prove that a refused switch left it unchanged.
  std::string ConfigText() { return *ReadFile("config.json"); }
};

TEST(DBHealthProbe, WithoutConfiguration) {
  // With no config, both endpoints report "config not loaded", the active engine defaults to
  // sqlite3, and MySQL counts as unconfigured.
  DualDBHealth h = ProbeDualDBHealth(nullptr);
  EXPECT_EQ(EncodeJSON(ToJSON(h)),
            R"({"active":"sqlite3","sqlite3":{"ok":false,"ready":false,"label":"SQLite3","detail":"","message":"config not loaded"},)"
            R"("mysql":{"ok":false,"ready":false,"label":"MySQL","detail":"","message":"config not loaded"},)"
            R"("can_sync":false,"sync_block_reason":"config not loaded","mysql_configured":false})");
  EXPECT_EQ(CheckDBLoginReady(nullptr).message, "database is nil");
  // CTest runs each test in a process of its own, where nothing is published.
  if (GetConfig() == nullptr) {
    EXPECT_EQ(SwitchActiveDatabase("mysql").message(), "config not loaded");
    EXPECT_EQ(ApplyMySQLEndpointToConfig("", "h", "", "u", "", "d", "", "", 0, 0).message(),
              "config not loaded");
  }
}

TEST_P(DBHealth, SQLiteEndpoint) {
  // Walks the SQLite states in order. A missing file fails, and the probe does not create it. A
  // directory fails. An empty file opens but is not ready. After the schema and two admins are
  // added, the probe is ready with "2 admin(s)". While the endpoint is not ready, Message is "ok;
  // not switch-ready: " followed by ReadyMessage.
  if (mysql()) GTEST_SKIP() << "the SQLite file alone";
  Config cfg = TestConfig();
  cfg.Database.SQLite3.Database = dir_ + "/absent.db";
  DualDBHealth h = ProbeDualDBHealth(&cfg);
  EXPECT_FALSE(h.SQLite.OK);
  EXPECT_EQ(h.SQLite.Message, "sqlite file missing: no such file or directory");
  EXPECT_EQ(h.SQLite.ReadyMessage, "sqlite file missing");
  // The block reason is the failing engine's name followed by a fixed prefix and that endpoint's
  // Message.
  EXPECT_EQ(h.SyncBlockReason, "sqlite3 检测失败：" + h.SQLite.Message);
  EXPECT_FALSE(fs::exists(dir_ + "/absent.db")) << "the probe creates no file";

  fs::create_directory(dir_ + "/folder.db");
  cfg.Database.SQLite3.Database = dir_ + "/folder.db";
  h = ProbeDualDBHealth(&cfg);
  EXPECT_EQ(h.SQLite.Message, "sqlite path is a directory");
  EXPECT_EQ(h.SQLite.ReadyMessage, "sqlite path is a directory");

  cfg.Database.SQLite3.Database = dir_ + "/test.db";  // the fixture's empty file
  h = ProbeDualDBHealth(&cfg);
  EXPECT_TRUE(h.SQLite.OK);
  EXPECT_FALSE(h.SQLite.Ready);
  EXPECT_EQ(h.SQLite.ReadyMessage, "admins table missing — migrate data before switching");
  EXPECT_EQ(h.SQLite.Message, "ok; not switch-ready: admins table missing — migrate data before switching");
  // admin_count is left out of the JSON while the admins table does not exist.
  EXPECT_FALSE(ToJSON(h.SQLite).contains("admin_count"));

  ASSERT_TRUE(ApplyInstallSchema(db_.get(), "sqlite3", std::string(TQ_SOURCE_DIR) + "/install").ok());
  AddAdmin(db_.get(), "a");
  AddAdmin(db_.get(), "b");
  h = ProbeDualDBHealth(&cfg);
  EXPECT_TRUE(h.SQLite.Ready);
  EXPECT_EQ(h.SQLite.AdminCount, 2);
  EXPECT_EQ(h.SQLite.ReadyMessage, "2 admin(s)");
  EXPECT_EQ(h.SQLite.Message, "ok");
  EXPECT_EQ(h.SQLite.Detail, dir_ + "/test.db");

  // A whitespace-only user counts as empty, so MySQL is unconfigured and the block reason names
  // it.
  cfg.Database.MySQL.User = " ";
  h = ProbeDualDBHealth(&cfg);
  EXPECT_FALSE(h.MySQLConfigured);
  EXPECT_EQ(h.MySQL.Message, "mysql not configured (user/database empty)");
  EXPECT_EQ(h.SyncBlockReason, "mysql 检测失败：mysql not configured (user/database empty)");
}

TEST_P(DBHealth, MySQLEndpointIsOnlyRead) {
  // Probing a missing MySQL database reports the connection as OK but not ready. Running it twice,
  // and then failing to open the database, shows that the probe never creates it.
  if (!mysql()) GTEST_SKIP() << "the MariaDB endpoint";
  Config cfg = TestConfig();
  const std::string missing = testing_db::UniqueMySQLName("tq_absent");
  cfg.Database.MySQL.Database = missing;
  for (int i = 0; i < 2; ++i) {
    DualDBHealth h = ProbeDualDBHealth(&cfg);
    EXPECT_TRUE(h.MySQL.OK) << h.MySQL.Message;
    EXPECT_FALSE(h.MySQL.Ready);
    EXPECT_EQ(h.MySQL.ReadyMessage, "database missing — migrate data before switching");
    // Detail is "user@host:port/database" and must never contain the password.
    EXPECT_EQ(h.MySQL.Detail, cfg.Database.MySQL.User + "@" + cfg.Database.MySQL.Host + ":" +
                                  cfg.Database.MySQL.Port + "/" + missing);
    EXPECT_EQ(h.MySQL.Detail.find(cfg.Database.MySQL.Password.empty() ? "\x01" : cfg.Database.MySQL.Password),
              std::string::npos);
  }
  EXPECT_FALSE(OpenExistingMySQLEndpoint(TestMySQLEndpoint(missing)).ok()) << "not created";

  cfg.Database.MySQL.Database = mysql_db_;
  DualDBHealth h = ProbeDualDBHealth(&cfg);
  EXPECT_EQ(h.MySQL.ReadyMessage, "admins table missing — migrate data before switching");
  ASSERT_TRUE(ApplyInstallSchema(db_.get(), "mysql", std::string(TQ_SOURCE_DIR) + "/install").ok());
  h = ProbeDualDBHealth(&cfg);
  EXPECT_EQ(h.MySQL.ReadyMessage, "no admin accounts — migrate data before switching");
  EXPECT_EQ(h.MySQL.Message, "ok; not switch-ready: no admin accounts — migrate data before switching");
  // Nothing answers on port 1, so the connection itself fails. rfind with position 0 checks that
  // Message starts with "ping mysql: ".
  cfg.Database.MySQL.Port = "1";
  h = ProbeDualDBHealth(&cfg);
  EXPECT_FALSE(h.MySQL.OK);
  EXPECT_EQ(h.MySQL.Message.rfind("ping mysql: ", 0), 0u) << h.MySQL.Message;
}

TEST_P(DBHealth, SwitchRefusalsChangeNothing) {
  // Naming the active engine, in any case and with surrounding blanks, succeeds. An unknown type
  // is rejected in lowercase, and MySQL is rejected as unconfigured or incomplete. After each
  // attempt, the active handle and config.json must be exactly as before.
  Install(1);
  const std::string before = ConfigText();
  std::shared_ptr<Database> active = GetDB();
  const struct {
    const char* target;
    const char* error;  // nullptr: success without any change
  } kCases[] = {
      {"SQLite", nullptr},
      {" sqlite3 ", nullptr},
      {"Postgres", "unsupported active type: postgres"},
      {"mysql", mysql() ? "mysql data incomplete — cannot switch: admins table missing — migrate data before switching"
                        : "mysql endpoint not configured"},
  };
  for (const auto& c : kCases) {
    Status s = SwitchActiveDatabase(c.target);
    if (c.error == nullptr) {
      EXPECT_TRUE(s.ok()) << c.target << ": " << s.message();
    } else {
      EXPECT_EQ(s.message(), c.error) << c.target;
    }
    EXPECT_EQ(GetDB(), active) << c.target;
    EXPECT_EQ(ConfigText(), before) << c.target;
  }
  // The active engine counts as switched to, even when it cannot be reached.
  fs::remove(dir_ + "/site.db");
  EXPECT_TRUE(SwitchActiveDatabase("sqlite").ok());
}

TEST_P(DBHealth, SwitchReplacesTheHandleWithoutAGap) {
  // A reader thread polls GetDB throughout the switch and counts any moment it returns null. The
  // switch must also rewrite config.json to mysql and ensure the program's tables. A handle taken
  // before the switch must stay usable.
  if (!mysql()) GTEST_SKIP() << "a switch needs the other engine";
  Install(1);
  ASSERT_TRUE(ApplyInstallSchema(db_.get(), "mysql", std::string(TQ_SOURCE_DIR) + "/install").ok());
  EXPECT_EQ(SwitchActiveDatabase("mysql").message(),
            "mysql data incomplete — cannot switch: no admin accounts — migrate data before switching");
  AddAdmin(db_.get(), "root");

  std::atomic<bool> stop{false};
  std::atomic<int> gaps{0};
  std::thread reader([&] {
    while (!stop) {
      if (GetDB() == nullptr) ++gaps;
    }
  });
  std::shared_ptr<Database> old = GetDB();
  Status s = SwitchActiveDatabase("mysql");
  stop = true;
  reader.join();
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(gaps, 0);
  ASSERT_NE(GetDB(), nullptr);
  EXPECT_EQ(GetDB()->Engine(), DBEngine::kMySQL);
  EXPECT_TRUE(IsMySQL());
  EXPECT_NE(ConfigText().find("\"type\": \"mysql\""), std::string::npos) << ConfigText();
  EXPECT_TRUE(old->GetOnePrepared("SELECT 1").ok()) << "a request holding the old handle finishes";
  // tq_announcements is checked because the install schema applied above is not shown creating it,
  // so it shows the switch ensuring tables.
  EXPECT_TRUE(TableExists(GetDB().get(), "tq_announcements")) << "the program's tables are ensured";

  // Switching back restores SQLite as the active engine.
  ASSERT_TRUE(SwitchActiveDatabase("sqlite").ok());
  EXPECT_EQ(GetDB()->Engine(), DBEngine::kSQLite);
  EXPECT_FALSE(IsMySQL());
}

TEST_P(DBHealth, EndpointWriterKeepsBlanksAndClearsPassword) {
  // The second call passes blanks and whitespace. The assertions show that it keeps the earlier
  // host, port, database and pool size but clears the password. The active type and the SQLite
  // path are never touched.
  Install(1);
  ASSERT_TRUE(ApplyMySQLEndpointToConfig("", "db.example", "3307", "u", "pw", "site", "", "", 10, 5).ok());
  ASSERT_TRUE(ApplyMySQLEndpointToConfig(" ", "  ", "", "", "", "", "", "", 0, 0).ok());
  std::shared_ptr<const Config> cfg = GetConfig();
  EXPECT_EQ(cfg->Database.MySQL.Host, "db.example");
  EXPECT_EQ(cfg->Database.MySQL.Port, "3307");
  EXPECT_EQ(cfg->Database.MySQL.Database, "site");
  EXPECT_EQ(cfg->Database.MySQL.Password, "");
  EXPECT_EQ(cfg->Database.MySQL.MaxOpenConns, 10);
  EXPECT_EQ(cfg->Database.Type, "sqlite3");
  EXPECT_EQ(cfg->Database.SQLite3.Database, dir_ + "/site.db");
}

TQ_INSTANTIATE_DB_TESTS(DBHealth);

}  // namespace
}  // namespace tq::setup
