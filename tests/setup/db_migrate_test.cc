// The migration engine between a SQLite site and the test MariaDB: paging
// across keys in both directions, step order and connect refusals, what
// "prepare" empties, counters, copy failures, the migration lock and the
// read-only counts. Skipped without TQ_TEST_MYSQL_HOST.
#include "setup/db_migrate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/db_fixture.h"
#include "core/fsutil.h"
#include "core/schema.h"

namespace tq::setup {
namespace {

namespace fs = std::filesystem;
using testing_db::MySQLAvailable;
using testing_db::TestMySQLEndpoint;

// The steps in the order RunMigrateStep requires, each needing the one before it to have
// completed; "connect" is not among them because SaveMigrateConnect does that step.
const char* const kAllSteps[] = {"prepare", "accounts", "directories", "documents",
                                 "engagement", "ops", "finalize"};

// Each test runs in its own temporary folder, made current, with the install folder linked in, a
// SQLite site at data/tolvanic.db built from the install schema, a config.json pointing at it, and
// a MySQL database name of its own that TearDown drops.
class MigrateEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip comes before dir_ is set, so TearDown then returns without touching the folder or
    // MySQL.
    if (!MySQLAvailable()) GTEST_SKIP() << "TQ_TEST_MYSQL_HOST is unset";
    char tmpl[] = "/tmp/tq-migrate-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    old_ = fs::current_path();
    // Every relative path below (install, data, config.json and the session file under cache)
    // resolves inside the temporary folder from here on.
    fs::current_path(dir_);
    fs::create_directory_symlink(std::string(TQ_SOURCE_DIR) + "/install", "install");
    mysql_db_ = testing_db::UniqueMySQLName("tq_eng");
    lite_ = Lite("data/tolvanic.db");
    ASSERT_TRUE(ApplyInstallSchema(lite_.get(), "sqlite3").ok());
    EnsureSchema(lite_.get());
    // The site is configured as sqlite3 with prefix "tq_" at "./data/tolvanic.db"; the first test
    // expects a connect with an empty path to come back with exactly this path and prefix.
    Config cfg = DefaultConfig();
    cfg.Database.Type = "sqlite3";
    cfg.Database.Prefix = "tq_";
    cfg.Database.SQLite3.Database = "./data/tolvanic.db";
    cfg.Database.MySQL.User = "";
    // The config is written out and loaded back, so InitDB opens the global database from the
    // file, as the migration steps and GetConfig see it.
    std::ofstream("config.json") << EncodeJSON(DeploymentConfigJSON(cfg));
    auto loaded = LoadConfig("config.json");
    ASSERT_TRUE(loaded.ok()) << loaded.status().message();
    ASSERT_TRUE(InitDB(**loaded).ok());
  }
  void TearDown() override {
    // An empty dir_ means SetUp stopped before the folder existed, so there is nothing to undo.
    if (dir_.empty()) return;
    (void)CloseDB();
    if (lite_ != nullptr) (void)lite_->Close();
    testing_db::DropMySQLDatabase(mysql_db_);
    // The old folder is restored before the temporary one is removed, so the next test starts
    // where this one did.
    fs::current_path(old_);
    fs::remove_all(dir_);
  }

