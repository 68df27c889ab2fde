/*
 * Tests schema migrations. It covers parsing migration file names into version, name and dialect,
 * the status JSON, and the behaviour when no database is open. Against the fixture's database
 * engines it checks listing the files of the current dialect, stamping a baseline on an installed
 * site, and counting applied and pending versions. It also checks applying pending files in order
 * with the table prefix substituted. The database tests write files under dir_/migrations and read
 * stamps back from the schema_migrations table.
 */
#include "core/migrations.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/json.h"
#include "db_fixture.h"

namespace tq {
namespace {

using testing_db::DBFixture;

// A valid name is a four-digit version from 0001 up, an underscore, and a non-empty name of
// lowercase letters, digits and underscores. It ends in .sqlite.sql or .mysql.sql. Only accepted
// names have their fields checked; Path is the name under migrations/.
TEST(MigrationFileName, FollowsThePattern) {
  const struct {
    const char* name;
    bool ok;
    int version;
    const char* base;
    const char* dialect;
  } kCases[] = {
      {"0001_init.sqlite.sql", true, 1, "init", "sqlite"},
      {"0042_add_x2.mysql.sql", true, 42, "add_x2", "mysql"},
      {"9999_z.sqlite.sql", true, 9999, "z", "sqlite"},
      {"0000_x.sqlite.sql", false, 0, "", ""},
      {"1_x.sqlite.sql", false, 0, "", ""},
      {"00001_x.sqlite.sql", false, 0, "", ""},
      {"0001_Init.sqlite.sql", false, 0, "", ""},
      {"0001_a-b.sqlite.sql", false, 0, "", ""},
      {"0001_.sqlite.sql", false, 0, "", ""},
      {"0001_x.sqlite3.sql", false, 0, "", ""},
      {"0001_x.postgres.sql", false, 0, "", ""},
      {"0001_x.sqlite.sql.bak", false, 0, "", ""},
      {"0001_x.y.sqlite.sql", false, 0, "", ""},
      {"README.md", false, 0, "", ""},
  };
  for (const auto& c : kCases) {
    SchemaMigrationMeta m;
    ASSERT_EQ(ParseSchemaMigrationFilename(c.name, &m), c.ok) << c.name;
    if (!c.ok) continue;
    EXPECT_EQ(m.Version, c.version) << c.name;
    EXPECT_EQ(m.Name, c.base) << c.name;
    EXPECT_EQ(m.Dialect, c.dialect) << c.name;
    EXPECT_EQ(m.Filename, c.name) << c.name;
    EXPECT_EQ(m.Path, std::string("migrations/") + c.name) << c.name;
  }
}

// Empty Pending and Applied lists encode as null, not []. A pending entry's Path is not written
// out.
TEST(MigrationStatusJSON, WritesEmptyListsAsNull) {
  SchemaMigrateStatus empty;
  EXPECT_EQ(EncodeJSON(ToJSON(empty)),
            R"({"schema_current":0,"schema_target":0,"pending":null,"applied":null})");
  SchemaMigrateStatus full;
  full.Current = 1;
  full.Target = 2;
  full.Applied = {1};
  full.Pending = {{2, "add_x", "sqlite", "0002_add_x.sqlite.sql", "migrations/0002_add_x.sqlite.sql"}};
  EXPECT_EQ(EncodeJSON(ToJSON(full)),
            R"({"schema_current":1,"schema_target":2,"pending":[{"version":2,"name":"add_x",)"
            R"("dialect":"sqlite","filename":"0002_add_x.sqlite.sql"}],"applied":[1]})");
}

// With the database closed, the dialect name reads mysql and EnsureSchemaMigrationsReady succeeds
// without work. Every call that needs the database fails with the same message.
// ApplyPendingSchemaMigrations still clears the vector it is given.
TEST(MigrationWithoutDatabase, RefusesOrDoesNothing) {
  ASSERT_TRUE(CloseDB().ok());
  EXPECT_EQ(schemaDialectName(), "mysql");
  EXPECT_TRUE(EnsureSchemaMigrationsReady().ok());
  EXPECT_EQ(GetSchemaMigrateStatus().status().message(), "数据库未连接");
  EXPECT_EQ(StampSchemaMigrations({}).message(), "数据库未连接");
  std::vector<int> applied = {7};
  EXPECT_EQ(ApplyPendingSchemaMigrations(&applied).message(), "数据库未连接");
  EXPECT_TRUE(applied.empty());
}

// SetUp returns early when the fixture skipped this engine or failed. Otherwise it publishes the
// test configuration.
class MigrationTest : public DBFixture {
 protected:
  void SetUp() override {
    DBFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Publish(TestConfig());
  }

  // The dialect part of this engine's migration file names.
  std::string dialect() const { return mysql() ? "mysql" : "sqlite"; }

