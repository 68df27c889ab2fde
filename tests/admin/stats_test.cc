// The statistics dashboard and the directory statistics on known rows, with
// days counted in the process's local time on both engines.
#include "admin/stats.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "admin/directory_stats.h"
#include "pages_fixture.h"

namespace tq::admin {
namespace {

// A local time zone eight hours east of UTC (no summer time), so that the
// local day differs from the UTC day in the evening hours.
class LocalZone {
 public:
  // The old TZ is remembered for the destructor; tzset makes the C library reread TZ before any
  // local-time conversion.
  LocalZone() {
    const char* tz = std::getenv("TZ");
    if (tz != nullptr) saved_ = tz, had_ = true;
    setenv("TZ", "XST-8", 1);
    tzset();
  }
  // Restores or removes TZ and rereads it, so later tests see the process's own zone again.
  ~LocalZone() {
    if (had_) setenv("TZ", saved_.c_str(), 1); else unsetenv("TZ");
    tzset();
  }

 private:
  std::string saved_;
  // Tells an unset TZ apart from one set to an empty string.
  bool had_ = false;
};

// 2026-03-10 00:00:00 local (2026-03-09 16:00 UTC).
constexpr std::time_t kMidnight = 1773072000;
constexpr int64_t kDay = 86400;

// At 15:00 local the range ends at now and starts at local midnight 29 days back; labels run
// oldest first, so 2026-03-01 sits at index 20, after the 20 February days from the 9th to the
// 28th.
TEST(BuildAdminStatsRange, LocalDaysEndingToday) {
  LocalZone zone;
  const std::time_t now = kMidnight + 15 * 3600;
  StatsRange r = buildAdminStatsRange("30days", now);
  EXPECT_EQ(r.period, "30days");
  ASSERT_EQ(r.labels.size(), 30u);
  EXPECT_EQ(r.labels.back(), "2026-03-10");
  EXPECT_EQ(r.labels.front(), "2026-02-09");
  EXPECT_EQ(r.start, kMidnight - 29 * kDay);
  EXPECT_EQ(r.end, now);
  EXPECT_EQ(r.index.at("2026-03-01"), 20);
  // Only the exact text "30days" selects the month; upper case, empty and unknown periods all fall
  // back to seven days, 2026-03-04 to 2026-03-10.
  for (const char* p : {"30DAYS", "", "week", "7days"}) {
    StatsRange w = buildAdminStatsRange(p, now);
    EXPECT_EQ(w.period, "7days") << p;
    EXPECT_EQ(w.labels.size(), 7u) << p;
    EXPECT_EQ(w.labels.front(), "2026-03-04") << p;
  }
}

// The helpers insert rows straight into the tables the statistics read, with no files on disk;
// every event uses the same path.
class StatsTest : public testing::ConsolePagesTest {
 protected:
  void Event(const std::string& type, int64_t at) {
    Exec("INSERT INTO tq_doc_engagement_events (url_path, event_type, created_at) VALUES ('/g/a.md', ?, ?)",
         {type, at});
  }
  void Doc(int64_t id, const std::string& url, const std::string& title, int64_t created,
           int64_t updated, int status = 1) {
    Exec("INSERT INTO tq_documents (id, directory_id, rel_path, url_path, title, description, "
         "content_text, status, created_at, updated_at) VALUES (?, 1, ?, ?, ?, '', '', ?, ?, ?)",
         {id, url, url, title, status, created, updated});
  }
  void Counter(const std::string& path, int views, int likes, int64_t updated = 1) {
    Exec("INSERT INTO tq_doc_stats (url_path, view_count, like_count, updated_at) VALUES (?, ?, ?, ?)",
         {path, views, likes, updated});
  }
  // A member, so the zone is in effect through SetUp, the test body and TearDown.
  LocalZone zone_;
};

TEST_P(StatsTest, TrendCountsEachLocalDay) {
  const std::time_t now = kMidnight + 10 * 3600;  // 10:00 on 2026-03-10
  // 23:59 and 00:01 local: 15:59 and 16:01 UTC, one UTC day but two local days.
  Event("view", kMidnight - 60);
  Event("view", kMidnight + 60);
  Event("view", kMidnight + 120);
  Event("like", kMidnight - 2 * kDay + 5);
  // An unlike counts neither as a view nor as a like.
  Event("unlike", kMidnight + 5);
  Event("view", kMidnight - 7 * kDay);   // before the first day
  Event("view", now + 60);               // after now
  // Only published documents count as indexed, on their creation day; a document counts as updated
  // only when its update time differs from its creation.
  Doc(1, "g/a.md", "A", kMidnight + 100, kMidnight + 100);        // indexed, not updated
  Doc(2, "g/b.md", "B", kMidnight - 3 * kDay, kMidnight + 200);   // indexed earlier, updated today
  Doc(3, "g/c.md", "C", kMidnight + 300, kMidnight + 300, 0);     // unpublished
  // The running job (finished_at 0) counts on its start day, 03-09; the done job started 03-09 but
  // counts on its finishing day, 03-10.
  Exec("INSERT INTO tq_index_jobs (directory_slug, scope, status, started_at, finished_at, message) "
       "VALUES ('all', 'all', 'running', ?, 0, ''), ('all', 'all', 'done', ?, ?, '')",
       {kMidnight - kDay + 10, kMidnight - 3600, kMidnight + 10});

  Json t = loadAdminStatsTrend("7days", now);
  EXPECT_EQ(t["period"], "7days");
  EXPECT_EQ(t["labels"].back(), "2026-03-10");
  EXPECT_EQ(t["series"]["views"], (Json{0, 0, 0, 0, 0, 1, 2}));
  EXPECT_EQ(t["series"]["likes"], (Json{0, 0, 0, 0, 1, 0, 0}));
  EXPECT_EQ(t["series"]["indexed"], (Json{0, 0, 0, 1, 0, 0, 1}));
  EXPECT_EQ(t["series"]["updated"], (Json{0, 0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(t["series"]["jobs"], (Json{0, 0, 0, 0, 0, 1, 1}));
  EXPECT_EQ(t["summary"], (Json{{"total_views", 3}, {"total_likes", 1}, {"total_indexed", 2},
                                {"total_updated", 1}, {"total_jobs", 2}}));
  // No directory statistics rows exist, so the breakdown is all zeros.
  EXPECT_EQ(t["file_breakdown"], (Json{{"md", 0}, {"media", 0}, {"other", 0}, {"skipped", 0}}));
  Json month = loadAdminStatsTrend("30days", now);
  EXPECT_EQ(month["labels"].size(), 30u);
  // The month also takes in the view seven days back; the one after now stays out.
  EXPECT_EQ(month["summary"]["total_views"], 4);
}

// Ranked by views 9, 7, then two at 5; the counter with 0 views is left out.
TEST_P(StatsTest, TopDocumentsWithTheirTitles) {
  Doc(1, "g/a.md", " Alpha ", 1, 1);
  Doc(2, "g/self.md", "/g/self.md", 1, 1);
  Doc(3, "g/hidden.md", "Hidden", 1, 1, 0);
  Counter("/g/a.md", 5, 1, 10);
  Counter("/g/self.md", 9, 0, 10);
  Counter("/g/hidden.md", 7, 2, 10);
  Counter("/gone.md", 5, 0, 20);
  Counter("/never.md", 0, 0, 30);
  Json top = loadTopDocuments("views", 20);
  ASSERT_EQ(top.size(), 4u) << top.dump();
  EXPECT_EQ(top[0]["url_path"], "/g/self.md");
  // A title equal to the path is not shown twice, so show_path is false.
  EXPECT_EQ(top[0]["title"], "/g/self.md");
  EXPECT_EQ(top[0]["show_path"], false);
  EXPECT_EQ(top[1]["title"], "/g/hidden.md");  // an unpublished document is no title
  // The tie at 5 views goes to the counter updated at 20 over the one updated at 10.
  EXPECT_EQ(top[2]["url_path"], "/gone.md");   // same views, newer counter first
  EXPECT_EQ(top[2]["show_path"], false);
  // The stored title is trimmed, and rank counts from 1.
  EXPECT_EQ(top[3]["title"], "Alpha");
  EXPECT_EQ(top[3]["show_path"], true);
  EXPECT_EQ(top[3]["href"], "/g/a.md");
  EXPECT_EQ(top[3]["rank"], 4);
  Json likes = loadTopDocuments("likes", 20);
  // Only the two counters with likes appear, most likes first.
  ASSERT_EQ(likes.size(), 2u);
  EXPECT_EQ(likes[0]["like_count"], 2);

  for (int i = 0; i < 60; ++i) Counter("/many/" + std::to_string(i) + ".md", 1, 1);
  // With 64 rows available, 0 and 51 both fall back to 20, while 50 and 3 are used as given.
  const struct { int limit; size_t rows; } kLimits[] = {{0, 20}, {51, 20}, {50, 50}, {3, 3}};
  for (const auto& c : kLimits) EXPECT_EQ(loadTopDocuments("views", c.limit).size(), c.rows) << c.limit;
}

TEST_P(StatsTest, SummaryAndAPI) {
  std::filesystem::create_directories("docbase/a");
  std::filesystem::create_directories("docbase/b");
  std::filesystem::create_directories("docbase/c");
  Counter("/a/x.md", 4, 1);
  Counter("/b/y.md", 6, 2);
  Json s = loadAdminStatsSummary();
  // With no directory rows the count comes from the three folders on disk; views 4 + 6 and likes 1
  // + 2 are summed over the counters.
  EXPECT_EQ(s, (Json{{"dir_count", 3}, {"doc_count", 0}, {"view_count", 10}, {"like_count", 3},
                     {"last_index", "\xE2\x80\x94"}}));
  Exec("INSERT INTO tq_directories (slug, last_indexed_at) VALUES ('a', ?)", {int64_t{kMidnight}});
  // Once a directory row exists it is counted instead of the folders, and its index time is shown
  // in local time.
  EXPECT_EQ(loadAdminStatsSummary()["dir_count"], 1);
  EXPECT_EQ(loadAdminStatsSummary()["last_index"], "2026-03-10 00:00");

  Response plain = Call(HandleAdminStatsAPI, "GET", "/api/admin/stats");
  ASSERT_EQ(plain.status, 200) << plain.body;
  Json data = Body(plain)["data"];
  EXPECT_EQ(data["summary"]["view_count"], 10);
  EXPECT_EQ(data["top_views"].size(), 2u);
  // The period is URL-decoded and trimmed before matching.
  Json trend = Body(Call(HandleAdminStatsAPI, "GET", "/api/admin/stats?period=%2030days%20"))["data"];
  EXPECT_EQ(trend["period"], "30days");
  EXPECT_EQ(Call(HandleAdminStatsAPI, "POST", "/api/admin/stats").status, 405);
  EXPECT_EQ(Call(HandleAdminStatsAPI, "GET", "/api/admin/stats", "", false).status, 401);

  Response page = Call(renderAdminStats, "GET", "/admin/stats");
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_NE(page.body.find("data-tqa-stat=\"view_count\">10<"), std::string::npos);
  EXPECT_NE(page.body.find("admin_charts.js"), std::string::npos);
}

class DirStatsTest : public testing::ConsolePagesTest {};

TEST_P(DirStatsTest, EmptyViewThenRefreshFromDisk) {
  // Before any refresh rows is null rather than an empty list.
  Json empty = Body(Call(HandleAdminDirStatsAPI, "GET", "/api/admin/dir-stats"))["data"];
  EXPECT_EQ(empty["rows"], nullptr);
  EXPECT_EQ(empty["summary"]["dir_count"], 0);
  EXPECT_EQ(empty["summary"]["total_size"], 0);
  EXPECT_EQ(empty["summary"]["total_size_h"], "0 B");
  EXPECT_EQ(empty["summary"]["last_stats_text"], "\xE2\x80\x94");

  WriteDoc("guide/a.md", std::string(1024, 'a'));
  WriteDoc("guide/sub/pic.png", "png");
  WriteDoc("notes/b.md", std::string(512, 'b'));
  // A row for a folder not on disk, which the refresh removes.
  Exec("INSERT INTO tq_directory_stats (slug, file_count) VALUES ('stale', 9)");
  Response refreshed = Call(HandleAdminDirStatsAPI, "POST", "/api/admin/dir-stats");
  ASSERT_EQ(refreshed.status, 200) << refreshed.body;
  Json d = Body(refreshed)["data"];
  ASSERT_EQ(d["rows"].size(), 2u);
  // Rows are ordered by slug; counts include subfolders, so the image in guide/sub counts toward
  // guide.
  EXPECT_EQ(d["rows"][0]["slug"], "guide");
  EXPECT_EQ(d["rows"][0]["md_count"], 1);
  EXPECT_EQ(d["rows"][0]["media_count"], 1);
  EXPECT_EQ(d["rows"][0]["subdir_count"], 1);
  EXPECT_EQ(d["summary"]["dir_count"], 2);
  // 1024 + 3 + 512 = 1539 bytes.
  EXPECT_EQ(d["summary"]["total_size"], 1024 + 3 + 512);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tq_directory_stats WHERE slug = 'stale'"), 0);

  // A folder removed from disk loses its row; a second refresh keeps the rest.
  std::filesystem::remove_all("docbase/guide/sub");
  std::filesystem::remove_all("docbase/notes");
  WriteDoc("extra/c.md", std::string(512, 'c'));
  ASSERT_EQ(Call(HandleAdminDirStatsAPI, "POST", "/api/admin/dir-stats").status, 200);
  d = Body(Call(HandleAdminDirStatsAPI, "GET", "/api/admin/dir-stats"))["data"];
  ASSERT_EQ(d["rows"].size(), 2u);
  EXPECT_EQ(d["rows"][0]["slug"], "extra");
  // 1024 + 512 = 1536 bytes, shown as 1536 / 1024 = 1.5 KB.
  EXPECT_EQ(d["summary"]["total_size"], 1536);
  EXPECT_EQ(d["summary"]["total_size_h"], "1.5 KB");
  // The breakdown reads the refreshed rows: two markdown files and no media now that the picture
  // is gone.
  EXPECT_EQ(Json(loadFileTypeBreakdown(GetDB().get())),
            (Json{{"md", 2}, {"media", 0}, {"other", 0}, {"skipped", 0}}));

  EXPECT_EQ(Call(HandleAdminDirStatsAPI, "PUT", "/api/admin/dir-stats").status, 405);
  EXPECT_EQ(Call(HandleAdminDirStatsAPI, "POST", "/api/admin/dir-stats", "", false).status, 401);
  Response page = Call(renderAdminDirStats, "GET", "/admin/dir-stats");
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_NE(page.body.find("data-tqa-ds-row=\"extra\""), std::string::npos);
  EXPECT_NE(page.body.find("1.5 KB"), std::string::npos);
}

TQ_INSTANTIATE_DB_TESTS(StatsTest);
TQ_INSTANTIATE_DB_TESTS(DirStatsTest);

}  // namespace
}  // namespace tq::admin
