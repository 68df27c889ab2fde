// Views, likes and the answers for language-model agents through the real
// binary: the engagement API and the counts on the document page, the raw
// Markdown answer and the llms files with their usage rows.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "core/database.h"
#include "core/json.h"
#include "core/schema.h"
#include "harness.h"

namespace tq::e2e {
namespace {

// One server and one site folder are shared by every test in the suite, so likes, views and usage
// rows build up across the tests.
class EngagementE2ETest : public ::testing::Test {
 protected:
  // Template, language and static folders are linked from the source tree so that real pages
  // render, and a failed link is ignored through the error_code. The database is seeded and the
  // lock is written before the server starts, so it comes up installed without running detection.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    const std::string src = TQ_SOURCE_DIR;
    for (const char* d : {"template", "language", "static"}) {
      std::error_code ec;
      std::filesystem::create_directory_symlink(src + "/" + d, dir_->path() + "/" + d, ec);
    }
    dir_->Write("data/.keep", "");
    auto db = initSQLite3FromPath("tq_", dir_->path() + "/data/tolvanic.db", 1, 1);
    ASSERT_TRUE(db.ok()) << db.status().message();
    ASSERT_TRUE(ApplyInstallSchema(db->get(), "sqlite3", src + "/install").ok());
    ASSERT_TRUE((*db)->Exec("INSERT INTO tq_admins (username, password_hash) VALUES ('admin', 'x')").ok());
    ASSERT_TRUE((*db)->Close().ok());
    // Because the lock exists before start-up, the server takes the installed path at once.
    dir_->Write("cache/install.lock", "Tolvanic (tolvanic) installed!\n");
    dir_->Write("docbase/guide/index.md", "# Guide home\n\nWelcome.\n");
    dir_->Write("docbase/guide/intro.md", "# Intro\n\nText.\n");
    int port = FreePort();
    WriteConfig(*dir_, port);
    server_ = new ServerProcess(dir_->path(), port);
    ASSERT_TRUE(server_->ready()) << server_->Log();
  }
  // The server is deleted first, so the process is killed before its folder is removed.
  static void TearDownTestSuite() {
    delete server_;
    delete dir_;
  }

  // A failed request or an unparsable body yields an empty Json, so a later comparison fails
  // instead of crashing.
  static Json JSONOf(const httplib::Result& r) {
    if (!r) return Json();
    Result<Json> j = ParseJSON(r->body);
    return j.ok() ? *j : Json();
  }

  // Rows of the site's database, read beside the running server.
  static std::vector<DBRow> Rows(const std::string& sql) {
    // This opens a second connection to the same file while the server keeps its own. On any error
    // it returns no rows, so the size assertions fail.
    auto db = initSQLite3FromPath("tq_", dir_->path() + "/data/tolvanic.db", 1, 1);
    if (!db.ok()) return {};
    Result<std::vector<DBRow>> rows = (*db)->GetAllPrepared(sql);
    (void)(*db)->Close();
    return rows.ok() ? *rows : std::vector<DBRow>{};
  }