  std::shared_ptr<Database> Lite(const std::string& file) {
    auto db = initSQLite3FromPath("tq_", file, 1, 1);
    EXPECT_TRUE(db.ok()) << db.status().message();
    return *db;
  }
  // Opening fails while the MySQL database does not yet exist, so this helper only works after a
  // migration step has created it.
  std::shared_ptr<Database> MySQL() {
    auto db = OpenExistingMySQLEndpoint(TestMySQLEndpoint(mysql_db_));
    EXPECT_TRUE(db.ok()) << db.status().message();
    return *db;
  }
  // Prefix and Overwrite are left unset; after connect the first test finds the session holding
  // prefix "tq_" and Overwrite true.
  SQLiteToMySQLParams Params() const {
    MySQLEndpoint ep = TestMySQLEndpoint(mysql_db_);
    SQLiteToMySQLParams p;
    p.Host = ep.host;
    p.Port = ep.port;
    p.User = ep.user;
    p.Password = ep.password;
    p.Database = mysql_db_;
    return p;
  }
  // An ASSERT here only leaves this helper, so the calling test goes on after a failed statement.
  void Exec(Database* db, const std::string& sql, const DBArgs& args = {}) {
    Status s = db->Exec(sql, args);
    ASSERT_TRUE(s.ok()) << sql << ": " << s.message();
  }
  // On a fresh table these rows get ids 1 to n, which the counter check after the first copy
  // relies on.
  void AddAdmins(int n) {
    for (int i = 0; i < n; ++i) {
      Exec(lite_.get(), "INSERT INTO tq_admins (username, password_hash) VALUES (?, 'h')",
           {"admin" + std::to_string(i)});
    }
  }
  // The outcome is returned even on failure, so callers can still look at the session it carries.
  MigrateStepOutcome Step(const char* id) {
    MigrateStepOutcome out = RunMigrateStep(id);
    EXPECT_TRUE(out.status.ok()) << id << ": " << out.status.message();
    return out;
  }
  void RunAll() {
    for (const char* s : kAllSteps) Step(s);
  }
  // A failed query gives -1, which no COUNT can equal, so the caller's comparison fails as well.
  static int64_t Count(Database* db, const std::string& sql) {
    auto v = db->GetOnePrepared(sql);
    EXPECT_TRUE(v.ok()) << sql << ": " << v.status().message();
    return v.ok() ? ToInt64(*v) : -1;
  }
  // A fingerprint of one table: its rows in key order, column by column.
  static std::string Rows(Database* db, const std::string& table, const std::string& order) {
    // The ORDER BY makes both engines list rows in the same order, so the text of two tables can
    // be compared directly.
    auto rows = db->GetAllPrepared("SELECT * FROM tq_" + table + " ORDER BY " + order);
    EXPECT_TRUE(rows.ok()) << table;
    std::string out;
    for (const DBRow& r : *rows) {
      for (const auto& [k, v] : r) out += k + "=" + ToString(v) + ";";
      out += "\n";
    }
    return out;
  }

  // Empty until mkdtemp succeeds; TearDown uses that to tell whether there is anything to undo.
  std::string dir_;
  fs::path old_;
  std::string mysql_db_;
  // The handle to the site database, closed in TearDown after the global connection.
  std::shared_ptr<Database> lite_;
};

