// The console's control of reindexing over the document engine's job runner
// and the daily schedule of the site settings: start a job, follow its
// progress, list recent jobs, read and change the schedule. Every handler is
// behind the admin gate and keeps no state; safe from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "core/database.h"
#include "core/http.h"

namespace tq::admin {

// "/api/admin/reindex": POST {"directory", "all"} (JSON, or form fields with
// `all` "1"/"true"). 405 "POST only", 413, 400 "directory required", 409
// "reindex already running" (or the engine's text holding it), 500 with the
// engine's error, else 200 with the first progress snapshot and "started".
void HandleAdminReindexAPI(const Request& req, Response& res);

// "/api/admin/reindex/progress", any method: the progress snapshot, its
// status as the message.
void HandleAdminReindexProgressAPI(const Request& req, Response& res);

// "/api/admin/reindex/jobs", any method: the 50 newest job rows with their
// display fields in the request's language (null when none).
void HandleAdminReindexJobsAPI(const Request& req, Response& res);

// "/api/admin/reindex/schedule": GET the normalised schedule with the last
// reindex time; POST {"enabled","time"} saves it through the site settings.
// 503 "not configured", 400 "invalid json" / "invalid time, expect HH:MM",
// 500 "save failed: <cause>", 405 "GET or POST only".
void HandleAdminReindexScheduleAPI(const Request& req, Response& res);

// The time of the last completed reindex: the newest finished_at of a "done"
// job, else the newest last_indexed_at of the directories; with its
// formatUnixTime text. Without a database: 0 and "—".
struct LastReindex {
  int64_t seconds = 0;
  std::string text;
};
LastReindex lastReindexTime(Database* db);

}  // namespace tq::admin
