// The audit log viewer "/admin-log": the day files of "./cache/admin_log"
// newest first, one day's records newest first (at most 500), each flagged
// when it looks like an attack and each address labelled with its place in
// the page's language; as a console page or, with "?format=json", as JSON.
// Only files named like the log's own day files are read, and only read.
// The place labels come through a hook that start-up wires to the IP
// lookup. Keeps no state; safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "admin/audit_log.h"
#include "core/http.h"
#include "core/json.h"

namespace tq::admin {

inline constexpr size_t kAdminLogViewLimit = 500;
inline constexpr size_t kAdminLogMaxLine = 1 << 20;

// The place label of an address in a language ("" when unknown).
using PlaceLabelFunc = std::function<std::string(std::string_view ip, std::string_view lang)>;
// Sets the labeller of the viewer; without one every label is empty.
void SetAdminLogPlaceLabeler(PlaceLabelFunc labeler);

// One entry of the day-file list.
struct adminLogFileInfo {
  std::string name;
  int64_t size = 0;
  std::string mod_time;  // local "YYYY-MM-DD HH:MM:SS"
  bool active = false;
};
Json ToJSON(const adminLogFileInfo& f);

// True for the names the log writes: "YYYY-MM-DD.log" (digits and dashes).
bool IsAdminLogFileName(std::string_view name);

// The record is suspicious when its act, path, query (as stored, still
// URL-encoded) or user agent, in lower case, shows a failed sign-in, a
// destructive act, a path escape, SQL or script injection, a scanner, or a
// probe for secrets and well-known admin tools.
bool isSuspiciousAdminLog(const AdminLogRecord& record);

// The regular day files of `dir` (created when missing; symbolic links and
// other names left out), `active` set where the name equals `active_name`,
// by name descending. An unreadable folder gives an empty list.
std::vector<adminLogFileInfo> listAdminLogFiles(std::string_view active_name,
                                                const std::string& dir = kAdminLogDir);

// One line of a day file as a record; nothing for a line that is no record.
std::optional<AdminLogRecord> DecodeAdminLogRecord(std::string_view line);

// The records of one day file for the viewer: `name` trimmed must be a day
// file name (anything else, a path included, gives an empty list); lines of
// at most 1 MiB (reading stops at a longer one), blank and undecodable lines
// skipped; the newest 500 by `ts`, newest first, each with is_suspicious and
// (with an address) ip_geo in `lang`.
std::vector<AdminLogRecord> loadAdminLogFile(std::string_view name, std::string_view lang,
                                             const std::string& dir = kAdminLogDir);

// The console sub-path "/admin-log", any method (behind the console's gate).
void renderAdminLog(const Request& req, Response& res);

}  // namespace tq::admin