TEST_F(MigrateEngine, PagesAcrossKeysInBothDirections) {
  AddAdmins(3);
  Exec(lite_.get(), "INSERT INTO tq_directories (slug) VALUES ('guide')");
  // One transaction for the 1,500 inserts below.
  Exec(lite_.get(), "BEGIN");
  for (int i = 1; i <= 600; ++i) {
    const std::string n = std::to_string(i);
    Exec(lite_.get(), "INSERT INTO tq_doc_engagement_events (url_path, event_type, created_at) VALUES (?, 'view', ?)",
         {"p/" + n, int64_t{i}});
    // 600 engagement events and 300 each of documents, stats and usage rows, so each copy spans
    // many rows per table.
    if (i <= 300) {
      Exec(lite_.get(), "INSERT INTO tq_documents (directory_id, rel_path, url_path, title, content_text) "
                        "VALUES (1, ?, ?, ?, ?)",
           {n + ".md", "guide/" + n, "Doc " + n, "text " + n + " 文字 \xF0\x9F\x90\x9F"});
      // Keys alternate between an upper-case and a lower-case first letter, so their sort order
      // depends on the engine's collation; for that reason doc_stats is checked only by count and
      // sum, never row by row.
      Exec(lite_.get(), "INSERT INTO tq_doc_stats (url_path, view_count) VALUES (?, ?)",
           {(i % 2 ? "A/" : "b/") + n, int64_t{i}});
      // Each i gives a distinct (day, feature) pair, since i / 7 and i % 7 together fix i: i = 8
      // gives the base day plus one and feature "f1".
      Exec(lite_.get(), "INSERT INTO tq_ai_usage (day, feature, calls) VALUES (?, ?, ?)",
           {int64_t{20260101 + i / 7}, "f" + std::to_string(i % 7), int64_t{i}});
    }
  }
  Exec(lite_.get(), "COMMIT");

  auto s = SaveMigrateConnect("", "sqlite_to_mysql", Params());
  ASSERT_TRUE(s.ok()) << s.status().message();
  EXPECT_EQ(s->SqlitePath, "./data/tolvanic.db");
  EXPECT_EQ(s->Params.Prefix, "tq_");
  EXPECT_TRUE(s->Params.Overwrite);
  RunAll();
  Step("documents");  // again: counted twice, copied once
  auto last = LoadDBMigrateSession();
  ASSERT_TRUE(last.ok() && last->has_value());
  // The step result is replaced on a rerun and stays 300, while TotalRows adds the rerun.
  EXPECT_EQ((*last)->StepResults.at("documents"), 300);
  EXPECT_EQ((*last)->StepResults.at("engagement"), 900);
  // 3 admins, 1 directory, 300 documents, 600 events plus 300 stats for engagement, 300 usage rows
  // for ops, and the documents rerun adding 300 more, 1,804 in all.
  EXPECT_EQ((*last)->TotalRows, 3 + 1 + 300 + 900 + 300 + 300);
  EXPECT_EQ((*last)->LastMessage, "copied 300 rows (documents)");
  EXPECT_TRUE((*last)->ConfigUpdated);
  EXPECT_EQ(GetConfig()->Database.MySQL.Database, mysql_db_) << "the endpoint is saved";
  EXPECT_EQ(GetConfig()->Database.Type, "sqlite3") << "the active type stays";

  auto my = MySQL();
  const struct {
    const char* table;
    const char* order;
  } kTables[] = {{"admins", "id"}, {"documents", "id"}, {"doc_engagement_events", "id"},
                 {"ai_usage", "day, feature"}};
  for (const auto& t : kTables) {
    EXPECT_EQ(Rows(my.get(), t.table, t.order), Rows(lite_.get(), t.table, t.order)) << t.table;
  }
  EXPECT_EQ(Count(my.get(), "SELECT COUNT(*) FROM tq_doc_stats"), 300);
  // The view counts 1 to 300 sum to 300 × 301 / 2 = 45,150.
  EXPECT_EQ(Count(my.get(), "SELECT SUM(view_count) FROM tq_doc_stats"), 300 * 301 / 2);
  // The counters continue after the copied ids.
  EXPECT_EQ(*my->InsertPrepared("INSERT INTO tq_admins (username) VALUES ('next')"), 4);

  // Reverse direction into a new file; the data/back.db path resolves inside the data folder.
  s = SaveMigrateConnect("data/back.db", "mysql_to_sqlite", Params());
  ASSERT_TRUE(s.ok()) << s.status().message();
  EXPECT_FALSE(fs::exists("data/back.db")) << "connect creates no file";
  RunAll();
  auto back = Lite("data/back.db");
  for (const auto& t : kTables) {
    EXPECT_EQ(Rows(back.get(), t.table, t.order), Rows(my.get(), t.table, t.order)) << t.table;
  }
  EXPECT_EQ(Count(back.get(), "SELECT COUNT(*) FROM tq_doc_stats"), 300);
  // Every document's text contains "文", so 300 matches means each copied document has a full-text
  // row.
  EXPECT_EQ(Count(back.get(), "SELECT COUNT(*) FROM tq_documents_fts WHERE tq_documents_fts MATCH '\"文\"'"), 300)
      << "the full-text rows are rebuilt from the copied documents";
  (void)back->Close();
}

TEST_F(MigrateEngine, StepOrderAndConnectRefusals) {
  AddAdmins(1);
  // Before any connect no session exists, so every step is refused.
  EXPECT_EQ(RunMigrateStep("accounts").status.message(), "no migration session; start from connect step");
  SQLiteToMySQLParams p = Params();
  const struct {
    std::function<void(SQLiteToMySQLParams*)> change;
    const char* error;
  } kConnects[] = {
      {[](SQLiteToMySQLParams* q) { q->Database = " "; }, "mysql database name required"},
      {[](SQLiteToMySQLParams* q) { q->User = ""; }, "mysql user required"},
      {[](SQLiteToMySQLParams* q) { q->Prefix = "tq-x"; },
       "invalid table prefix \"tq-x\": only ASCII letters, digits and underscore are allowed"},
      {[](SQLiteToMySQLParams* q) { q->Prefix = "tq x"; },
       "invalid table prefix \"tq x\": only ASCII letters, digits and underscore are allowed"},
      {[](SQLiteToMySQLParams* q) { q->Prefix = "tq'"; },
       "invalid table prefix \"tq'\": only ASCII letters, digits and underscore are allowed"},
      {[](SQLiteToMySQLParams* q) { q->Port = "1"; }, "mysql 检测失败：ping mysql: "},
  };
  for (const auto& c : kConnects) {
    SQLiteToMySQLParams q = p;
    c.change(&q);
    auto r = SaveMigrateConnect("", "sqlite_to_mysql", q);
    ASSERT_FALSE(r.ok()) << c.error;
    // rfind at position 0 tests that the message starts with the expected text.
    EXPECT_EQ(r.status().message().rfind(c.error, 0), 0u) << r.status().message();
  }
  EXPECT_FALSE(fs::exists(kDBMigrateSessionPath));
  // The fresh MySQL database holds no migrated data, so it cannot be a source yet.
  EXPECT_EQ(SaveMigrateConnect("", "mysql_to_sqlite", p).status().message(),
            "mysql source data incomplete: database missing — migrate data before switching");

  ASSERT_TRUE(SaveMigrateConnect("", "sqlite_to_mysql", p).ok());
  // A copy of the saved session, to show that the refused steps below leave it unchanged.
  const std::string saved = *ReadFile(kDBMigrateSessionPath);
  const struct {
    const char* step;
    const char* error;
  } kSteps[] = {
      {"connect", "use SaveMigrateConnect for connect step"},
      {"Prepare", "use SaveMigrateConnect for connect step"},
      {"accounts", "previous step \"prepare\" not completed"},
      {"finalize", "previous step \"ops\" not completed"},
  };
  for (const auto& k : kSteps) {
    MigrateStepOutcome out = RunMigrateStep(k.step);
    EXPECT_EQ(out.status.message(), k.error) << k.step;
    EXPECT_FALSE(out.session.has_value()) << k.step;
  }
  EXPECT_EQ(*ReadFile(kDBMigrateSessionPath), saved) << "refusals leave the session file";
}

