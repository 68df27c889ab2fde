/*
 * Builds the console's statistics: lifetime totals, per-day trend series over a 7- or 30-day
 * window, a file-type breakdown, and top-document lists by views or likes. buildAdminStatsRange
 * turns a period into local-midnight edges that CountPerDay counts against, and
 * loadAdminStatsTrend assembles every section into one object. Each loader falls back to zeros,
 * zero series or JSON null when the database is missing or a query fails, so the page and the API
 * still answer. The HTML page shows only the summary, while the API returns the summary and top
 * lists, or the full trend when a period is given.
 */
#include "admin/stats.h"

#include <iterator>
#include <memory>

#include "admin/console.h"
#include "admin/console_store.h"
#include "admin/console_support.h"
#include "admin/internal/rows.h"
#include "admin/session.h"
#include "admin/stats_store.h"
#include "core/config.h"
#include "core/envelope.h"
#include "core/strutil.h"
#include "engine/indexer.h"
#include "render/templates.h"
#include "site/engagement.h"

namespace tq::admin {
namespace {

constexpr int kTopLimit = 20;

// Formats a time as a local date "YYYY-MM-DD". These labels are the keys of StatsRange.index.
std::string DayLabel(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[16];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return std::string(buf, n);
}

// The top-list form of one counter row.
Json TopDocument(const DBRow& row, int rank) {
  // A stored path without a leading slash gets one for links. When the title is empty or only
  // repeats the path, with or without the slash, the path is shown as the title and show_path is
  // false. For example, url_path "docs/a" with title "/docs/a" shows "/docs/a" once.
  const std::string stored(TrimSpace(ToString(row, "url_path")));
  const std::string path = StartsWith(stored, "/") ? stored : "/" + stored;
  const std::string title(TrimSpace(ToString(row, "title")));
  const bool is_path = title.empty() || title == stored || title == "/" + stored ||
                       (StartsWith(stored, "/") && title == stored.substr(1));
  Json j = Json::object();
  // url_path is echoed as stored, untrimmed, while href, url and display_path use the normalized
  // form.
  j["url_path"] = ToString(row, "url_path");
  j["view_count"] = ToInt64(row, "view_count");
  j["like_count"] = ToInt64(row, "like_count");
  j["title"] = is_path ? path : title;
  j["href"] = path;
  j["url"] = path;
  j["display_path"] = path;
  j["show_path"] = !is_path;
  j["rank"] = rank;
  return j;
}

Json IntList(const std::vector<int64_t>& v) {
  Json out = Json::array();
  for (int64_t n : v) out.push_back(n);
  return out;
}

}  // namespace

// Any period other than "30days" becomes "7days". bounds holds one local midnight per day, oldest
// first, plus now as a final edge, so it has days + 1 entries.
StatsRange buildAdminStatsRange(std::string_view period, std::time_t now) {
  StatsRange r;
  r.period = period == "30days" ? "30days" : "7days";
  r.days = r.period == "30days" ? 30 : 7;
  r.end = static_cast<int64_t>(now);
  std::tm today{};
  localtime_r(&now, &today);
  for (int i = 0; i < r.days; ++i) {
    std::tm day = today;
    day.tm_hour = 0;
    day.tm_min = 0;
    day.tm_sec = 0;
    // Subtracting from tm_mday and letting mktime normalize crosses month and year boundaries.
    // With 7 days, i 0 goes back 6 days and i 6 is today. tm_isdst -1 lets mktime pick daylight
    // time for each date.
    day.tm_mday -= r.days - 1 - i;
    day.tm_isdst = -1;
    const std::time_t midnight = mktime(&day);
    r.bounds.push_back(static_cast<int64_t>(midnight));
    r.labels.push_back(DayLabel(midnight));
    r.index[r.labels.back()] = i;
  }
  r.start = r.bounds.front();
  r.bounds.push_back(r.end);
  return r;
}

Json loadAdminStatsSummary() {
  Json s = {{"dir_count", 0}, {"doc_count", 0}, {"view_count", 0}, {"like_count", 0},
            {"last_index", formatUnixTime(0)}};
  std::shared_ptr<Database> db = GetDB();
  if (db == nullptr) return s;
  Result<int64_t> dirs = CountDirectories(*db);
  // When there are no directory rows or the count fails, the number of top-level folders under the
  // document root is shown instead.
  int64_t dir_count = dirs.ok() ? *dirs : 0;
  if (dir_count == 0) {
    if (std::shared_ptr<const Config> cfg = GetConfig()) {
      Result<std::vector<std::string>> folders = engine::ListTopDirectories(cfg->Document.Root);
      if (folders.ok()) dir_count = static_cast<int64_t>(folders->size());
    }
  }
  s["dir_count"] = dir_count;
  // Each total keeps its zero default when its query fails, and last_index stays at the formatted
  // time 0.
  if (Result<int64_t> n = CountPublishedDocuments(db.get()); n.ok()) s["doc_count"] = *n;
  if (Result<int64_t> n = SumDocViews(db.get()); n.ok()) s["view_count"] = *n;
  if (Result<int64_t> n = SumDocLikes(db.get()); n.ok()) s["like_count"] = *n;
  if (Result<int64_t> n = MaxDirectoryLastIndexed(db.get()); n.ok()) {
    s["last_index"] = formatUnixTime(*n);
  }
  return s;
}

Json loadTopDocuments(std::string_view metric, int limit) {
  std::shared_ptr<Database> db = GetDB();
  if (db == nullptr) return nullptr;
  // An out-of-range limit falls back to 20, so 0 and 100 both give 20. Ranks start at 1 in row
  // order.
  if (limit < 1 || limit > 50) limit = kTopLimit;
  Result<std::vector<DBRow>> rows = TopDocumentRows(*db, metric == "likes", limit);
  if (!rows.ok()) return nullptr;
  Json out = Json::array();
  int rank = 0;
  for (const DBRow& r : *rows) out.push_back(TopDocument(r, ++rank));
  return out;
}

Json loadFileTypeBreakdown(Database* db) {
  Json out = {{"md", 0}, {"media", 0}, {"other", 0}, {"skipped", 0}};
  if (db == nullptr) return out;
  (void)EnsureDirectoryStatsSchema();
  Result<FileTypeSums> sums = SumDirectoryFileTypes(*db);
  if (!sums.ok()) return out;
  out = {{"md", sums->md}, {"media", sums->media}, {"other", sums->other}, {"skipped", sums->skipped}};
  return out;
}

Json loadAdminStatsTrend(std::string_view period, std::time_t now) {
  (void)site::EnsureDocStatsSchema();
  StatsRange range = buildAdminStatsRange(period, now);
  const StatsSeries kinds[] = {StatsSeries::kViews, StatsSeries::kLikes, StatsSeries::kIndexed,
                               StatsSeries::kUpdated, StatsSeries::kJobs};
  const char* names[] = {"views", "likes", "indexed", "updated", "jobs"};
  const char* totals[] = {"total_views", "total_likes", "total_indexed", "total_updated",
                          "total_jobs"};
  std::shared_ptr<Database> db = GetDB();
  Json series = Json::object(), summary = Json::object();
  for (size_t k = 0; k < std::size(kinds); ++k) {
    // A series whose query fails or returns a different number of days stays all zeros, so every
    // series matches the label count.
    std::vector<int64_t> counts(range.days, 0);
    if (db != nullptr) {
      Result<std::vector<int64_t>> got = CountPerDay(*db, kinds[k], range.bounds);
      if (got.ok() && got->size() == counts.size()) counts = std::move(*got);
    }
    int64_t sum = 0;
    for (int64_t n : counts) sum += n;
    series[names[k]] = IntList(counts);
    summary[totals[k]] = sum;
  }
  Json out = Json::object();
  out["period"] = range.period;
  out["labels"] = StringListJSON(range.labels);
  out["summary"] = std::move(summary);
  // The trend also embeds the lifetime summary and both top lists, each loaded through its own
  // database lookup.
  out["lifetime"] = loadAdminStatsSummary();
  out["series"] = std::move(series);
  out["file_breakdown"] = loadFileTypeBreakdown(db.get());
  out["top_views"] = loadTopDocuments("views", kTopLimit);
  out["top_likes"] = loadTopDocuments("likes", kTopLimit);
  return out;
}

void renderAdminStats(const Request& req, Response& res) {
  const ConsolePage* page = FindConsolePage("/stats");
  render::TemplateData d = ConsolePageData(req, page->title_key, page->active);
  d.Extra["stats"] = JSONToTemplateValue(loadAdminStatsSummary());
  render::RenderTemplateR(res, req, page->tmpl, std::move(d));
}

void HandleAdminStatsAPI(const Request& req, Response& res) {
  if (!requireAdmin(req, res)) return;
  if (req.method != "GET") return WriteAPIError(res, 405, "GET only");
  const std::string period(TrimSpace(QueryFirst(req, "period")));
  SuccessResponse ok;
  ok.Message = "ok";
  // A non-empty period returns the full trend. Without one, only the summary and the top lists are
  // sent.
  if (!period.empty()) {
    ok.Data = loadAdminStatsTrend(period);
  } else {
    ok.Data = Json{{"summary", loadAdminStatsSummary()},
                   {"top_views", loadTopDocuments("views", kTopLimit)},
                   {"top_likes", loadTopDocuments("likes", kTopLimit)}};
  }
  writeJSON(res, 200, ok);
}

}  // namespace tq::admin