  // Creates migrations/ on first use. The file name is used as given, so tests can place invalid
  // names too.
  void WriteMigration(const std::string& filename, const std::string& text) {
    std::filesystem::create_directories(dir_ + "/migrations");
    std::ofstream(dir_ + "/migrations/" + filename) << text;
  }

  // A migration of this engine.
  void Write(int version, const std::string& name, const std::string& text) {
    // %04d pads the version, so 7 becomes 0007 and the file name becomes 0007_name.sqlite.sql.
    char num[8];
    std::snprintf(num, sizeof num, "%04d", version);
    WriteMigration(std::string(num) + "_" + name + "." + dialect() + ".sql", text);
  }

  void WriteInstallLock() {
    std::filesystem::create_directories(dir_ + "/cache");
    std::ofstream(dir_ + "/cache/install.lock") << "installed\n";
  }

  // Returns the stamps ordered by version, or an empty list after recording a failed query.
  std::vector<DBRow> Stamps() {
    Result<std::vector<DBRow>> rows = GetDB()->GetAllPrepared(
        "SELECT version, name, applied_at FROM " + GetTableName("schema_migrations") +
        " ORDER BY version");
    EXPECT_TRUE(rows.ok()) << rows.status().message();
    return rows.ok() ? *rows : std::vector<DBRow>();
  }
};

// With no migrations folder, the status is all zeros and nulls and applying does nothing. The
// table tq_schema_migrations is still created.
TEST_P(MigrationTest, NoFolderMeansNothingToDo) {
  EXPECT_EQ(schemaDialectName(), dialect());
  Result<SchemaMigrateStatus> st = GetSchemaMigrateStatus();
  ASSERT_TRUE(st.ok()) << st.status().message();
  EXPECT_EQ(EncodeJSON(ToJSON(*st)),
            R"({"schema_current":0,"schema_target":0,"pending":null,"applied":null})");
  std::vector<int> applied;
  EXPECT_TRUE(ApplyPendingSchemaMigrations(&applied).ok());
  EXPECT_TRUE(applied.empty());
  EXPECT_TRUE(TableExists(GetDB().get(), "tq_schema_migrations"));
}

// Left out of the list are other-dialect files, version 0000, short versions, README.md, and a
// directory named like a migration, which leaves two files. Of the two version-2 files, add_x is
// kept because it sorts first by name.
TEST_P(MigrationTest, ListsTheFilesOfTheCurrentDialect) {
  const std::string other = mysql() ? "sqlite" : "mysql";
  for (const std::string& f :
       {"0002_add_y." + dialect() + ".sql", "0001_init." + dialect() + ".sql",
        "0002_add_x." + dialect() + ".sql", "0003_other_only." + other + ".sql",
        "0000_x." + dialect() + ".sql", "1_x." + dialect() + ".sql", std::string("README.md")}) {
    WriteMigration(f, "SELECT 1");
  }
  std::filesystem::create_directories(dir_ + "/migrations/0004_folder." + dialect() + ".sql");
  Result<std::vector<SchemaMigrationMeta>> list = ListSchemaMigrations();
  ASSERT_TRUE(list.ok()) << list.status().message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Filename, "0001_init." + dialect() + ".sql");
  EXPECT_EQ((*list)[1].Version, 2);
  EXPECT_EQ((*list)[1].Name, "add_x") << "the first file in name order wins";
}

// Without cache/install.lock nothing is stamped. With the lock, both files are recorded with one
// shared applied_at and their invalid SQL is never run. A second EnsureSchemaMigrationsReady logs
// nothing, and stamping recorded versions again still succeeds.
TEST_P(MigrationTest, BaselineStampsEveryFileOnceWhenInstalled) {
  // Invalid SQL: stamping must not run the files.
  Write(1, "init", "THIS IS NOT SQL");
  Write(2, "add_x", "NEITHER IS THIS");

  ASSERT_TRUE(EnsureSchemaMigrationsReady().ok());
  EXPECT_TRUE(Stamps().empty()) << "not installed: no baseline";

  WriteInstallLock();
  ::testing::internal::CaptureStderr();
  Status s = EnsureSchemaMigrationsReady();
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_NE(log.find("[schema] baseline stamped to 2 (2 files)"), std::string::npos) << log;
  std::vector<DBRow> rows = Stamps();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(ToString(rows[1], "name"), "add_x");
  EXPECT_GT(ToInt64(rows[0], "applied_at"), 0);
  EXPECT_EQ(ToInt64(rows[0], "applied_at"), ToInt64(rows[1], "applied_at")) << "one time for all";

  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(EnsureSchemaMigrationsReady().ok());
  log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(log, "") << "a recorded baseline is left alone";
  EXPECT_TRUE(StampAllSchemaMigrations().ok()) << "stamping recorded versions is not an error";
  EXPECT_EQ(Stamps().size(), 2u);
}

// Version 9 is stamped without any file. Current is the highest stamp (9) and Target the highest
// file (3). Version 1 has a file but no stamp, so it is pending even though it is below Current.
TEST_P(MigrationTest, StatusCountsRecordedVersionsWithoutFiles) {
  Write(1, "init", "SELECT 1");
  Write(3, "later", "SELECT 1");
  ASSERT_TRUE(StampSchemaMigrations({{9, "gone", dialect(), "", ""}, {3, "later", dialect(), "", ""}}).ok());
  Result<SchemaMigrateStatus> st = GetSchemaMigrateStatus();
  ASSERT_TRUE(st.ok()) << st.status().message();
  EXPECT_EQ(st->Current, 9);
  EXPECT_EQ(st->Target, 3);
  EXPECT_EQ(st->Applied, (std::vector<int>{3, 9}));
  ASSERT_EQ(st->Pending.size(), 1u);
  EXPECT_EQ(st->Pending[0].Version, 1) << "a file below the current version that never ran is pending";
}

// The prefix site_ must replace __PREFIX__ in the files. File 1 runs. In file 2 the first
// statement runs and the second fails on a missing table, so applied holds only 1 and version 2
// stays pending, its table left behind. Once rewritten, file 2 applies alone, and a third call
// finds nothing.
TEST_P(MigrationTest, AppliesPendingFilesInOrderAndStopsAtAFailure) {
  Config cfg = TestConfig("site_");
  ASSERT_TRUE(CloseDB().ok());
  Publish(cfg);
  Write(1, "widgets",
        "-- the widgets table\n"
        "CREATE TABLE __PREFIX__widgets (id INTEGER NOT NULL)  ;\n"
        "-- and one row\n"
        "INSERT INTO __PREFIX__widgets (id) VALUES (1);\n");
  Write(2, "gadgets",
        "CREATE TABLE __PREFIX__gadgets (id INTEGER NOT NULL);\n"
        "INSERT INTO __PREFIX__no_such_table (id) VALUES (1);\n");

  std::vector<int> applied;
  ::testing::internal::CaptureStderr();
  Status s = ApplyPendingSchemaMigrations(&applied);
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.message().rfind("迁移 0002 (gadgets) 失败: ", 0), 0u) << s.message();
  EXPECT_EQ(applied, (std::vector<int>{1}));
  EXPECT_NE(log.find("[schema] applied 0001_widgets"), std::string::npos) << log;
  Database* db = GetDB().get();
  EXPECT_TRUE(TableExists(db, "site_widgets")) << "the configured prefix replaced __PREFIX__";
  EXPECT_TRUE(TableExists(db, "site_gadgets")) << "statements before the failing one stay";
  EXPECT_TRUE(TableExists(db, "site_schema_migrations"));