TEST_F(MigrateEngine, SQLitePrepareEmptiesOnlyTheMigratedTables) {
  AddAdmins(2);
  ASSERT_TRUE(SaveMigrateConnect("", "sqlite_to_mysql", Params()).ok());
  RunAll();
  // A SQLite target with its own rows and counters.
  auto target = Lite("data/old.db");
  ASSERT_TRUE(ApplyInstallSchema(target.get(), "sqlite3").ok());
  EnsureSchema(target.get());
  Exec(target.get(), "CREATE TABLE tq_schema_migrations (version INTEGER PRIMARY KEY)");
  Exec(target.get(), "INSERT INTO tq_schema_migrations (version) VALUES (7)");
  for (int i = 0; i < 5; ++i) Exec(target.get(), "INSERT INTO tq_admins (username) VALUES (?)", {"old" + std::to_string(i)});
  Exec(target.get(), "INSERT INTO tq_admin_oauth_identities (provider, subject, admin_id) VALUES ('p', 's', 1)");
  Exec(target.get(), "INSERT INTO tq_documents_fts (rowid, document_id, title, content_text, url_path) VALUES (9, 9, 't', 'c', 'u')");
  (void)target->Close();

  ASSERT_TRUE(SaveMigrateConnect("data/old.db", "mysql_to_sqlite", Params()).ok());
  Step("prepare");
  target = Lite("data/old.db");
  EXPECT_EQ(Count(target.get(), "SELECT COUNT(*) FROM tq_admins"), 0);
  // Prepare removes the admins table's counter row too, not only its rows.
  EXPECT_EQ(Count(target.get(), "SELECT COUNT(*) FROM sqlite_sequence WHERE name = 'tq_admins'"), 0);
  EXPECT_EQ(Count(target.get(), "SELECT seq FROM sqlite_sequence WHERE name = 'tq_admin_oauth_identities'"), 1)
      << "other tables keep their counters";
  EXPECT_EQ(Count(target.get(), "SELECT COUNT(*) FROM tq_admin_oauth_identities"), 1);
  EXPECT_EQ(Count(target.get(), "SELECT COUNT(*) FROM tq_schema_migrations"), 1);
  EXPECT_EQ(Count(target.get(), "SELECT COUNT(*) FROM tq_documents_fts"), 1);
  (void)target->Close();
  // The MySQL source has 2 admins and no documents, so the admins come back and the full-text
  // table is rebuilt empty.
  for (const char* s : {"accounts", "directories", "documents"}) Step(s);
  target = Lite("data/old.db");
  EXPECT_EQ(Count(target.get(), "SELECT COUNT(*) FROM tq_admins"), 2);
  EXPECT_EQ(Count(target.get(), "SELECT COUNT(*) FROM tq_documents_fts"), 0) << "rebuilt from no documents";
  (void)target->Close();
}

