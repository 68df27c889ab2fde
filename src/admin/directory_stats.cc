/*
 * Builds the console's directory statistics view and keeps the `directory_stats` table in step
 * with the disk. loadDirectoryStatsView reads the stored rows, adds the display fields to each
 * one, and folds the rows into one summary: a sum of each counted column plus the latest stats
 * time. refreshDirectoryStats scans the document root, upserts one row per folder found, and then
 * deletes the rows of slugs the scan did not see. The page and the endpoint both create the table
 * first and then read the view; only a POST to the endpoint rescans the disk.
 */
#include "admin/directory_stats.h"

#include <algorithm>
#include <ctime>
#include <iterator>
#include <memory>
#include <set>

#include "admin/audit_log.h"
#include "admin/console.h"
#include "admin/console_support.h"
#include "admin/internal/rows.h"
#include "admin/session.h"
#include "admin/stats_store.h"
#include "core/config.h"
#include "core/database.h"
#include "core/envelope.h"
#include "engine/dir_stats.h"
#include "render/templates.h"

namespace tq::admin {
namespace {

// The sums array is sized from this list, and its last entry must stay "total_size", because the
// summary's readable size reads that slot by index.
constexpr const char* kSummedColumns[] = {"subdir_count", "file_count",  "doc_count",
                                          "md_count",     "media_count", "other_count",
                                          "skipped_count", "total_size"};

// Every summary key at zero, so the page and the JSON always have the same fields even with no
// database or no rows.
Json EmptySummary() {
  Json s = Json::object();
  s["dir_count"] = 0;
  for (const char* c : kSummedColumns) s[c] = 0;
  s["total_size_h"] = engine::FormatBytes(0);
  s["last_stats_at"] = 0;
  s["last_stats_text"] = formatUnixTime(0);
  return s;
}

void WriteView(Response& res) {
  DirectoryStatsView v = loadDirectoryStatsView();
  SuccessResponse ok;
  ok.Data = Json{{"summary", std::move(v.summary)}, {"rows", std::move(v.rows)}};
  ok.Message = "ok";
  writeJSON(res, 200, ok);
}

}  // namespace

DirectoryStatsView loadDirectoryStatsView() {
  // rows stays null on every early return below.
  DirectoryStatsView v{EmptySummary(), nullptr};
  std::shared_ptr<Database> db = GetDB();
  if (db == nullptr) return v;
  Result<std::vector<DBRow>> rows = ListDirectoryStatsRows(*db);
  // A failed query and an empty table look the same here: both give the all-zero summary and null
  // rows.
  if (!rows.ok() || rows->empty()) return v;
  int64_t sums[std::size(kSummedColumns)] = {};
  int64_t last = 0;
  Json list = Json::array();
  for (const DBRow& r : *rows) {
    Json row = RowToJSON(r);
    row["total_size_h"] = engine::FormatBytes(ToInt64(r, "total_size"));
    row["last_stats_text"] = formatUnixTime(ToInt64(r, "last_stats_at"));
    // For example, two rows with file_count 3 and 5 give a summary file_count of 8.
    for (size_t i = 0; i < std::size(kSummedColumns); ++i) sums[i] += ToInt64(r, kSummedColumns[i]);
    last = std::max(last, ToInt64(r, "last_stats_at"));
    list.push_back(std::move(row));
  }
  v.summary["dir_count"] = static_cast<int64_t>(rows->size());
  for (size_t i = 0; i < std::size(kSummedColumns); ++i) v.summary[kSummedColumns[i]] = sums[i];
  // The last slot is total_size. Reordering kSummedColumns would silently format a different sum.
  v.summary["total_size_h"] = engine::FormatBytes(sums[std::size(kSummedColumns) - 1]);
  v.summary["last_stats_at"] = last;
  v.summary["last_stats_text"] = formatUnixTime(last);
  v.rows = std::move(list);
  return v;
}

Status refreshDirectoryStats() {
  std::shared_ptr<const Config> cfg = GetConfig();
  std::shared_ptr<Database> db = GetDB();
  if (cfg == nullptr || db == nullptr) return Error("not configured");
  if (Status s = EnsureDirectoryStatsSchema(); !s.ok()) return s;
  Result<std::vector<engine::DirFSStat>> scanned = engine::ScanAllTopDirectoryStats(cfg->Document.Root);
  if (!scanned.ok()) return scanned.status();
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  // Listed before the upserts. If this listing fails, the upserts still run but no stale row is
  // deleted.
  Result<std::vector<std::string>> before = ListDirectoryStatsSlugs(*db);
  std::set<std::string> seen;
  for (const engine::DirFSStat& st : *scanned) {
    seen.insert(st.Slug);
    // Returns on the first failure before the delete pass, so a partial refresh removes nothing.
    if (Status s = UpsertDirectoryStats(*db, st, now); !s.ok()) return s;
  }
  // A stored slug that the scan did not see is deleted. Empty slugs are skipped, and delete errors
  // are ignored, so the refresh still reports success.
  for (const std::string& slug : before.ok() ? *before : std::vector<std::string>{}) {
    if (!slug.empty() && seen.count(slug) == 0) (void)DeleteDirectoryStatsRow(*db, slug);
  }
  return Status::OK();
}

void renderAdminDirStats(const Request& req, Response& res) {
  const ConsolePage* page = FindConsolePage("/dir-stats");
  render::TemplateData d = ConsolePageData(req, page->title_key, page->active);
  (void)EnsureDirectoryStatsSchema();
  DirectoryStatsView v = loadDirectoryStatsView();
  d.Extra["summary"] = JSONToTemplateValue(v.summary);
  d.Extra["rows"] = JSONToTemplateValue(v.rows);
  render::RenderTemplateR(res, req, page->tmpl, std::move(d));
}

void HandleAdminDirStatsAPI(const Request& req, Response& res) {
  if (!requireAdmin(req, res)) return;
  // The table check comes before the method check, so a creation error gives 500 for any method,
  // even one that would otherwise get 405.
  if (Status s = EnsureDirectoryStatsSchema(); !s.ok()) return WriteAPIError(res, 500, s.message());
  if (req.method == "GET") return WriteView(res);
  if (req.method != "POST") return WriteAPIError(res, 405, "GET/POST only");
  if (Status s = refreshDirectoryStats(); !s.ok()) return WriteAPIError(res, 500, s.message());
  // Logged only after a successful refresh; the view written next already holds the new rows.
  writeAdminLog(req, "dir-stats-refresh");
  WriteView(res);
}

}  // namespace tq::admin
