// The console's statistics dashboard: the lifetime totals of the site, the
// most viewed and most liked documents, and the daily trends of the last 7 or
// 30 local days (views, likes, newly indexed and updated documents, index
// jobs) with the file-type breakdown of the document root; the page
// "/admin/stats" and the JSON endpoint "/api/admin/stats". Everything is read
// from the database per request; safe from any thread.
#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/database.h"
#include "core/http.h"
#include "core/json.h"

namespace tq::admin {

// The days of a trend, in the process's local time zone.
struct StatsRange {
  std::string period;                // "7days" or "30days"
  int days = 7;                      // 7 or 30
  int64_t start = 0;                 // local midnight of the first day
  int64_t end = 0;                   // now
  std::vector<std::string> labels;   // "YYYY-MM-DD", oldest first, today last
  std::map<std::string, int> index;  // label -> position
  // The first second of each day, then `end`: days + 1 entries.
  std::vector<int64_t> bounds;
};

// "30days" (exactly) gives 30 days; any other text the 7-day range.
StatsRange buildAdminStatsRange(std::string_view period, std::time_t now = std::time(nullptr));

// dir_count (rows of `directories`, or the folders on disk when that is 0),
// doc_count (published), view_count, like_count, last_index (formatUnixTime
// of the latest last_indexed_at); a failing query leaves its default.
Json loadAdminStatsSummary();

// The documents with the most views ("likes": likes), `limit` 1 to 50 (else
// 20): url_path, view_count, like_count, title, href, url, display_path,
// show_path, rank. Null without a database or when the query fails.
Json loadTopDocuments(std::string_view metric, int limit);

// {"md", "media", "other", "skipped"}: the sums of `directory_stats`.
Json loadFileTypeBreakdown(Database* db);

// {"period", "labels", "summary" (total_views, total_likes, total_indexed,
// total_updated, total_jobs), "lifetime", "series" (views, likes, indexed,
// updated, jobs: one count per label), "file_breakdown", "top_views",
// "top_likes"}. A failing query leaves its series at zeros.
Json loadAdminStatsTrend(std::string_view period, std::time_t now = std::time(nullptr));

// The page, rendered with "admin_stats.html".
void renderAdminStats(const Request& req, Response& res);

// The endpoint behind the gate: GET with a `period` gives the trend, without
// one {"summary", "top_views", "top_likes"}; other methods 405 "GET only".
void HandleAdminStatsAPI(const Request& req, Response& res);

}  // namespace tq::admin