TEST_F(MigrateEngine, CopyFailuresNameTheTable) {
  AddAdmins(1);
  Exec(lite_.get(), "INSERT INTO tq_announcements (title, body, nav_text_color) VALUES ('t', 'b', '#fff')");
  ASSERT_TRUE(SaveMigrateConnect("", "sqlite_to_mysql", Params()).ok());
  for (const char* s : {"prepare", "accounts", "directories", "documents", "engagement"}) Step(s);
  auto my = MySQL();
  // With the column gone on the MySQL side, copying the announcement fails inside the ops step.
  Exec(my.get(), "ALTER TABLE tq_announcements DROP COLUMN nav_text_color");
  MigrateStepOutcome out = RunMigrateStep("ops");
  ASSERT_FALSE(out.status.ok());
  ASSERT_TRUE(out.session.has_value());
  EXPECT_EQ(out.session->LastError.rfind("announcements: ", 0), 0u) << out.session->LastError;
  EXPECT_NE(out.session->LastError.find("nav_text_color"), std::string::npos) << out.session->LastError;
  auto saved = LoadDBMigrateSession();
  EXPECT_EQ((*saved)->LastError, out.session->LastError) << "the failure is recorded";
  // The failed step is not marked complete, so ops can run again.
  EXPECT_FALSE((*saved)->HasCompleted("ops"));

  // A source column that is no plain name never reaches the statement.
  Exec(lite_.get(), "ALTER TABLE tq_ai_usage ADD COLUMN \"x`y\" INTEGER");
  // Gives the table a row to copy.
  Exec(lite_.get(), "INSERT INTO tq_ai_usage (day, feature) VALUES (1, 'f')");
  // Restores the dropped column, so only the bad name can fail this run.
  Exec(my.get(), "ALTER TABLE tq_announcements ADD COLUMN nav_text_color VARCHAR(32) NOT NULL DEFAULT ''");
  out = RunMigrateStep("ops");
  ASSERT_FALSE(out.status.ok());
  EXPECT_EQ(out.session->LastError, "ai_usage: unsafe column name \"x`y\"");

  // A table the source lacks copies nothing.
  Exec(lite_.get(), "DROP TABLE tq_ai_usage");
  out = Step("ops");
  ASSERT_TRUE(out.session.has_value());
  // Only the one announcement is copied, and the successful run clears the earlier error.
  EXPECT_EQ(out.session->StepResults.at("ops"), 1);
  EXPECT_EQ(out.session->LastError, "");
}

TEST_F(MigrateEngine, StepsWaitForTheMigrationLock) {
  AddAdmins(1);
  ASSERT_TRUE(SaveMigrateConnect("", "sqlite_to_mysql", Params()).ok());
  std::atomic<bool> done{false};
  // The main thread holds the lock, so the step thread has to block in RunMigrateStep.
  std::unique_lock<std::mutex> held(MigrationLock());
  std::thread step([&] {
    Step("prepare");
    done = true;
  });
  // After 150 ms the step should still be blocked; the check is timing-based.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_FALSE(done) << "a step waits while another holds the lock";
  held.unlock();
  step.join();
  EXPECT_TRUE(done);
}

TEST_F(MigrateEngine, CountsReadWithoutCreating) {
  AddAdmins(2);
  // The counts open the file only if it exists and never create it.
  auto missing = CategoryStats("data/none.db", "tq_");
  EXPECT_EQ(missing.status().message(), "sqlite file missing: no such file or directory");
  EXPECT_FALSE(fs::exists("data/none.db"));
  MySQLDBConfig m;
  SQLiteToMySQLParams p = Params();
  m.Host = p.Host;
  m.Port = p.Port;
  m.User = p.User;
  m.Password = p.Password;
  m.Database = mysql_db_;
  // Counting the MySQL side fails for a database that was never created, and the next line shows
  // the attempt did not create it.
  EXPECT_FALSE(CategoryStatsForDirection("mysql_to_sqlite", "", "tq_", m).ok());
  EXPECT_FALSE(OpenExistingMySQLEndpoint(TestMySQLEndpoint(mysql_db_)).ok()) << "not created";
  // Any direction other than mysql_to_sqlite reads the SQLite file.
  auto lite = CategoryStatsForDirection("anything", "./data/tolvanic.db", "tq_", m);
  ASSERT_TRUE(lite.ok()) << lite.status().message();
  // Five category counts, accounts among them, and none for prepare.
  EXPECT_EQ(lite->size(), 5u);
  EXPECT_EQ(lite->at("accounts"), 2);
  EXPECT_EQ(lite->count("prepare"), 0u);
}

}  // namespace
}  // namespace tq::setup