  static TempDir* dir_;
  static ServerProcess* server_;
};

TempDir* EngagementE2ETest::dir_ = nullptr;
ServerProcess* EngagementE2ETest::server_ = nullptr;

TEST_F(EngagementE2ETest, SectionPageShowsTheCountsOfItsIndexDocument) {
  auto c = server_->Client();
  // The like uses a leading slash and the view does not, yet the page later shows both counts on
  // one document, so both spellings reach the same record.
  auto like = c.Post("/api/doc/engagement", R"({"path":"/guide/index.md","action":"like"})",
                     "application/json; charset=utf-8");
  ASSERT_TRUE(like);
  ASSERT_EQ(like->status, 200) << like->body;
  const std::string cookie = like->get_header_value("Set-Cookie");
  // rfind with position 0 is a prefix test: it returns 0 only when the cookie name starts the
  // header.
  EXPECT_EQ(cookie.rfind("tq_like_", 0), 0u) << cookie;
  auto view = c.Post("/api/doc/engagement", R"({"path":"guide/index.md","action":"view"})",
                     "application/json");
  ASSERT_TRUE(view);
  EXPECT_EQ(JSONOf(view)["data"]["view_count"], 1);

  // Only the name=value part, cut at the first ';', is sent back. It marks the visitor as having
  // liked the document, which is why aria-pressed is true.
  auto page = c.Get("/guide", {{"Cookie", cookie.substr(0, cookie.find(';'))}});
  ASSERT_TRUE(page);
  ASSERT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("data-tq-engagement=\"/guide/index.md\""), std::string::npos);
  EXPECT_NE(page->body.find("<span data-tq-like-count>1</span>"), std::string::npos);
  EXPECT_NE(page->body.find("<span data-tq-view-count>1</span>"), std::string::npos);
  EXPECT_NE(page->body.find("aria-pressed=\"true\""), std::string::npos);
  // The second document has no like of its own, so its count stays 0 and its button is unpressed.
  auto other = c.Get("/guide/intro.md");
  EXPECT_NE(other->body.find("<span data-tq-like-count>0</span>"), std::string::npos);
  EXPECT_NE(other->body.find("aria-pressed=\"false\""), std::string::npos);

  auto get = c.Get("/api/doc/engagement?path=/guide/index.md");
  EXPECT_EQ(JSONOf(get)["data"]["like_count"], 1);
  // A body of 70 KiB is above the endpoint's size limit and is refused with 413 before any JSON
  // parsing.
  auto big = c.Post("/api/doc/engagement", std::string(70 * 1024, ' '), "application/json");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 413);
}

TEST_F(EngagementE2ETest, AgentAnswersAreRecorded) {
  auto c = server_->Client();
  auto raw = c.Get("/guide/intro.md?format=md", {{"User-Agent", "agent/2"}});
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->status, 200);
  auto llms = c.Get("/llms.txt", {{"User-Agent", "agent/2"}});
  ASSERT_TRUE(llms);
  EXPECT_EQ(llms->status, 200);
  EXPECT_EQ(llms->get_header_value("Cache-Control"), "public, max-age=300");
  EXPECT_EQ(llms->get_header_value("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(llms->get_header_value("X-Frame-Options"), "SAMEORIGIN");
  // The HEAD request is counted too, so llms_txt ends up with 2 calls: this one and the GET above.
  auto head = c.Head("/llms.txt");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  auto full = c.Get("/llms-full.txt");
  ASSERT_TRUE(full);
  // llms-full is off in this configuration; the refusal is recorded as an error in the usage
  // table.
  EXPECT_EQ(full->status, 403);
  EXPECT_EQ(full->body, "llms-full disabled\n");

  // Ordering by feature name fixes the row order as llms_full, llms_txt, md_view.
  std::vector<DBRow> usage = Rows("SELECT feature, calls, errors FROM tq_ai_usage ORDER BY feature");
  ASSERT_EQ(usage.size(), 3u);
  EXPECT_EQ(ToString(usage[0], "feature"), "llms_full");
  EXPECT_EQ(ToInt64(usage[0], "errors"), 1);
  EXPECT_EQ(ToString(usage[1], "feature"), "llms_txt");
  EXPECT_EQ(ToInt64(usage[1], "calls"), 2);
  EXPECT_EQ(ToString(usage[2], "feature"), "md_view");
  std::vector<DBRow> md = Rows("SELECT action, user_agent, meta FROM tq_ai_access_log WHERE feature = 'md_view'");
  ASSERT_EQ(md.size(), 1u);
  EXPECT_EQ(ToString(md[0], "action"), "view");
  EXPECT_EQ(ToString(md[0], "user_agent"), "agent/2");
  // The recorded path has no leading slash even though the request URL had one.
  EXPECT_EQ(ToString(md[0], "meta"), R"({"path":"guide/intro.md"})");
}

}  // namespace
}  // namespace tq::e2e
