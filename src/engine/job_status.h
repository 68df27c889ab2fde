// Texts of reindex jobs and directories for people: the result summary a
// finished job stores, and the localised labels, messages and times the admin
// console shows beside the `directories` and `index_jobs` rows (messages of
// older forms included). Texts come from the translator, which sits above
// the engine; start-up installs it with SetIndexTextHooks. Safe from any
// thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/database.h"

namespace tq::engine {

// How the engine reaches the translator. `translate` gives the text of a key
// in a language (with the translator's fallbacks, the key itself last);
// `default_lang` gives the translator's default language. Until start-up
// installs them, a key translates to itself and the default language is the
// identity's default locale.
struct IndexTextHooks {
  std::function<std::string(std::string_view lang, std::string_view key)> translate;
  std::function<std::string()> default_lang;
};
// Installs the hooks; an empty function keeps the built-in behaviour.
void SetIndexTextHooks(IndexTextHooks hooks);

// A job result in JSON, found in job messages of an older form.
struct IndexStats {
  std::string Directory;  // directory
  int64_t Added = 0;      // added
  int64_t Updated = 0;    // updated
  int64_t Deleted = 0;    // deleted
  int64_t Skipped = 0;    // skipped
  int64_t Errors = 0;     // errors
  std::string Message;    // message
};

// admin.reindex_result_summary in `lang` with {added}, {updated}, {deleted},
// {skipped} and {errors} replaced in one pass.
std::string FormatIndexResultSummary(std::string_view lang, int64_t added, int64_t updated,
                                     int64_t deleted, int64_t skipped, int64_t errors);

// The summary in the default language; with errors above 0 wrapped in
// admin.reindex_result_error ({summary} replaced).
std::string BuildIndexJobPersistMessage(int64_t added, int64_t updated, int64_t deleted,
                                        int64_t skipped, int64_t errors);

// Labels of a job status and of a directory status (trimmed, lower case):
// done/idle, error, pending, running, scanning, finalizing (and missing for
// directories) map to their status.* keys; another text comes back
// unchanged, an empty one as "—".
std::string FormatIndexJobStatusLabel(std::string_view lang, std::string_view status);
std::string FormatDirectoryIndexStatusLabel(std::string_view lang, std::string_view status);

// The message to show for one `index_jobs` row (null: ""): the localised
// result summary for a finished job, else the localised running message.
std::string FormatIndexJobMessage(std::string_view lang, const DBRow* row);

// The localised form of the message of an unfinished job.
std::string formatRunningIndexMessage(std::string_view lang, std::string_view message);

// The IndexStats of a message that is a JSON object (after trimming), and
// whether it was one.
bool parseIndexStatsMessage(std::string_view message, IndexStats* out);

// Adds index_status_raw and index_status_label to each row.
void EnrichDirectoriesForDisplay(std::string_view lang, std::vector<DBRow>* rows);

// Adds status_raw, status_label, stats_label ("added / updated / deleted")
// and indexed_at to each row and replaces its message by FormatIndexJobMessage.
void EnrichIndexJobsForDisplay(std::string_view lang, std::vector<DBRow>* rows);

// finished_at, else started_at, in local time as "2025-03-07 03:00"; "—"
// when neither is above 0.
std::string formatJobIndexedAt(const DBRow& row);

}  // namespace tq::engine
