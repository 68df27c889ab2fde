// Start-up against an existing deployment: the install lock is written when
// the configured database already holds an administrator, on SQLite and on
// MariaDB; installed mode creates the document root.
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/database.h"
#include "core/schema.h"
#include "harness.h"

namespace tq::e2e {
namespace {

// Creates the core tables in a SQLite file below `dir`, with `admins` admins.
void SeedSQLite(const TempDir& dir, int admins) {
  // Write creates parent directories, so this empty marker makes sure the data directory exists
  // before the database file is opened inside it.
  dir.Write("data/.keep", "");
  // The server is started with a config that has no database section and must still find this same
  // file, so the path has to be the one it opens by default in its working folder.
  auto db = initSQLite3FromPath("tq_", dir.path() + "/data/tolvanic.db", 1, 1);
  ASSERT_TRUE(db.ok()) << db.status().message();
  ASSERT_TRUE(ApplyInstallSchema(db->get(), "sqlite3", std::string(TQ_SOURCE_DIR) + "/install").ok());
  // With admins equal to 0 no row is inserted, which leaves an empty admin table and so an
  // uninstalled site.
  for (int i = 0; i < admins; ++i) {
    ASSERT_TRUE((*db)->InsertPrepared("INSERT INTO tq_admins (username, password_hash) VALUES (?, ?)",
                                      {"admin" + std::to_string(i), "x"})
                    .ok());
  }
  // The test's own connection is closed before any server process is started on the same file.
  ASSERT_TRUE((*db)->Close().ok());
}

// With one administrator and no lock file, the server must write the lock, create the document
// root and settings files, and serve the home page directly.
TEST(ExistingDeployment, SQLiteWithAdminWritesLockAndStartsInstalled) {
  TempDir dir;
  SeedSQLite(dir, 1);
  int port = FreePort();
  WriteConfig(dir, port);
  ServerProcess server(dir.path(), port);
  ASSERT_TRUE(server.ready()) << server.Log();
  std::string log = server.Log();
  EXPECT_NE(log.find("[install] existing deployment detected — wrote cache/install.lock"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("edition: Free (free)"), std::string::npos) << log;
  EXPECT_EQ(dir.Read("cache/install.lock"), "Tolvanic (tolvanic) installed!\n");
  EXPECT_TRUE(dir.Exists("docbase"));
  EXPECT_TRUE(dir.Exists("cache/site_settings.json"));
  EXPECT_TRUE(dir.Exists("cache/ai_settings.json"));
  auto c = server.Client();
  // Redirects are not followed, so a redirect to /install would show up as a 302 status.
  c.set_follow_location(false);
  auto r = c.Get("/");
  ASSERT_TRUE(r);
  EXPECT_NE(r->status, 302);
  EXPECT_NE(r->status, 503);
}

// With the tables present but no administrator row, no lock is written and every page redirects to
// the installer.
TEST(ExistingDeployment, NoAdminMeansInstallMode) {
  TempDir dir;
  SeedSQLite(dir, 0);
  int port = FreePort();
  WriteConfig(dir, port);
  ServerProcess server(dir.path(), port);
  ASSERT_TRUE(server.ready()) << server.Log();
  EXPECT_FALSE(dir.Exists("cache/install.lock"));
  EXPECT_NE(server.Log().find("not installed — open /install (Free)"), std::string::npos);
  auto c = server.Client();
  c.set_follow_location(false);
  auto r = c.Get("/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 302);
}

TEST(ExistingDeployment, MySQLWithAdminWritesLock) {
  const char* host = std::getenv("TQ_TEST_MYSQL_HOST");
  if (host == nullptr) GTEST_SKIP() << "TQ_TEST_MYSQL_HOST is not set";
  // The port number is used only as a suffix, so that concurrent runs get different schema names.
  const std::string schema = "tq_e2e_" + std::to_string(FreePort());
  MySQLEndpoint ep;
  ep.prefix = "tq_";
  ep.host = host;
  ep.port = std::getenv("TQ_TEST_MYSQL_PORT");
  ep.user = std::getenv("TQ_TEST_MYSQL_USER");
  ep.password = std::getenv("TQ_TEST_MYSQL_PASSWORD");
  ep.database = schema;
  ep.charset = "utf8mb4";
  ep.collation = "utf8mb4_unicode_ci";
  ep.max_open_conns = 2;
  ep.max_idle_conns = 1;
  auto db = OpenMySQLEndpoint(ep);
  ASSERT_TRUE(db.ok()) << db.status().message();
  ASSERT_TRUE(ApplyInstallSchema(db->get(), "mysql", std::string(TQ_SOURCE_DIR) + "/install").ok());
  ASSERT_TRUE((*db)->InsertPrepared("INSERT INTO tq_admins (username, password_hash) VALUES (?, ?)",
                                    {"admin", "x"})
                  .ok());

  TempDir dir;
  int port = FreePort();
  // The extra section is spliced into config.json as is, so that the server opens the schema the
  // test has just seeded.
  WriteConfig(dir, port,
              "\"database\":{\"type\":\"mysql\",\"mysql\":{\"host\":\"" + ep.host + "\",\"port\":\"" +
                  ep.port + "\",\"user\":\"" + ep.user + "\",\"password\":\"" + ep.password +
                  "\",\"database\":\"" + schema + "\"}}");
  ServerProcess server(dir.path(), port);
  ASSERT_TRUE(server.ready()) << server.Log();
  EXPECT_TRUE(dir.Exists("cache/install.lock")) << server.Log();
  // The check is skipped for an empty password, because find("") returns 0 and the expectation
  // would always fail.
  if (!ep.password.empty()) {
    EXPECT_EQ(server.Log().find(ep.password), std::string::npos) << "password must not be logged";
  }
  (void)(*db)->Exec("DROP DATABASE `" + schema + "`");
  (void)(*db)->Close();
}

}  // namespace
}  // namespace tq::e2e
