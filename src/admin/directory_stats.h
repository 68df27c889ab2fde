// The console's directory statistics: the per-section inventory of the disk
// (folders, files by kind, total size) kept in `directory_stats`, refreshed
// from disk only on request, with its page "/admin/dir-stats" (alias
// "/admin/directories-stats") and the JSON endpoint "/api/admin/dir-stats".
// Reads the published configuration and database; keeps no state of its own
// beyond the table; safe from any thread.
#pragma once

#include "core/http.h"
#include "core/json.h"
#include "core/status.h"

namespace tq::admin {

// The summary and the rows of the table.
struct DirectoryStatsView {
  // dir_count, the seven counts and total_size summed, total_size_h,
  // last_stats_at (the largest) and last_stats_text.
  Json summary;
  // One object per row by slug (the columns, total_size_h, last_stats_text);
  // null for no rows, no database or a failed query.
  Json rows;
};
DirectoryStatsView loadDirectoryStatsView();

// Scans every section folder and rewrites the table: one upsert per folder,
// then the rows of folders no longer on disk are deleted. Failures: "not
// configured" without configuration or database; the table's creation
// error; the listing error of the document root (table unchanged); the first
// failing upsert (rows before it stay, no row is deleted).
Status refreshDirectoryStats();

// The page, rendered with "admin_dir_stats.html"; it never rescans.
void renderAdminDirStats(const Request& req, Response& res);

// The endpoint behind the gate: GET the view, POST refresh and the view;
// 500 with the table's creation error whatever the method; other methods 405
// "GET/POST only".
void HandleAdminDirStatsAPI(const Request& req, Response& res);

}  // namespace tq::admin
