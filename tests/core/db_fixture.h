// The database test fixture shared by the database, schema and migration
// tests: a temporary folder that is the working directory while the test
// runs, and a fresh database on the engine of the test's parameter (a SQLite
// file in the folder, or a new database on the MariaDB server named by
// TQ_TEST_MYSQL_HOST/PORT/USER/PASSWORD; MySQL cases are skipped when
// TQ_TEST_MYSQL_HOST is unset). Nothing is published when a test starts.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "core/config.h"
#include "core/database.h"
#include "core/dialect.h"
#include "core/fsutil.h"

namespace tq::testing_db {

inline std::string EnvOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return (v == nullptr || *v == '\0') ? fallback : v;
}

inline bool MySQLAvailable() {
  const char* v = std::getenv("TQ_TEST_MYSQL_HOST");
  return v != nullptr && *v != '\0';
}

// The MariaDB endpoint of the tests, for database `name`.
inline MySQLEndpoint TestMySQLEndpoint(const std::string& name, const std::string& prefix = "tq_") {
  MySQLEndpoint ep;
  ep.prefix = prefix;
  ep.host = EnvOr("TQ_TEST_MYSQL_HOST", "127.0.0.1");
  ep.port = EnvOr("TQ_TEST_MYSQL_PORT", "3306");
  ep.user = EnvOr("TQ_TEST_MYSQL_USER", "root");
  ep.password = EnvOr("TQ_TEST_MYSQL_PASSWORD", "");
  ep.database = name;
  return ep;
}

// A database name no other test process uses.
inline std::string UniqueMySQLName(const char* stem) {
  static std::atomic<int> counter{0};
  auto ns = std::chrono::steady_clock::now().time_since_epoch().count() % 1000000000;
  return std::string(stem) + "_" + std::to_string(getpid()) + "_" + std::to_string(ns) + "_" +
         std::to_string(counter++);
}

// Drops a test database through a handle on it.
inline void DropMySQLDatabase(const std::string& name) {
  Result<std::shared_ptr<Database>> db = OpenMySQLEndpoint(TestMySQLEndpoint(name));
  if (!db.ok()) return;
  (void)(*db)->Exec("DROP DATABASE IF EXISTS `" + name + "`");
  (void)(*db)->Close();
}

inline std::string EngineName(const ::testing::TestParamInfo<DBEngine>& info) {
  return info.param == DBEngine::kMySQL ? "MySQL" : "SQLite";
}

class DBFixture : public ::testing::TestWithParam<DBEngine> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(CloseDB().ok());
    prior_config_ = GetConfig();
    if (mysql() && !MySQLAvailable()) {
      GTEST_SKIP() << "TQ_TEST_MYSQL_HOST is unset; start a server with "
                      "eval \"$(bash scripts/mariadb-test.sh)\"";
    }
    char tmpl[] = "/tmp/tq-db-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    old_cwd_ = std::filesystem::current_path().string();
    std::filesystem::current_path(dir_);
    if (mysql()) mysql_db_ = UniqueMySQLName("tq_t");
    Result<std::shared_ptr<Database>> db = Open("tq_");
    ASSERT_TRUE(db.ok()) << db.status().message();
    db_ = *db;
  }

  void TearDown() override {
    (void)CloseDB();
    if (db_ != nullptr) (void)db_->Close();
    db_.reset();
    if (!mysql_db_.empty()) DropMySQLDatabase(mysql_db_);
    setCurrentDBType("");
    if (config_published_) {
      PublishConfig(prior_config_ != nullptr ? prior_config_
                                             : std::make_shared<const Config>(DefaultConfig()));
    }
    if (!old_cwd_.empty()) std::filesystem::current_path(old_cwd_);
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  bool mysql() const { return GetParam() == DBEngine::kMySQL; }

  // The dialect name InitDB sets for this engine.
  std::string type() const { return mysql() ? "mysql" : "sqlite3"; }

  // A configuration whose database section names this test's database.
  Config TestConfig(const std::string& prefix = "tq_") const {
    Config cfg = DefaultConfig();
    cfg.Database.Type = type();
    cfg.Database.Prefix = prefix;
    cfg.Database.SQLite3.Database = dir_ + "/test.db";
    if (mysql()) {
      MySQLEndpoint ep = TestMySQLEndpoint(mysql_db_);
      cfg.Database.MySQL.Host = ep.host;
      cfg.Database.MySQL.Port = ep.port;
      cfg.Database.MySQL.User = ep.user;
      cfg.Database.MySQL.Password = ep.password;
      cfg.Database.MySQL.Database = mysql_db_;
    }
    return cfg;
  }

  // A second handle on this test's database, owned by the caller.
  Result<std::shared_ptr<Database>> Open(const std::string& prefix) const {
    if (mysql()) return OpenMySQLEndpoint(TestMySQLEndpoint(mysql_db_, prefix));
    return initSQLite3FromPath(prefix, dir_ + "/test.db", 1, 1);
  }

  // Publishes `cfg` as the configuration; restored when the test ends.
  void PublishTestConfig(const Config& cfg) {
    config_published_ = true;
    PublishConfig(std::make_shared<const Config>(cfg));
  }

  // Publishes `cfg` and opens its database with InitDB.
  void Publish(const Config& cfg) {
    PublishTestConfig(cfg);
    Status s = InitDB(cfg);
    ASSERT_TRUE(s.ok()) << s.message();
  }

  // True when `table` exists in this test's database.
  bool TableExists(Database* db, const std::string& table) const {
    Result<DBValue> v =
        mysql() ? db->GetOnePrepared("SELECT COUNT(*) FROM information_schema.TABLES "
                                     "WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = ?",
                                     {table})
                : db->GetOnePrepared(
                      "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?",
                      {table});
    return v.ok() && ToInt64(*v) > 0;
  }

  std::string dir_;
  std::string old_cwd_;
  std::string mysql_db_;
  std::shared_ptr<Database> db_;
  std::shared_ptr<const Config> prior_config_;
  bool config_published_ = false;
};

#define TQ_INSTANTIATE_DB_TESTS(Suite)                                                       \
  INSTANTIATE_TEST_SUITE_P(Engines, Suite,                                                   \
                           ::testing::Values(::tq::DBEngine::kSQLite, ::tq::DBEngine::kMySQL), \
                           ::tq::testing_db::EngineName)

}  // namespace tq::testing_db
