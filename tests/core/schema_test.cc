/*
 * Tests schema setup on each engine DBFixture is instantiated with. It covers SplitSQLStatements,
 * EnsureSchema (which creates the program's own tables and indexes under the handle's table
 * prefix) and ApplyInstallSchema (which runs the engine's install SQL file). The fixture provides
 * the handle db_, its engine type(), a folder dir_, and Open for extra handles with another
 * prefix. The tests check the tables and index names created, that defaults and unique keys work,
 * that repeated runs change nothing, how failures are logged or returned, and how a missing file
 * is reported.
 */
#include "core/schema.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "core/dialect.h"
#include "db_fixture.h"

namespace tq {
namespace {

using testing_db::DBFixture;

// Every ';' ends a statement, even one inside a quoted string, as the last case pins down.
// Whole-line "--" comments and blank lines are dropped, while a comment after code on the same
// line stays. Empty statements from ";;" or "; ;" vanish, and a last statement without ';' is
// kept.
TEST(SchemaSplitSQL, DropsCommentAndBlankLines) {
  const struct {
    const char* text;
    std::vector<std::string> want;
  } kCases[] = {
      {"", {}},
      {"-- only a comment\n\n  -- another\n", {}},
      {"CREATE TABLE a (x INT);\n\n-- note\nCREATE TABLE b (y INT);\n",
       {"CREATE TABLE a (x INT)", "CREATE TABLE b (y INT)"}},
      {"SELECT 1;;  ;\nSELECT 2", {"SELECT 1", "SELECT 2"}},
      {"CREATE TABLE c (\n  -- the key\n  id INT,\n  v INT -- trailing stays\n)",
       {"CREATE TABLE c (\n  id INT,\n  v INT -- trailing stays\n)"}},
      {"INSERT INTO t VALUES ('a;b')", {"INSERT INTO t VALUES ('a", "b')"}},
  };
  for (const auto& c : kCases) EXPECT_EQ(SplitSQLStatements(c.text), c.want) << c.text;
}

class SchemaTest : public DBFixture {
 protected:
  // Writes the installation file of this engine into `dir`/install.
  void WriteInstallFile(const std::string& text) {
    std::filesystem::create_directories(dir_ + "/install");
    // SchemaSQLFile gives the engine's file name, the same name ApplyInstallSchema reports when
    // the file is missing.
    std::ofstream(dir_ + "/install/" + SchemaSQLFile(type())) << text;
  }

