#include <gtest/gtest.h>

#include <filesystem>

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
  for (const auto& c : kCases) EXPECT_EQ(FTSSegmentText(c.in), c.want) << c.in;
}

class DocumentsFTSTest : public DBFixture {
 protected:
  void SetUp() override {
    DBFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Status s = ApplyInstallSchema(db_.get(), type(), std::string(TQ_SOURCE_DIR) + "/install");
    ASSERT_TRUE(s.ok()) << s.message();
  }
  int64_t Count(const std::string& sql, const DBArgs& args = {}) {
    Result<DBValue> v = db_->GetOnePrepared(sql, args);
    EXPECT_TRUE(v.ok()) << v.status().message();
    return v.ok() ? ToInt64(*v) : -1;
  }
};

TEST_P(DocumentsFTSTest, CurrentTableIsKeptOlderOneRebuilt) {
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
  ASSERT_TRUE(db_->Exec("INSERT INTO tq_documents (id, directory_id, rel_path, url_path, title, "
                        "content_text, status) VALUES (7, 1, 'a.md', 's/a.md', '指南', "
                        "'我们使用数据库存储文档', 1), (8, 1, 'b.md', 's/b.md', 'Off', 'off', 0)").ok());
  EnsureSchema(db_.get());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tq_documents_fts"), 1);
  EXPECT_EQ(Count("SELECT document_id FROM tq_documents_fts WHERE rowid = 7"), 7);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tq_documents_fts WHERE tq_documents_fts MATCH ?",
                  {"\"数 据\""}),
            1);
  Result<DBValue> sql = db_->GetOnePrepared(
      "SELECT sql FROM sqlite_master WHERE name = 'tq_documents_fts'");
  ASSERT_TRUE(sql.ok());
  EXPECT_NE(ToString(*sql).find(kDocumentsFTSMarker), std::string::npos);
}

TEST_P(DocumentsFTSTest, ShippedMigrationsApplyToTheInstalledSchema) {
  // An installation from before the directory index: the shipped migrations add it.
  ASSERT_TRUE(db_->Exec(mysql() ? "DROP INDEX idx_documents_dir_status ON tq_documents"
                                : "DROP INDEX idx_tq_documents_dir_status").ok());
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

TQ_INSTANTIATE_DB_TESTS(DocumentsFTSTest);

}  // namespace
}  // namespace tq
