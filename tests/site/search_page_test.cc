/*
 * Drives HandleSearchAPI against a SQLite database that holds one document and its full-text row.
 * Every query, however malformed, must get a JSON envelope. Searchable text gets 200 with success.
 * A query over the length limit, or with too many terms, gets 400 with a fixed message.
 */
#include <gtest/gtest.h>

#include "core/config.h"
#include "core/database.h"
#include "core/schema.h"
#include "core/work_dir_fixture.h"
#include "site/pages.h"

namespace tq::site {
namespace {

class SearchAPITest : public WorkDirTest {
 protected:
  void SetUp() override {
    WorkDirTest::SetUp();
    Config cfg = DefaultConfig();
    cfg.Database.Type = "sqlite3";
    cfg.Database.SQLite3.Database = dir_ + "/data/site.db";
    ASSERT_TRUE(InitDB(cfg).ok());
    ASSERT_TRUE(ApplyInstallSchema(GetDB().get(), "sqlite3", std::string(TQ_SOURCE_DIR) + "/install").ok());
    // The title carries angle brackets so the hit check can confirm they are escaped inside the
    // highlighted title.
    ASSERT_TRUE(GetDB()->Exec("INSERT INTO tq_documents (id, directory_id, rel_path, url_path, title, "
                              "content_text, status) VALUES (1, 1, 'a.md', 'g/a.md', 'Install <it>', "
                              "'how to install it', 1)")
                    .ok());
    ASSERT_TRUE(GetDB()->Exec("INSERT INTO tq_documents_fts (document_id, title, content_text, url_path) "
                              "VALUES (1, 'Install <it>', 'how to install it', 'g/a.md')")
                    .ok());
    PublishConfig(std::make_shared<const Config>(std::move(cfg)));
  }
  void TearDown() override {
    (void)CloseDB();
    WorkDirTest::TearDown();
  }
  // Builds the request without a server; the query string travels only in the target.
  static Response Call(const std::string& raw_query) {
    Request req;
    req.path = "/api/search";
    req.target = "/api/search?" + raw_query;
    Response res;
    HandleSearchAPI(req, res);
    return res;
  }
};

TEST_F(SearchAPITest, AnyQueryGivesAnEnvelope) {
  Response hit = Call("q=install&page=abc");
  EXPECT_EQ(hit.status, 200);
  EXPECT_NE(hit.body.find("\"title_html\":\"\\u003cmark\\u003eInstall\\u003c/mark\\u003e \\u0026lt;it\\u0026gt;\""),
            std::string::npos)
      << hit.body;
  const struct {
    std::string q;
    int status;
  } kQueries[] = {
      {std::string(10 * 1024, 'x'), 400},
      {"q%22%22%22", 200},
      {"NEAR(a%20b)%20AND%20-c%20OR%20*", 200},
      {"%27%3B%20DELETE%20FROM%20tq_documents%3B--", 200},
      {"%FF%FE%00", 200},
      {std::string(3000, '"'), 400},
      {std::string(256, 'x'), 200},
      {std::string(257, 'x'), 400},
  };
  for (const auto& c : kQueries) {
    // Each page value is valid, negative, past the 64-bit range or not a number, and none of them
    // may change the status.
    for (const char* page : {"1", "-1", "18446744073709551616", "NaN"}) {
      Response r = Call("q=" + c.q + "&page=" + page);
      EXPECT_EQ(r.status, c.status) << c.q.substr(0, 30) << " " << page;
      EXPECT_NE(r.body.find(c.status == 200 ? "\"success\":true"
                                            : "\"message\":\"search query too long (at most 256 characters)\""),
                std::string::npos)
          << c.q.substr(0, 30) << ": " << r.body;
    }
  }
  std::string words;
  // Builds 33 terms, one over the limit; the later plain query shows the document is still found
  // after the SQL-like input.
  for (int i = 0; i < 33; ++i) words += "w" + std::to_string(i) + "%20";
  Response many = Call("q=" + words);
  EXPECT_EQ(many.status, 400);
  EXPECT_EQ(many.body, "{\"success\":false,\"error_code\":400,\"message\":\"too many search terms (at most 32)\"}\n");
  Response still = Call("q=install");
  EXPECT_NE(still.body.find("\"total\":1"), std::string::npos) << still.body;
}

}  // namespace
}  // namespace tq::site
