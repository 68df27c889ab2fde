/*
 * Tests the full-text table for documents and the schema upkeep around it, and the fixture-based
 * cases run once for each database type. FTSSegmentText spaces out characters of Chinese, Japanese
 * and Korean text so FTS5 indexes them one by one. On SQLite, EnsureSchema keeps a table already
 * in its current form and rebuilds one in the earlier definition from active documents. It leaves
 * any other definition alone and stores the automerge setting again after merges were held. On
 * MySQL no such table exists. Further cases apply the shipped migrations to the installed schema
 * and check that names differing only in case or accents become rows of their own.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "core/fts_text.h"
#include "core/migrations.h"
#include "core/schema.h"
#include "db_fixture.h"

namespace tq {
namespace {

using testing_db::DBFixture;

TEST(FTSSegmentText, SpacesOutCharactersOfScriptsWithoutSpaces) {
  const struct {
    const char* in;
    const char* want;
  } kCases[] = {
      {"plain text", "plain text"},
      {"使用数据库", "使 用 数 据 库 "},
      {"API文档 guide", "API 文 档 guide"},
      {"カタカナ", "カ タ カ ナ "},
      {"한국어", "한 국 어 "},
      {"café \xFF", "café \xFF"},
  };
  // Each character of these scripts is followed by a space, including the last one. A run after
  // Latin text gets a space before it, and an existing space is not doubled: "API文档 guide" gives
  // "API 文 档 guide". Latin text and invalid bytes pass through unchanged.
  for (const auto& c : kCases) EXPECT_EQ(FTSSegmentText(c.in), c.want) << c.in;
}

// Every case starts from the schema in TQ_SOURCE_DIR/install, applied after DBFixture::SetUp.
class DocumentsFTSTest : public DBFixture {
 protected:
  void SetUp() override {
    DBFixture::SetUp();
    // Returns early so the schema is not applied after the base fixture skipped or failed.
    if (IsSkipped() || HasFatalFailure()) return;
    Status s = ApplyInstallSchema(db_.get(), type(), std::string(TQ_SOURCE_DIR) + "/install");
    ASSERT_TRUE(s.ok()) << s.message();
  }
  // Runs a query that yields one value and returns it as int64, or records a failure and returns
  // -1.
  int64_t Count(const std::string& sql, const DBArgs& args = {}) {
    Result<DBValue> v = db_->GetOnePrepared(sql, args);
    EXPECT_TRUE(v.ok()) << v.status().message();
    return v.ok() ? ToInt64(*v) : -1;
  }
};

TEST_P(DocumentsFTSTest, CurrentTableIsKeptOlderOneRebuilt) {
  // On MySQL the schema has no full-text table, so only its absence is checked.
  if (mysql()) {
    EnsureSchema(db_.get());
    EXPECT_FALSE(TableExists(db_.get(), "tq_documents_fts"));
    return;
  }
  // The installed table is in its current form: EnsureSchema leaves its rows alone.
  ASSERT_TRUE(db_->Exec("INSERT INTO tq_documents_fts (rowid, document_id, title, content_text, "
                        "url_path) VALUES (99, 99, 'kept', 'kept', 'k')").ok());
  EnsureSchema(db_.get());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tq_documents_fts WHERE rowid = 99"), 1);

  // A table of the older definition is rebuilt from the active documents.
  ASSERT_TRUE(db_->Exec("DROP TABLE tq_documents_fts").ok());
  ASSERT_TRUE(db_->Exec("CREATE VIRTUAL TABLE tq_documents_fts USING fts5(document_id UNINDEXED, "
                        "title, content_text, url_path)").ok());
  ASSERT_TRUE(db_->Exec("INSERT INTO tq_documents_fts (document_id, title, content_text, url_path) "
                        "VALUES (1, 'old', 'old', 'old')").ok());
  // Document 7 has status 1 and document 8 has status 0. The rebuild drops the stale row and
  // copies only document 7, with its rowid equal to its id, so the count is 1.
  ASSERT_TRUE(db_->Exec("INSERT INTO tq_documents (id, directory_id, rel_path, url_path, title, "
                        "content_text, status) VALUES (7, 1, 'a.md', 's/a.md', '指南', "
                        "'我们使用数据库存储文档', 1), (8, 1, 'b.md', 's/b.md', 'Off', 'off', 0)").ok());
  EnsureSchema(db_.get());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tq_documents_fts"), 1);
  EXPECT_EQ(Count("SELECT document_id FROM tq_documents_fts WHERE rowid = 7"), 7);
  // The phrase "数 据" matches because the rebuilt text was segmented, turning adjacent characters
  // into adjacent tokens.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tq_documents_fts WHERE tq_documents_fts MATCH ?",
                  {"\"数 据\""}),
            1);
  Result<DBValue> sql = db_->GetOnePrepared(
      "SELECT sql FROM sqlite_master WHERE name = 'tq_documents_fts'");
  ASSERT_TRUE(sql.ok());
  // The rebuilt definition contains kDocumentsFTSMarker.
  EXPECT_NE(ToString(*sql).find(kDocumentsFTSMarker), std::string::npos);
}

TEST_P(DocumentsFTSTest, AnOperatorsOwnFullTextTableIsLeftAlone) {
  if (mysql()) GTEST_SKIP() << "SQLite only";
  // The trigram tokenize option makes this table differ from the earlier definition, so
  // EnsureSchema keeps both the table and its row.
  ASSERT_TRUE(db_->Exec("DROP TABLE tq_documents_fts").ok());
  ASSERT_TRUE(db_->Exec("CREATE VIRTUAL TABLE tq_documents_fts USING fts5(document_id UNINDEXED, "
                        "title, content_text, url_path, tokenize = 'trigram')").ok());
  ASSERT_TRUE(db_->Exec("INSERT INTO tq_documents_fts (document_id, title, content_text, url_path) "
                        "VALUES (5, 'mine', 'mine', 'm')").ok());
  EnsureSchema(db_.get());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tq_documents_fts WHERE document_id = 5"), 1);
  Result<DBValue> sql = db_->GetOnePrepared(
      "SELECT sql FROM sqlite_master WHERE name = 'tq_documents_fts'");
  ASSERT_TRUE(sql.ok());
  EXPECT_NE(ToString(*sql).find("trigram"), std::string::npos);
}

// A process that ended while a writer held the table's merges leaves the
// setting stored in the table: EnsureSchema stores the standing one again,
// and changes nothing where the table holds no other.
TEST_P(DocumentsFTSTest, HeldMergesAreResumedAtStartUp) {
  // On MySQL, holding and resuming merges must still succeed.
  if (mysql()) {
    EXPECT_TRUE(HoldDocumentsFTSMerges(db_.get()).ok());
    EXPECT_TRUE(ResumeDocumentsFTSMerges(db_.get()).ok());
    return;
  }
  const std::string setting = "SELECT v FROM tq_documents_fts_config WHERE k = 'automerge'";
  // Reads the automerge value from FTS5's config table, or "none" when no row is stored.
  auto stored = [&]() -> std::string {
    Result<std::vector<DBRow>> rows = db_->GetAllPrepared(setting);
    EXPECT_TRUE(rows.ok()) << rows.status().message();
    return rows.ok() && !rows->empty() ? ToString(rows->front(), "v") : "none";
  };
  const struct {
    const char* name;
    std::function<Status()> before;
    std::string want;
  } kCases[] = {
      {"never set", [] { return Status::OK(); }, "none"},
      {"held", [&] { return HoldDocumentsFTSMerges(db_.get()); }, "4"},
      {"resumed", [&] { return ResumeDocumentsFTSMerges(db_.get()); }, "4"},
  };
  for (const auto& c : kCases) {
    ASSERT_TRUE(c.before().ok()) << c.name;
    EnsureSchema(db_.get());
    EXPECT_EQ(stored(), c.want) << c.name;
  }
}

// The earlier form matches across any whitespace and under any table name. An extra option, fewer
// columns or a plain table does not match.
TEST(EarlierDocumentsFTSDefinition, MatchesOnlyTheProgramsOldForm) {
  const struct {
    const char* sql;
    bool want;
  } kCases[] = {
      {"CREATE VIRTUAL TABLE tq_documents_fts USING fts5(document_id UNINDEXED, title, "
       "content_text, url_path)", true},
      {"CREATE VIRTUAL TABLE x USING fts5(\n  document_id UNINDEXED,\n  title,\n  content_text,\n"
       "  url_path\n)", true},
      {"CREATE VIRTUAL TABLE x USING fts5(document_id UNINDEXED, title, content_text, url_path, "
       "tokenize = 'porter')", false},
      {"CREATE VIRTUAL TABLE x USING fts5(title, content_text)", false},
      {"CREATE TABLE x (document_id, title, content_text, url_path)", false},
  };
  for (const auto& c : kCases) EXPECT_EQ(IsEarlierDocumentsFTSDefinition(c.sql), c.want) << c.sql;
}

TEST_P(DocumentsFTSTest, ShippedMigrationsApplyToTheInstalledSchema) {
  // An installation from before the directory index: the shipped migrations add it.
  ASSERT_TRUE(db_->Exec(mysql() ? "DROP INDEX idx_documents_dir_status ON tq_documents"
                                : "DROP INDEX idx_tq_documents_dir_status").ok());
  // The migrations are copied next to the test database, and TestConfig is published before
  // ApplyPendingSchemaMigrations runs.
  std::filesystem::copy(std::string(TQ_SOURCE_DIR) + "/migrations", dir_ + "/migrations");
  Publish(TestConfig());
  std::vector<int> applied;
  Status s = ApplyPendingSchemaMigrations(&applied);
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_FALSE(applied.empty());
  const int64_t indexes =
      mysql() ? Count("SELECT COUNT(*) FROM information_schema.STATISTICS WHERE TABLE_SCHEMA = "
                      "DATABASE() AND TABLE_NAME = 'tq_documents' AND INDEX_NAME = "
                      "'idx_documents_dir_status'")
              : Count("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name = "
                      "'idx_tq_documents_dir_status'");
  EXPECT_GT(indexes, 0);
}

TEST_P(DocumentsFTSTest, NamesDifferingOnlyInCaseOrAccentsAreRowsOfTheirOwn) {
  // Inserts directories "Guide" and "guide", then three document paths differing in case or
  // accent, and stops at the first failure.
  auto insert_pairs = [this]() -> Status {
    for (const char* slug : {"Guide", "guide"}) {
      Status s = db_->Exec("INSERT INTO tq_directories (slug, alias, icon) VALUES (?, ?, '')",
                           {std::string(slug), std::string(slug)});
      if (!s.ok()) return s;
    }
    for (const char* rel : {"cafe.md", "caf\xC3\xA9.md", "Cafe.md"}) {
      Status s = db_->Exec(
          "INSERT INTO tq_documents (directory_id, rel_path, url_path, description, content_text) "
          "VALUES (1, ?, ?, '', '')",
          {std::string(rel), "guide/" + std::string(rel)});
      if (!s.ok()) return s;
    }
    return Status::OK();
  };
  // The old collations are set first to show that the pair is refused. The tables are then emptied
  // and the index dropped so that the migrations are pending and can fix the columns.
  if (mysql()) {
    // An installation from before: the names compared without regard to case
    // and accents, so the second name of a pair is refused.
    ASSERT_TRUE(db_->Exec("ALTER TABLE tq_directories MODIFY slug VARCHAR(128) CHARACTER SET "
                          "utf8mb4 COLLATE utf8mb4_unicode_ci NOT NULL").ok());
    ASSERT_TRUE(db_->Exec("ALTER TABLE tq_documents MODIFY rel_path VARCHAR(512) CHARACTER SET "
                          "utf8mb4 COLLATE utf8mb4_unicode_ci NOT NULL").ok());
    EXPECT_FALSE(insert_pairs().ok());
    ASSERT_TRUE(db_->Exec("DELETE FROM tq_documents").ok());
    ASSERT_TRUE(db_->Exec("DELETE FROM tq_directories").ok());
    ASSERT_TRUE(db_->Exec("DROP INDEX idx_documents_dir_status ON tq_documents").ok());
    std::filesystem::copy(std::string(TQ_SOURCE_DIR) + "/migrations", dir_ + "/migrations");
    Publish(TestConfig());
    std::vector<int> applied;
    Status s = ApplyPendingSchemaMigrations(&applied);
    ASSERT_TRUE(s.ok()) << s.message();
  }
  // After the migrations, or directly on SQLite, all five rows insert, and each exact lookup finds
  // one row.
  Status s = insert_pairs();
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tq_directories WHERE slug = ?", {"guide"}), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tq_documents WHERE rel_path = ?", {"cafe.md"}), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tq_documents WHERE url_path = ?", {"guide/Cafe.md"}), 1);
}

TQ_INSTANTIATE_DB_TESTS(DocumentsFTSTest);

}  // namespace
}  // namespace tq