  // Reads index names from the engine's catalogue. On MySQL this includes the PRIMARY index; the
  // SQLite query skips the automatic sqlite_ indexes. A failed query returns an empty list, so the
  // later comparison fails instead of the helper.
  std::vector<std::string> IndexNames(const std::string& table) {
    Result<std::vector<DBRow>> rows =
        mysql() ? db_->GetAllPrepared("SELECT DISTINCT INDEX_NAME AS name FROM information_schema.STATISTICS "
                                      "WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = ? "
                                      "ORDER BY INDEX_NAME",
                                      {table})
                : db_->GetAllPrepared("SELECT name FROM sqlite_master WHERE type = 'index' AND "
                                      "tbl_name = ? AND name NOT LIKE 'sqlite_%' ORDER BY name",
                                      {table});
    std::vector<std::string> out;
    if (rows.ok()) {
      for (const DBRow& r : *rows) out.push_back(ToString(r, "name"));
    }
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_P(SchemaTest, EnsureSchemaCreatesTheProgramTablesOnce) {
  // The engine of the handle decides, not the current dialect.
  setCurrentDBType(mysql() ? "sqlite3" : "mysql");
  ::testing::internal::CaptureStderr();
  EnsureSchema(db_.get());
  std::string log = ::testing::internal::GetCapturedStderr();
  // Failed steps are logged to stderr, as the prefix test shows, so an empty log means every step
  // succeeded.
  EXPECT_EQ(log, "");

  for (const char* t : {"tq_doc_stats", "tq_doc_engagement_events", "tq_directory_stats",
                        "tq_ai_usage", "tq_ai_access_log", "tq_announcements",
                        "tq_admin_oauth_identities", "tq_admin_session_revocations"}) {
    EXPECT_TRUE(TableExists(db_.get(), t)) << t;
  }
  // SQLite index names share one namespace across the database, while MySQL keeps them per table.
  // That is why the SQLite names carry the extra "tq_" and only MySQL lists PRIMARY and the unique
  // key.
  const struct {
    const char* table;
    std::vector<std::string> sqlite, mysql;
  } kIndexes[] = {
      {"tq_doc_engagement_events",
       {"idx_tq_eng_path_time", "idx_tq_eng_type_time"},
       {"PRIMARY", "idx_eng_path_time", "idx_eng_type_time"}},
      {"tq_announcements",
       {"idx_tq_announce_nav", "idx_tq_announce_pub"},
       {"PRIMARY", "idx_announce_nav", "idx_announce_pub"}},
      {"tq_admin_oauth_identities",
       {"idx_tq_admin_oauth_admin"},
       {"PRIMARY", "idx_tq_admin_oauth_admin", "uk_tq_admin_oauth_ps"}},
      {"tq_admin_session_revocations",
       {"idx_tq_session_rev_expiry"},
       {"PRIMARY", "idx_tq_session_rev_expiry"}},
  };
  for (const auto& c : kIndexes) {
    EXPECT_EQ(IndexNames(c.table), mysql() ? c.mysql : c.sqlite) << c.table;
  }

  // The tables work as their users expect: defaults, keys, uniqueness.
  ASSERT_TRUE(db_->Exec("INSERT INTO tq_doc_stats (url_path) VALUES (?)", {"guide/a.md"}).ok());
  Result<std::optional<DBRow>> row =
      db_->GetRowPrepared("SELECT view_count, like_count FROM tq_doc_stats WHERE url_path = ?",
                          {"guide/a.md"});
  ASSERT_TRUE(row.ok() && row->has_value()) << row.status().message();
  EXPECT_EQ(ToInt64(**row, "view_count"), 0);
  ASSERT_TRUE(db_->Exec("INSERT INTO tq_admin_oauth_identities (provider, subject, admin_id) "
                        "VALUES (?, ?, ?)",
                        {"morvex", "s1", 1})
                  .ok());
  // The pair (provider, subject) repeats with another admin, so the unique key on that pair must
  // refuse it.
  EXPECT_FALSE(db_->Exec("INSERT INTO tq_admin_oauth_identities (provider, subject, admin_id) "
                         "VALUES (?, ?, ?)",
                         {"morvex", "s1", 2})
                   .ok());
  ASSERT_TRUE(db_->Exec("INSERT INTO tq_ai_usage (day, feature) VALUES (?, ?)", {20261215, "md_view"}).ok());
  // The same (day, feature) pair is inserted twice, so the unique key must refuse the second
  // insert.
  EXPECT_FALSE(db_->Exec("INSERT INTO tq_ai_usage (day, feature) VALUES (?, ?)", {20261215, "md_view"}).ok());

  ::testing::internal::CaptureStderr();
  EnsureSchema(db_.get());
  log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(log, "") << "a second run changes nothing and logs nothing";
  // The row inserted earlier is still there, so the second run did not recreate the table.
  Result<DBValue> kept = db_->GetOnePrepared("SELECT COUNT(*) FROM tq_doc_stats");
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(ToInt64(*kept), 1);

  // A null handle returns without doing anything.
  EnsureSchema(nullptr);  // nothing to do
}

TEST_P(SchemaTest, EnsureSchemaUsesTheHandlesPrefixAndLogsFailedSteps) {
  // This handle uses the prefix "site_" in place of "tq_", and the checks below look for tables
  // under that prefix.
  Result<std::shared_ptr<Database>> site = Open("site_");
  ASSERT_TRUE(site.ok()) << site.status().message();
  // On SQLite an index of the same name in the way of one table makes exactly
  // that step fail; MySQL keeps index names per table.
  if (!mysql()) {
    ASSERT_TRUE((*site)->Exec("CREATE TABLE other (x INTEGER)").ok());
    ASSERT_TRUE((*site)->Exec("CREATE INDEX site_directory_stats ON other (x)").ok());
  }
  ::testing::internal::CaptureStderr();
  EnsureSchema(site->get());
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(TableExists(site->get(), "site_announcements"));
  EXPECT_FALSE(TableExists(site->get(), "tq_announcements"));
  if (mysql()) {
    EXPECT_EQ(log, "");
  } else {
    // Log lines read "[schema] <step>: <engine error>". Only the blocked step may appear, and the
    // steps after it still run.
    EXPECT_NE(log.find("[schema] directory_stats: there is already an index named site_directory_stats"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("[schema] doc_stats"), std::string::npos) << log;
    EXPECT_TRUE(TableExists(site->get(), "site_admin_oauth_identities")) << "later steps still ran";
  }
  (void)(*site)->Close();
}

TEST_P(SchemaTest, ApplyInstallSchemaRunsTheShippedFile) {
  // The install files shipped in the source tree are used, not files written by the test.
  const std::string install = std::string(TQ_SOURCE_DIR) + "/install";
  Result<std::shared_ptr<Database>> site = Open("site_");
  ASSERT_TRUE(site.ok()) << site.status().message();
  // The folder argument replaces the default "install/" path that the later tests rely on.
  Status s = ApplyInstallSchema(site->get(), type(), install);
  ASSERT_TRUE(s.ok()) << s.message();
  for (const char* t : {"site_admins", "site_directories", "site_documents", "site_index_jobs"}) {
    EXPECT_TRUE(TableExists(site->get(), t)) << t;
  }
  Database& db = **site;
  ASSERT_TRUE(db.Exec("INSERT INTO site_directories (slug, alias) VALUES (?, ?)", {"guide", "Guide"}).ok());
  // InsertPrepared returns the new row id, which links the full-text row on SQLite below.
  Result<int64_t> doc = db.InsertPrepared(
      "INSERT INTO site_documents (directory_id, rel_path, url_path, title, description, tags, "
      "content_text, content_hash, file_mtime, file_size, status, created_at, updated_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 1, ?, ?)",
      {1, "setup.md", "guide/setup.md", "Setup", "How to install", "install", "install the server",
       "0123456789abcdef0123456789abcdef", 1, 10, 1, 1});
  ASSERT_TRUE(doc.ok()) << doc.status().message();
  // The directory and path repeat those of the row above, so a unique key must refuse the row.
  EXPECT_FALSE(db.Exec("INSERT INTO site_documents (directory_id, rel_path, url_path, description, "
                       "content_text) VALUES (?, ?, ?, '', '')",
                       {1, "setup.md", "guide/setup.md"})
                   .ok())
      << "one row per directory and path";

  // The full-text facility that search uses.
  Result<DBValue> hits = Status(Code::kInternal, "unset");
  // MySQL searches the documents table with a natural-language MATCH over four columns. SQLite
  // uses a separate FTS table, which the test fills itself and joins back through document_id.
  if (mysql()) {
    hits = db.GetOnePrepared("SELECT COUNT(*) FROM site_documents d WHERE d.status = 1 AND "
                             "MATCH(d.title, d.description, d.content_text, d.tags) "
                             "AGAINST(? IN NATURAL LANGUAGE MODE)",
                             {"server"});
  } else {
    ASSERT_TRUE(db.Exec("INSERT INTO site_documents_fts (document_id, title, content_text, url_path) "
                        "VALUES (?, ?, ?, ?)",
                        {*doc, "Setup", "install the server", "guide/setup.md"})
                    .ok());
    hits = db.GetOnePrepared("SELECT COUNT(*) FROM site_documents_fts f JOIN site_documents d "
                             "ON d.id = f.document_id WHERE site_documents_fts MATCH ?",
                             {"server"});
  }
  ASSERT_TRUE(hits.ok()) << hits.status().message();
  EXPECT_EQ(ToInt64(*hits), 1);

  // Every statement must cope with objects that already exist.
  EXPECT_TRUE(ApplyInstallSchema(site->get(), type(), install).ok()) << "safe to run again";
  (void)(*site)->Close();
}

TEST_P(SchemaTest, ApplyInstallSchemaStopsAtTheFirstFailure) {
  const struct {
    const char* text;
    bool ok;
    std::vector<const char*> present, absent;
  } kCases[] = {
      {"-- nothing but comments\n\n-- here\n", true, {}, {}},
      {"CREATE TABLE {{prefix}}one (id INT);\n-- between\n\nCREATE TABLE {{prefix}}two (id INT);\n",
       true, {"tq_one", "tq_two"}, {}},
      {"CREATE TABLE {{prefix}}three (id INT);\nCREATE TABLE broken (;\nCREATE TABLE {{prefix}}four (id INT);",
       false, {"tq_three"}, {"tq_four"}},
  };
  // Each case writes the file again and applies it on the same handle, and "{{prefix}}" becomes
  // the handle's prefix, giving tq_ tables. In the third case the broken statement ends the run:
  // tq_three stays, tq_four is never created, and the status is an error.
  for (const auto& c : kCases) {
    WriteInstallFile(c.text);
    Status s = ApplyInstallSchema(db_.get(), type());
    EXPECT_EQ(s.ok(), c.ok) << c.text << ": " << s.message();
    for (const char* t : c.present) EXPECT_TRUE(TableExists(db_.get(), t)) << t;
    for (const char* t : c.absent) EXPECT_FALSE(TableExists(db_.get(), t)) << t;
  }
}

TEST_P(SchemaTest, ApplyInstallSchemaReportsAMissingFile) {
  Status s = ApplyInstallSchema(db_.get(), type());
  EXPECT_EQ(s.code(), Code::kNotFound);
  EXPECT_EQ(s.message(), "open install/" + SchemaSQLFile(type()) + ": no such file or directory");
  // A null handle returns ok even though the file is missing.
  EXPECT_TRUE(ApplyInstallSchema(nullptr, type()).ok()) << "no handle, nothing to do";
}

// Runs each TEST_P above once per engine that the macro instantiates.
TQ_INSTANTIATE_DB_TESTS(SchemaTest);

}  // namespace
}  // namespace tq
