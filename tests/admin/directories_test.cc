// Directories management: the merged listing, the page's tabs, the save of
// display settings through the settings files, and the purge of a vanished
// directory across the index tables.
#include "admin/directories.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "admin/directories_store.h"
#include "core/config.h"
#include "core/directory_settings.h"
#include "engine/search.h"
#include "pages_fixture.h"

namespace tq::admin {
namespace {

// Covers admin directory management at three levels: the pure helpers that normalise a tab name or
// an icon and filter rows by tab; listAdminDirectoryRows and the page renderer, which merge
// tq_directories rows, folders under docbase and per-directory settings files; and
// HandleAdminDirectoriesAPI's list, save and purge actions. DirectoriesTest adds helpers that seed
// a row, find a row by slug, and POST through the pages fixture's Call. PurgeTest seeds a
// directory whose folder is gone and a kept one across each index table, so a purge can be checked
// to remove only the first one's rows, or nothing when a step fails.
TEST(NormalizeDirectoriesTab, Aliases) {
  const struct { const char* in; const char* tab; } kCases[] = {
      {"ok", "normal"},   {" Active ", "normal"}, {"normal", "normal"}, {"LOST", "missing"},
      {"orphan", "missing"}, {"missing", "missing"}, {"", "all"},        {"deleted", "all"},
  };
  // Tab names are trimmed and case-folded (" Active ", "LOST"), and unknown words, including the
  // empty one, fall back to "all".
  for (const auto& c : kCases) EXPECT_EQ(normalizeDirectoriesTab(c.in), c.tab) << c.in;
}

TEST(NormalizeDirectoryIcon, DecodesAndCollapses) {
  const struct { const char* in; const char* icon; } kCases[] = {
      {"bx%20bx-book", "bx bx-book"}, {"  bx   bx-book ", "bx bx-book"}, {"   ", "bx bx-folder"},
      {"", "bx bx-folder"},           {"%20", "%20"},                     {"bx+bx-x%zz", "bx+bx-x%zz"},
      {"bx+bx-x%21", "bx bx-x!"},
  };
  // Spaces are trimmed and collapsed and a blank icon becomes "bx bx-folder". Percent-decoding,
  // with "+" read as a space, applies only when every escape is valid, so "%zz" keeps the whole
  // text raw; "%20" also stays raw, because decoding it would leave only a blank.
  for (const auto& c : kCases) EXPECT_EQ(normalizeDirectoryIcon(c.in), c.icon) << c.in;
}

TEST(FilterAdminDirectoriesByTab, KeepsOrder) {
  std::vector<AdminDirectoryRow> rows(3);
  rows[0].slug = "a";
  rows[1].slug = "b";
  rows[1].is_missing = true;
  rows[2].slug = "c";
  auto slugs = [](const std::vector<AdminDirectoryRow>& r) {
    std::string s;
    for (const auto& x : r) s += x.slug;
    return s;
  };
  // "all" and "" keep every row, and an unknown tab keeps none.
  EXPECT_EQ(slugs(filterAdminDirectoriesByTab(rows, "all")), "abc");
  EXPECT_EQ(slugs(filterAdminDirectoriesByTab(rows, "")), "abc");
  EXPECT_EQ(slugs(filterAdminDirectoriesByTab(rows, "missing")), "b");
  // "normal" keeps the rows not marked missing, in their original order.
  EXPECT_EQ(slugs(filterAdminDirectoriesByTab(rows, "normal")), "ac");
  EXPECT_EQ(slugs(filterAdminDirectoriesByTab(rows, "other")), "");
}

class DirectoriesTest : public testing::ConsolePagesTest {
 protected:
  // The status is stored as " Done ", padded and capitalised, so the listing's "done" shows that
  // it trims and lower-cases it; doc_count is 3 and last_indexed_at is 0.
  void AddRow(const std::string& slug, int order, int visible = 1) {
    Exec("INSERT INTO tq_directories (slug, alias, icon, sort_order, visible, doc_count, "
         "last_indexed_at, index_status) VALUES (?, ?, 'bx-book', ?, ?, 3, 0, ' Done ')",
         {slug, "Row " + slug, order, visible});
  }
  const AdminDirectoryRow* Find(const std::vector<AdminDirectoryRow>& rows, const std::string& slug) {
    for (const auto& r : rows) {
      if (r.slug == slug) return &r;
    }
    return nullptr;
  }
  // With signed_in false the request carries no session, for the 401 checks.
  Response Post(const std::string& body, bool signed_in = true) {
    return Call(HandleAdminDirectoriesAPI, "POST", "/api/admin/directories", body, signed_in);
  }
};

TEST_P(DirectoriesTest, ListsRowsAndFoldersMergedWithTheirSettings) {
  std::filesystem::create_directories("docbase/zeta");
  std::filesystem::create_directories("docbase/alpha");
  std::filesystem::create_directories("docbase/kept");
  std::filesystem::create_directories("docbase/moved");
  AddRow("kept", 5);
  AddRow("moved", 5);
  AddRow("gone", 1);
  // The rows and files disagree on purpose: kept and moved both have row order 5, kept's file has
  // order 0, moved's file has order 2, and gone has a row and a file but no folder.
  NavDirectory kept_settings;
  kept_settings.Order = 0;
  ASSERT_TRUE(SaveDirectoryConfigFile("kept", kept_settings).ok());
  NavDirectory moved;
  moved.Order = 2;
  moved.Alias = "Moved!";
  moved.IconColor = "ABC";
  ASSERT_TRUE(SaveDirectoryConfigFile("moved", moved).ok());
  NavDirectory gone;
  gone.Visible = true;
  ASSERT_TRUE(SaveDirectoryConfigFile("gone", gone).ok());

  std::vector<AdminDirectoryRow> rows = listAdminDirectoryRows();
  std::string order;
  for (const auto& r : rows) order += r.slug + " ";
  // The order follows from: gone 1, then moved 2 from its file, then kept 5 because a file order
  // of 0 does not replace the row's. The folder-only entries get 100 each and fall back to slug
  // order, alpha before zeta.
  EXPECT_EQ(order, "gone moved kept alpha zeta ");

  const AdminDirectoryRow* alpha = Find(rows, "alpha");
  ASSERT_NE(alpha, nullptr);
  EXPECT_EQ(alpha->sort_order, 100);
  EXPECT_EQ(alpha->alias, "alpha");
  EXPECT_EQ(alpha->icon, "bx bx-folder");
  EXPECT_EQ(alpha->index_status, "pending");
  EXPECT_TRUE(alpha->visible);
  EXPECT_EQ(alpha->last_indexed_display, "\xE2\x80\x94");
  EXPECT_EQ(Find(rows, "kept")->sort_order, 5);
  EXPECT_EQ(Find(rows, "kept")->index_status, "done");
  EXPECT_EQ(Find(rows, "moved")->alias, "Moved!");
  // A three-digit colour is expanded and lower-cased with a leading "#".
  EXPECT_EQ(Find(rows, "moved")->icon_color, "#aabbcc");
  const AdminDirectoryRow* g = Find(rows, "gone");
  EXPECT_TRUE(g->is_missing);
  EXPECT_FALSE(g->on_disk);
  // A missing directory is shown as not visible even though its settings file says visible.
  EXPECT_FALSE(g->visible);
  EXPECT_EQ(g->index_status, "missing");
  EXPECT_EQ(g->url, "/gone/index.md");

  // The page: the missing tab by an alias in capitals, with its counts.
  Response page = Call(renderAdminDirectories, "GET", "/admin/directories?tab=LOST");
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_NE(page.body.find("data-tqa-dir-purge=\"gone\""), std::string::npos);
  EXPECT_EQ(page.body.find("data-tqa-dir-row=\"alpha\""), std::string::npos);
  // The tab counts show 5 for all rows and 1 for the missing tab.
  EXPECT_NE(page.body.find("tqa-tab__count\">5<"), std::string::npos);
  EXPECT_NE(page.body.find("tqa-tab__count\">1<"), std::string::npos);
  // An unknown tab falls back to "all", so the folder-only "alpha" is listed with its edit
  // control.
  Response all = Call(renderAdminDirectories, "GET", "/admin/directories?tab=nonsense");
  EXPECT_NE(all.body.find("data-tqa-dir-edit=\"alpha\""), std::string::npos);
}

TEST_P(DirectoriesTest, SavesThroughTheSettingsFileAndTheRow) {
  std::filesystem::create_directories("docbase/guide");
  // The slug is trimmed, the blank alias falls back to the slug, the icon is decoded, the colour
  // is expanded, and the negative order is replaced by 100, as the file read below shows.
  Response res = Post(R"({"slug":" guide ","alias":"  ","icon":"bx%20bx-book","icon_color":"ABC","order":-3})");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(Body(res)["data"], (Json{{"slug", "guide"}}));
  EXPECT_EQ(Body(res)["message"], "Saved");
  std::optional<NavDirectory> file = LoadDirectoryConfigFile("guide");
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->Alias, "guide");
  EXPECT_EQ(file->Icon, "bx bx-book");
  EXPECT_EQ(file->IconColor, "#aabbcc");
  EXPECT_EQ(file->Order, 100);
  EXPECT_EQ(file->Visible, std::optional<bool>(true));
  // The save also updates the in-memory config's Nav.Directories, not just the file.
  EXPECT_EQ(GetConfig()->Nav.Directories.count("guide"), 1u);
  // The first save of a folder without row inserts a pending row.
  std::vector<DBRow> rows = GetDB()->GetAllPrepared("SELECT * FROM tq_directories").value();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(ToString(rows[0], "index_status"), "pending");
  EXPECT_EQ(ToInt64(rows[0], "doc_count"), 0);
  EXPECT_EQ(ToInt64(rows[0], "sort_order"), 100);

