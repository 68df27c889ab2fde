// The console dashboard: the directories (indexed rows plus the section
// folders on disk not yet indexed), the recent index jobs and the site's
// figures, as the page "/admin" and the API "/api/admin/dashboard" give
// them. Reads the published configuration and database; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/database.h"
#include "core/http.h"

namespace tq::admin {

struct DashboardView {
  std::vector<DBRow> directories;  // with index_status_raw and index_status_label
  std::vector<DBRow> jobs;         // the 20 newest, with their display fields
  int64_t doc_count = 0;
  int64_t view_count = 0;
  int64_t like_count = 0;
  int64_t last_indexed_at = 0;
};

// The dashboard in `lang`. Directory rows carry last_indexed_at as
// formatUnixTime text; with a configuration, section folders under its
// document root that have no row follow as "pending" rows (last_indexed_at
// the number 0). Query and listing failures leave their part empty or 0.
DashboardView LoadDashboardView(Database* db, const Config* cfg, const std::string& lang);

// The page "/admin" (the console's "/").
void renderAdminDashboard(const Request& req, Response& res);

// "/api/admin/dashboard", any method, behind the gate: {"directories": every
// column of every directory row or null, "doc_count": published documents}.
void HandleAdminDashboardAPI(const Request& req, Response& res);

}  // namespace tq::admin
