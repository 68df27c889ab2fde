/*
 * Builds and runs the SQL behind the `directory_stats` rows and the dashboard figures, picking
 * MySQL syntax or the other engine's syntax (ON DUPLICATE KEY with VALUES() or ON CONFLICT with
 * excluded, and the two TRIM forms) from the handle's engine. For the daily series, SourceOf maps
 * each StatsSeries to a table, a time expression and a filter, and CountPerDay wraps that in a
 * query that buckets rows by day from caller-supplied bounds. Each function takes the handle and
 * returns its Result or Status; none keeps state between calls.
 */
#include "admin/stats_store.h"

namespace tq::admin {
namespace {

bool MySQL(const Database& db) { return db.Engine() == DBEngine::kMySQL; }

// The count columns in the order the upsert lists them, which must match the order of the values
// UpsertDirectoryStats binds; reordering one without the other would store counts under the wrong
// columns.
constexpr const char* kDirStatsCounts[] = {"subdir_count", "file_count",  "doc_count",
                                           "md_count",     "media_count", "other_count",
                                           "skipped_count", "total_size"};

// A failed query passes its status through; otherwise the single value is converted to int64.
Result<int64_t> One(Database& db, const std::string& sql, const DBArgs& args = {}) {
  Result<DBValue> v = db.GetOnePrepared(sql, args);
  if (!v.ok()) return v.status();
  return ToInt64(*v);
}

// The table, time expression and condition (with its arguments) of a series.
struct SeriesSource {
  std::string table;
  std::string time;
  std::string where;
  DBArgs args;
};

// For jobs, NULLIF turns a finished_at of 0 into NULL so COALESCE falls back to started_at; "1 =
// 1" keeps the WHERE clause well formed when a series has no filter. Views and likes read the same
// table and differ only in the bound event type.
SeriesSource SourceOf(const Database& db, StatsSeries series) {
  const std::string& p = db.Prefix();
  switch (series) {
    case StatsSeries::kViews:
      return {p + "doc_engagement_events", "created_at", "event_type = ?", {"view"}};
    case StatsSeries::kLikes:
      return {p + "doc_engagement_events", "created_at", "event_type = ?", {"like"}};
    case StatsSeries::kIndexed:
      return {p + "documents", "created_at", "status = 1", {}};
    case StatsSeries::kUpdated:
      return {p + "documents", "updated_at", "status = 1 AND updated_at <> created_at", {}};
    case StatsSeries::kJobs:
      return {p + "index_jobs", "COALESCE(NULLIF(finished_at, 0), started_at)", "1 = 1", {}};
  }
  // Reached only for a value outside the enum.
  return {};
}

}  // namespace

Result<std::vector<DBRow>> ListDirectoryStatsRows(Database& db) {
  return db.GetAllPrepared(
      "SELECT slug, subdir_count, file_count, doc_count, md_count, media_count, other_count, "
      "skipped_count, total_size, last_stats_at FROM " +
      db.Prefix() + "directory_stats ORDER BY slug ASC");
}

Result<std::vector<std::string>> ListDirectoryStatsSlugs(Database& db) {
  Result<std::vector<DBRow>> rows =
      db.GetAllPrepared("SELECT slug FROM " + db.Prefix() + "directory_stats");
  if (!rows.ok()) return rows.status();
  std::vector<std::string> out;
  for (const DBRow& r : *rows) out.push_back(ToString(r, "slug"));
  return out;
}

// The slug comes first, then the counts in kDirStatsCounts order, then last_stats_at and
// updated_at, matching the Exec arguments; the update clause overwrites every count and both
// timestamps but never the slug.
Status UpsertDirectoryStats(Database& db, const engine::DirFSStat& s, int64_t now) {
  std::string cols = "slug", marks = "?", update;
  for (const char* c : kDirStatsCounts) {
    cols += std::string(", ") + c;
    marks += ", ?";
  }
  cols += ", last_stats_at, updated_at";
  marks += ", ?, ?";
  for (const char* c : kDirStatsCounts) {
    if (!update.empty()) update += ", ";
    // MySQL names the proposed row's value VALUES(col), the other engine excluded.col.
    update += MySQL(db) ? std::string(c) + " = VALUES(" + c + ")"
                        : std::string(c) + " = excluded." + c;
  }
  update += MySQL(db) ? ", last_stats_at = VALUES(last_stats_at), updated_at = VALUES(updated_at)"
                      : ", last_stats_at = excluded.last_stats_at, updated_at = excluded.updated_at";
  std::string sql = "INSERT INTO " + db.Prefix() + "directory_stats (" + cols + ") VALUES (" +
                    marks + ") " +
                    (MySQL(db) ? "ON DUPLICATE KEY UPDATE " : "ON CONFLICT(slug) DO UPDATE SET ") +
                    update;
  return db.Exec(sql, {s.Slug, s.SubdirCount, s.FileCount, s.DocCount, s.MdCount, s.MediaCount,
                       s.OtherCount, s.SkippedCount, s.TotalSize, now, now});
}

Status DeleteDirectoryStatsRow(Database& db, const std::string& slug) {
  return db.Exec("DELETE FROM " + db.Prefix() + "directory_stats WHERE slug = ?", {slug});
}

// COALESCE makes an empty table sum to 0 rather than NULL, and a missing row also leaves every sum
// at 0.
Result<FileTypeSums> SumDirectoryFileTypes(Database& db) {
  Result<std::optional<DBRow>> row = db.GetRowPrepared(
      "SELECT COALESCE(SUM(md_count), 0) AS md, COALESCE(SUM(media_count), 0) AS media, "
      "COALESCE(SUM(other_count), 0) AS other, COALESCE(SUM(skipped_count), 0) AS skipped FROM " +
      db.Prefix() + "directory_stats");
  if (!row.ok()) return row.status();
  FileTypeSums s;
  if (row->has_value()) {
    s.md = ToInt64(**row, "md");
    s.media = ToInt64(**row, "media");
    s.other = ToInt64(**row, "other");
    s.skipped = ToInt64(**row, "skipped");
  }
  return s;
}

Result<int64_t> CountDirectories(Database& db) {
  return One(db, "SELECT COUNT(*) FROM " + db.Prefix() + "directories");
}

Result<std::vector<int64_t>> CountPerDay(Database& db, StatsSeries series,
                                         const std::vector<int64_t>& bounds) {
  // Fewer than two bounds means no whole day, so the result is empty and no query runs.
  if (bounds.size() < 2) return std::vector<int64_t>{};
  const size_t days = bounds.size() - 1;
  SeriesSource src = SourceOf(db, series);
  // The day of a second: the first day whose next day starts after it.
  std::string day = "CASE";
  DBArgs args;
  for (size_t i = 1; i < days; ++i) {
    day += " WHEN t < ? THEN " + std::to_string(i - 1);
    args.emplace_back(bounds[i]);
  }
  // With one day there is no WHEN, so the index is the constant 0.
  day = days == 1 ? "0" : day + " ELSE " + std::to_string(days - 1) + " END";
  const std::string sql = "SELECT " + day + " AS day_index, COUNT(*) AS count FROM (SELECT " +
                          src.time + " AS t FROM " + src.table + " WHERE " + src.where +
                          ") x WHERE t >= ? AND t <= ? GROUP BY day_index";
  // Arguments follow the order of the placeholders in the text: the CASE bounds, then the series
  // filter's arguments inside the subquery, then the start and end of the range.
  for (DBValue& a : src.args) args.push_back(std::move(a));
  args.emplace_back(bounds.front());
  args.emplace_back(bounds.back());
  Result<std::vector<DBRow>> rows = db.GetAllPrepared(sql, args);
  if (!rows.ok()) return rows.status();
  // Days without rows stay 0; an index outside 0..days-1 is ignored.
  std::vector<int64_t> out(days, 0);
  for (const DBRow& r : *rows) {
    int64_t i = ToInt64(r, "day_index");
    if (i >= 0 && static_cast<size_t>(i) < days) out[i] = ToInt64(r, "count");
  }
  return out;
}

Result<std::vector<DBRow>> TopDocumentRows(Database& db, bool likes, int limit) {
  // The metric is one of two fixed column names and limit is inserted as a number, so no caller
  // text reaches the SQL.
  const std::string metric = likes ? "like_count" : "view_count";
  const std::string& p = db.Prefix();
  // The title subquery matches a published document whose url_path equals the stats path, that
  // path with slashes trimmed from both ends, or that path without one leading slash. The lowest
  // id wins, and the result is '' when none matches. The outer ORDER BY repeats the inner one
  // because the subquery's order alone does not fix the order of the result.
  const std::string trimmed =
      MySQL(db) ? "TRIM(BOTH '/' FROM s.url_path)" : "TRIM(s.url_path, '/')";
  const std::string sql =
      "SELECT s.url_path, s.view_count, s.like_count, COALESCE((SELECT TRIM(d.title) FROM " + p +
      "documents d WHERE d.status = 1 AND d.url_path IN (s.url_path, " + trimmed +
      ", CASE WHEN SUBSTR(s.url_path, 1, 1) = '/' THEN SUBSTR(s.url_path, 2) END) "
      "ORDER BY d.id LIMIT 1), '') AS title FROM (SELECT url_path, view_count, like_count, "
      "updated_at FROM " +
      p + "doc_stats WHERE " + metric + " > 0 ORDER BY " + metric +
      " DESC, updated_at DESC LIMIT " + std::to_string(limit) + ") s ORDER BY s." + metric +
      " DESC, s.updated_at DESC";
  return db.GetAllPrepared(sql);
}

}  // namespace tq::admin