  // A second save updates the same row in place: alias, visibility and order change, and the count
  // stays 1.
  res = Post(R"({"slug":"guide","alias":"The Guide","order":7,"visible":false})");
  ASSERT_EQ(res.status, 200) << res.body;
  rows = GetDB()->GetAllPrepared("SELECT * FROM tq_directories").value();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(ToString(rows[0], "alias"), "The Guide");
  EXPECT_EQ(ToInt64(rows[0], "visible"), 0);
  EXPECT_EQ(ToInt64(rows[0], "sort_order"), 7);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tq_directories"), 1);
}

TEST_P(DirectoriesTest, RefusesBadRequests) {
  AddRow("gone", 1);
  std::filesystem::create_directories("docbase/here");
  // The cases show the rules. Wrong field types give the same "invalid json" as a parse failure.
  // Empty slugs, "..", separators and control characters, NUL included, are refused before any
  // lookup, even for the purge action, whose name is case-folded. An unknown slug gives 404. A row
  // without a folder cannot be edited, and a directory whose folder exists cannot be purged.
  // DELETE needs a slug parameter, and other methods get 405.
  const struct { const char* method; const char* target; const char* body; int status; const char* message; } kCases[] = {
      {"POST", "/api/admin/directories", "{not json", 400, "invalid json"},
      {"POST", "/api/admin/directories", R"({"slug":5})", 400, "invalid json"},
      {"POST", "/api/admin/directories", R"({"slug":"x","order":"7"})", 400, "invalid json"},
      {"POST", "/api/admin/directories", R"({"slug":"x","visible":"yes"})", 400, "invalid json"},
      {"POST", "/api/admin/directories", R"({"slug":""})", 400, "invalid slug"},
      {"POST", "/api/admin/directories", R"({"slug":".."})", 400, "invalid slug"},
      {"POST", "/api/admin/directories", R"({"slug":"../etc"})", 400, "invalid slug"},
      {"POST", "/api/admin/directories", R"({"slug":"a/b"})", 400, "invalid slug"},
      {"POST", "/api/admin/directories", R"({"slug":"a\\b"})", 400, "invalid slug"},
      {"POST", "/api/admin/directories", R"({"slug":"a\u0007b"})", 400, "invalid slug"},
      {"POST", "/api/admin/directories", R"({"slug":"a\u0000b"})", 400, "invalid slug"},
      {"POST", "/api/admin/directories", R"({"action":"PURGE","slug":"a..b"})", 400, "invalid slug"},
      {"POST", "/api/admin/directories", R"({"slug":"nowhere"})", 404, "directory not found"},
      {"POST", "/api/admin/directories", R"({"slug":"gone"})", 409, "Only directories whose folder exists can be edited."},
      {"POST", "/api/admin/directories", R"({"action":"purge","slug":"here"})", 409, "The folder of this directory still exists; it cannot be purged."},
      {"DELETE", "/api/admin/directories", "", 400, "invalid slug"},
      {"DELETE", "/api/admin/directories?slug=nowhere", "", 404, "directory not found"},
      {"PUT", "/api/admin/directories", "", 405, "GET, POST or DELETE only"},
  };
  for (const auto& c : kCases) {
    Response res = Call(HandleAdminDirectoriesAPI, c.method, c.target, c.body);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.target << " " << c.body;
    EXPECT_EQ(Body(res)["message"], c.message) << c.body;
  }
  // A slug of 129 characters is refused as too long.
  std::string slug_129 = "{\"slug\":\"" + std::string(129, 'a') + "\"}";
  EXPECT_EQ(Post(slug_129).status, 400);
  // A body padded past 70000 bytes is refused with 413.
  EXPECT_EQ(Post(R"({"slug":"x","pad":")" + std::string(70000, 'p') + "\"}").status, 413);
  // Without a session nothing is looked at.
  EXPECT_EQ(Post(R"({"action":"purge","slug":"gone"})", false).status, 401);
  EXPECT_EQ(Call(HandleAdminDirectoriesAPI, "GET", "/api/admin/directories", "", false).status, 401);
  // The row count and the absent settings file show that none of the refused requests above wrote
  // anything.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tq_directories"), 1);
  EXPECT_FALSE(std::filesystem::exists("cache/directories/nowhere.json"));
}

