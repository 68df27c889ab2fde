// The console's directories management: the page "/admin/directories" (alias
// "/admin/directory-meta") listing every section that has a `directories`
// row or a folder on disk, with the tabs all, present and missing; and the
// JSON endpoint "/api/admin/directories" that lists the raw rows and folders,
// saves the display settings of a directory on disk (its settings file, then
// its row) and purges a directory whose folder has gone. Reads the published
// configuration and database; keeps no state; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/http.h"
#include "render/tpl/value.h"

namespace tq::admin {

// "normal" for "ok", "active", "normal"; "missing" for "lost", "orphan",
// "missing" (trimmed, any case); "all" for anything else.
std::string normalizeDirectoriesTab(std::string_view tab);

// One section as the directories page shows it.
struct AdminDirectoryRow {
  int64_t id = 0;                    // 0 for a folder without row
  std::string slug;
  std::string alias;
  std::string icon;
  std::string icon_color;            // "#rrggbb" or ""
  int64_t sort_order = 100;
  bool visible = true;               // false for a row without folder
  int64_t doc_count = 0;
  int64_t last_indexed_at = 0;
  std::string last_indexed_display;  // formatUnixTime of last_indexed_at
  std::string index_status;          // stored status, "missing" or "pending"
  bool is_missing = false;           // a row without folder
  bool on_disk = false;
  std::string url;                   // "/<slug>/index.md"
  std::string status_label;          // page only
};

tpl::ValueMap ToTemplateMap(const AdminDirectoryRow& row);

// The rows of `tab` in their order: all for "all" or "", the missing ones for
// "missing", the others for "normal", none for any other tab.
std::vector<AdminDirectoryRow> filterAdminDirectoriesByTab(
    const std::vector<AdminDirectoryRow>& rows, std::string_view tab);

// The trimmed icon class, URL-decoded when it holds "%", white space runs
// collapsed to one blank; "bx bx-folder" when that leaves nothing.
std::string normalizeDirectoryIcon(std::string_view icon);

// True when the slug resolves under the configured document root to a folder.
bool directoryDocbaseDirExists(std::string_view slug);

// Every row of the table merged with the folders on disk and the settings
// files: index_status ("missing" without folder, "pending" for a folder
// without row), is_missing, on_disk, url, alias, icon, icon_color,
// sort_order, visible (a boolean, false without folder) and
// last_indexed_display; sorted stably by sort_order, then slug.
std::vector<AdminDirectoryRow> listAdminDirectoryRows();

// The page, rendered with "admin_directories.html".
void renderAdminDirectories(const Request& req, Response& res);

// The endpoint, behind the gate. GET: {"indexed": rows, "filesystem":
// folder names}. POST: save (or purge with action "purge") from a JSON body.
// DELETE: purge the `slug` of the query. Other methods: 405 "GET, POST or
// DELETE only". Bodies beyond 64 KiB: 413.
void HandleAdminDirectoriesAPI(const Request& req, Response& res);

}  // namespace tq::admin
