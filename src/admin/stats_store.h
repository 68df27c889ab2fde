// What the console's statistics read and write: the `directory_stats` rows
// of the disk inventory, and the lifetime figures, daily series, top
// documents and file-type sums of the statistics dashboard. SQL with
// placeholders on both engines; table names carry the handle's prefix.
// Days are local days of this process on both engines: the day boundaries
// are computed here and handed to the statements. Safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/database.h"
#include "core/status.h"
#include "engine/dir_stats.h"

namespace tq::admin {

// ---- directory_stats ----

// slug, subdir_count, file_count, doc_count, md_count, media_count,
// other_count, skipped_count, total_size, last_stats_at of every row, by slug.
Result<std::vector<DBRow>> ListDirectoryStatsRows(Database& db);
// The slugs of every row.
Result<std::vector<std::string>> ListDirectoryStatsSlugs(Database& db);
// Inserts the row of `s`, or replaces every column of the row of its slug;
// last_stats_at and updated_at become `now`.
Status UpsertDirectoryStats(Database& db, const engine::DirFSStat& s, int64_t now);
Status DeleteDirectoryStatsRow(Database& db, const std::string& slug);

// The sums of md_count, media_count, other_count, skipped_count.
struct FileTypeSums {
  int64_t md = 0, media = 0, other = 0, skipped = 0;
};
Result<FileTypeSums> SumDirectoryFileTypes(Database& db);

// ---- The statistics dashboard ----

// The rows of `directories`.
Result<int64_t> CountDirectories(Database& db);

// The daily series of the dashboard.
enum class StatsSeries { kViews, kLikes, kIndexed, kUpdated, kJobs };

// The number of rows of `series` per local day: `bounds` holds the first
// second of each day in order and, last, the end of the range (inclusive),
// so days = bounds.size() - 1. The result has one count per day.
Result<std::vector<int64_t>> CountPerDay(Database& db, StatsSeries series,
                                         const std::vector<int64_t>& bounds);

// url_path, view_count, like_count of the `doc_stats` rows whose metric
// (like_count when `likes`, else view_count) is above 0, by the metric then
// updated_at, newest first, at most `limit`; with "title", the trimmed title
// of the published document of that path ("" when there is none).
Result<std::vector<DBRow>> TopDocumentRows(Database& db, bool likes, int limit);

}  // namespace tq::admin