TEST_P(DirectoriesTest, GetListsRowsAndFolders) {
  Response empty = Call(HandleAdminDirectoriesAPI, "GET", "/api/admin/directories");
  // With no rows, "indexed" is null while "filesystem" is an empty array.
  EXPECT_EQ(Body(empty)["data"], (Json{{"indexed", nullptr}, {"filesystem", Json::array()}}));
  AddRow("guide", 1);
  std::filesystem::create_directories("docbase/guide");
  Json data = Body(Call(HandleAdminDirectoriesAPI, "GET", "/api/admin/directories"))["data"];
  ASSERT_EQ(data["indexed"].size(), 1u);
  EXPECT_EQ(data["indexed"][0]["slug"], "guide");
  EXPECT_EQ(data["filesystem"], (Json{"guide"}));
}

class PurgeTest : public DirectoriesTest {
 protected:
  void SetUp() override {
    DirectoriesTest::SetUp();
    // If the base SetUp skipped or failed, seeding is not attempted on an unusable fixture.
    if (IsSkipped() || HasFatalFailure()) return;
    AddRow("old", 1);   // id 1, no folder
    AddRow("keep", 2);  // id 2
    std::filesystem::create_directories("docbase/keep");
    int64_t id = 0;
    // Documents 1 to 3 belong to directory 1 ("old") and 4 to directory 2, and rel_path is the
    // part after the first slash.
    for (const auto& [dir, path] : std::vector<std::pair<int, std::string>>{
             {1, "old/a.md"}, {1, "old/b.md"}, {1, "old/c.md"}, {2, "keep/k.md"}}) {
      ++id;
      Exec("INSERT INTO tq_documents (id, directory_id, rel_path, url_path, title, description, "
           "content_text, status) VALUES (?, ?, ?, ?, 't', '', '', 1)",
           {id, dir, path.substr(path.find('/') + 1), path});
      // The FTS table is seeded only when the backend is not MySQL, which is why the purge expects
      // an fts count of 0 on MySQL.
      if (!mysql()) {
        Exec("INSERT INTO tq_documents_fts (rowid, document_id, title, content_text, url_path) "
             "VALUES (?, ?, 't', 'x', ?)",
             {id, id, path});
      }
    }
    // Stats use URL paths with a leading slash, unlike tq_documents' url_path, yet the purge
    // removes old's two stats rows.
    Exec("INSERT INTO tq_doc_stats (url_path, view_count, like_count, updated_at) VALUES "
         "('/old/a.md', 1, 0, 1), ('/old/b.md', 2, 1, 1), ('/keep/k.md', 3, 0, 1)");
    // This engagement event for an old page still counts 1 after the purge, so the purge leaves
    // that table alone.
    Exec("INSERT INTO tq_doc_engagement_events (url_path, event_type, created_at) VALUES "
         "('/old/a.md', 'view', 1)");
    Exec("INSERT INTO tq_index_jobs (directory_slug, scope, status, message) VALUES "
         "('old', 'dir', 'done', ''), ('old', 'dir', 'done', ''), ('keep', 'dir', 'done', '')");
    Exec("INSERT INTO tq_directory_stats (slug, file_count) VALUES ('old', 3), ('keep', 1)");
    NavDirectory settings;
    settings.Alias = "Old";
    // The settings file for "old" is expected to be deleted by a purge and kept by a failed one.
    ASSERT_TRUE(SaveDirectoryConfigFile("old", settings).ok());
  }
};