  Result<SchemaMigrateStatus> st = GetSchemaMigrateStatus();
  ASSERT_TRUE(st.ok());
  ASSERT_EQ(st->Pending.size(), 1u);
  EXPECT_EQ(st->Pending[0].Version, 2);

  Write(2, "gadgets", "INSERT INTO __PREFIX__gadgets (id) VALUES (2)");
  s = ApplyPendingSchemaMigrations(&applied);
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(applied, (std::vector<int>{2}));
  s = ApplyPendingSchemaMigrations(&applied);
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_TRUE(applied.empty()) << "nothing left";
  Result<DBValue> rows = db->GetOnePrepared("SELECT COUNT(*) FROM site_widgets");
  ASSERT_TRUE(rows.ok());
  // site_widgets holds one row, so file 1 did not rerun in the later calls.
  EXPECT_EQ(ToInt64(*rows), 1) << "each file ran once";
}

// A dangling symbolic link is listed as a migration but cannot be opened. The error names the file
// and the failed open. Version 1, applied before it, is still reported in applied.
TEST_P(MigrationTest, ReportsAnUnreadableFile) {
  Write(1, "first", "SELECT 1");
  // Listed (it is not a folder) but unreadable: a dangling symbolic link.
  const std::string name = "0002_dangling." + dialect() + ".sql";
  std::filesystem::create_symlink(dir_ + "/nowhere", dir_ + "/migrations/" + name);
  std::vector<int> applied;
  Status s = ApplyPendingSchemaMigrations(&applied);
  EXPECT_EQ(s.message(), "读取 " + name + ": open migrations/" + name + ": no such file or directory");
  EXPECT_EQ(applied, (std::vector<int>{1}));
}

TQ_INSTANTIATE_DB_TESTS(MigrationTest);

}  // namespace
}  // namespace tq
