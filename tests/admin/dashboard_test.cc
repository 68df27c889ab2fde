// The dashboard's view of the index tables and its API.
#include "admin/dashboard.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "admin/console.h"
#include "admin/console_store.h"
#include "admin/reindex_api.h"
#include "admin_fixture.h"
#include "core/json.h"

namespace tq::admin {
namespace {

using testing::MakeRequest;
using testing::SessionCookie;

// Exercises LoadDashboardView, lastReindexTime and HandleAdminDashboardAPI against the console
// database fixture, as parameterised tests instantiated through TQ_INSTANTIATE_DB_TESTS.
// AddDirectory inserts one tq_directories row with a fixed icon, a doc_count of 2 and an alias of
// "Alias " plus the slug, taking the slug, sort order, last index time and status from its
// arguments. Tests seed rows, folders under docbase, documents, stats and jobs, then compare the
// view's ordered directory list and its totals, and the API's JSON envelope.
class DashboardTest : public testing::ConsoleDBTest {
 protected:
  void AddDirectory(const std::string& slug, int sort, int64_t last, const std::string& status) {
    Exec("INSERT INTO tq_directories (slug, alias, icon, sort_order, doc_count, last_indexed_at, "
         "index_status) VALUES (?, ?, 'bx-book', ?, 2, ?, ?)",
         {slug, "Alias " + slug, sort, last, status});
  }
};

TEST_P(DashboardTest, ListsRowsThenUnindexedFoldersWithFigures) {
  // "api" has sort order 1 and so is listed before "guide", although it is inserted second.
  AddDirectory("guide", 2, 1800000000, "done");
  AddDirectory("api", 1, 0, "error");
  std::filesystem::create_directories("docbase/guide");
  std::filesystem::create_directories("docbase/zeta");
  // The dot folder is left out, and "zeta", a folder without a row, is appended after the rows.
  std::filesystem::create_directories("docbase/.hidden");
  Exec("INSERT INTO tq_documents (directory_id, rel_path, url_path, title, description, tags, content_text, content_hash, status) VALUES (1, 'a.md', 'guide/a', '', '', '', '', '', 1)");
  // Only the status-1 document counts toward doc_count (1), but both documents' stats are summed:
  // views 5+7=12 and likes 2+1=3.
  Exec("INSERT INTO tq_documents (directory_id, rel_path, url_path, title, description, tags, content_text, content_hash, status) VALUES (1, 'b.md', 'guide/b', '', '', '', '', '', 0)");
  Exec("INSERT INTO tq_doc_stats (url_path, view_count, like_count) VALUES ('guide/a', 5, 2), ('guide/b', 7, 1)");
  Exec("INSERT INTO tq_index_jobs (directory_slug, scope, status, finished_at, message) VALUES "
       "('all', 'all', 'done', 1800000100, 'added 1, updated 0, deleted 0, skipped 0, errors 0')");

  DashboardView v = LoadDashboardView(GetDB().get(), GetConfig().get(), "en");
  ASSERT_EQ(v.directories.size(), 3u);
  EXPECT_EQ(ToString(v.directories[0], "slug"), "api");
  // A last index time of 0 is shown as the dash.
  EXPECT_EQ(ToString(v.directories[0], "last_indexed_at"), "\xE2\x80\x94");
  EXPECT_EQ(ToString(v.directories[0], "index_status_raw"), "error");
  EXPECT_EQ(ToString(v.directories[1], "slug"), "guide");
  EXPECT_EQ(ToString(v.directories[1], "last_indexed_at"), formatUnixTime(1800000000));
  const DBRow& zeta = v.directories[2];
  EXPECT_EQ(ToString(zeta, "slug"), "zeta");
  // A folder-only entry uses its slug as alias and "pending" as status.
  EXPECT_EQ(ToString(zeta, "alias"), "zeta");
  EXPECT_EQ(ToString(zeta, "index_status"), "pending");
  // For a folder-only entry, last_indexed_at stays an integer instead of being formatted text.
  EXPECT_TRUE(std::holds_alternative<int64_t>(zeta.at("last_indexed_at").raw()));
  EXPECT_EQ(v.doc_count, 1);
  EXPECT_EQ(v.view_count, 12);
  EXPECT_EQ(v.like_count, 3);
  // The view's last index time is the largest across rows: 1800000000 against 0.
  EXPECT_EQ(v.last_indexed_at, 1800000000);
  ASSERT_EQ(v.jobs.size(), 1u);
  EXPECT_EQ(ToString(v.jobs[0], "status_raw"), "done");
  // lastReindexTime reads the job's finished_at (1800000100), not the directories' times.
  EXPECT_EQ(lastReindexTime(GetDB().get()).seconds, 1800000100);
}

TEST_P(DashboardTest, EmptyTablesGiveNullDirectoriesAndZeroFigures) {
  // A null config is accepted.
  DashboardView v = LoadDashboardView(GetDB().get(), nullptr, "en");
  EXPECT_TRUE(v.directories.empty());
  EXPECT_EQ(v.doc_count + v.view_count + v.like_count + v.last_indexed_at, 0);
  EXPECT_EQ(lastReindexTime(GetDB().get()).seconds, 0);
  // A null database gives the dash text.
  EXPECT_EQ(lastReindexTime(nullptr).text, "\xE2\x80\x94");

  int64_t id = AddAdmin("root");
  Response res;
  HandleAdminDashboardAPI(MakeRequest("/api/admin/dashboard", "POST", SessionCookie(id, "root")), res);
  EXPECT_EQ(res.status, 200);
  // An empty directory list is serialised as null, not as an empty array, and POST is served like
  // GET.
  EXPECT_EQ(res.body, "{\"success\":true,\"data\":{\"directories\":null,\"doc_count\":0},\"message\":\"ok\"}\n");

  AddDirectory("guide", 1, 5, "done");
  Response filled;
  HandleAdminDashboardAPI(MakeRequest("/api/admin/dashboard", "GET", SessionCookie(id, "root")), filled);
  Result<Json> j = ParseJSON(filled.body);
  ASSERT_TRUE(j.ok());
  EXPECT_EQ((*j)["data"]["directories"][0]["slug"], "guide");
  // sort_order comes back as a JSON number.
  EXPECT_EQ((*j)["data"]["directories"][0]["sort_order"], 1);

  Response denied;
  HandleAdminDashboardAPI(MakeRequest("/api/admin/dashboard"), denied);
  // A request without a session cookie is refused with 401.
  EXPECT_EQ(denied.status, 401);
}

TQ_INSTANTIATE_DB_TESTS(DashboardTest);

}  // namespace
}  // namespace tq::admin