TEST_P(PurgeTest, RemovesTheDirectoryFromEveryIndexTable) {
  // The action is trimmed and case-folded, so " Purge " selects the purge.
  Response res = Post(R"({"action":" Purge ","slug":"old"})");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(Body(res)["message"], "Directory purged");
  EXPECT_EQ(Body(res)["data"], (Json{{"slug", "old"}, {"documents", 3}, {"doc_stats", 2},
                                     {"index_jobs", 2}, {"dir_stats", 1}, {"fts", mysql() ? 0 : 3}}));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tq_directories"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tq_documents"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tq_doc_stats"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tq_index_jobs"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tq_directory_stats"), 1);
  if (!mysql()) {
    EXPECT_EQ(Count("SELECT COUNT(*) FROM tq_documents_fts"), 1);
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tq_doc_engagement_events"), 1);
  EXPECT_FALSE(LoadDirectoryConfigFile("old").has_value());
  // Gone: a second purge finds nothing.
  EXPECT_EQ(Call(HandleAdminDirectoriesAPI, "DELETE", "/api/admin/directories?slug=old").status, 404);
}

TEST_P(PurgeTest, AKeptSearchTotalFollowsThePurge) {
  Exec("UPDATE tq_documents SET title = 'purgeword'");
  // The same title is set in both tables so that the search matches all four documents on either
  // backend.
  if (!mysql()) Exec("UPDATE tq_documents_fts SET title = 'purgeword'");
  // Pages of one row: the total is counted, then kept.
  ASSERT_EQ(engine::SearchDocumentsInDir("purgeword", "", 1, 1).total, 4);
  ASSERT_EQ(engine::SearchDocumentsInDir("purgeword", "", 1, 1).total, 4);
  ASSERT_EQ(Post(R"({"action":"purge","slug":"old"})").status, 200);
  engine::SearchPage after = engine::SearchDocumentsInDir("purgeword", "", 1, 1);
  // The total must drop from the 4 seen before to 1, so the purge has to invalidate a kept total.
  EXPECT_EQ(after.total, 1);
  ASSERT_EQ(after.rows.size(), 1u);
  EXPECT_EQ(ToString(after.rows[0], "url_path"), "keep/k.md");
}

TEST_P(PurgeTest, AFailedStepUndoesThePurgeAndIsReported) {
  // Dropping one table makes a late purge step fail, and each count below equals its seeded value,
  // so the steps run inside one transaction that is rolled back.
  Exec("DROP TABLE tq_directory_stats");
  Response res = Call(HandleAdminDirectoriesAPI, "DELETE", "/api/admin/directories?slug=old");
  EXPECT_EQ(res.status, 500) << res.body;
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tq_directories"), 2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tq_documents"), 4);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tq_doc_stats"), 3);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tq_index_jobs"), 3);
  if (!mysql()) {
    EXPECT_EQ(Count("SELECT COUNT(*) FROM tq_documents_fts"), 4);
  }
  // The settings file survives a failed purge as well.
  EXPECT_TRUE(LoadDirectoryConfigFile("old").has_value());
}

TEST_P(PurgeTest, RefusesARowWithoutIdOrSlug) {
  // An id of 0 is refused as "invalid directory", and an empty slug is refused too, before any
  // table is touched.
  Result<DirectoryPurgeStats> r = purgeMissingDirectory(*GetDB(), DBRow{{"id", DBValue(0)}, {"slug", DBValue("old")}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(), "invalid directory");
  r = purgeMissingDirectory(*GetDB(), DBRow{{"id", DBValue(1)}, {"slug", DBValue("")}});
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tq_documents"), 4);
}

TQ_INSTANTIATE_DB_TESTS(DirectoriesTest);
TQ_INSTANTIATE_DB_TESTS(PurgeTest);

}  // namespace
}  // namespace tq::admin
