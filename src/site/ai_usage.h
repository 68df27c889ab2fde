// AI-usage recording: every answer meant for language-model agents (the
// llms.txt files and raw Markdown documents) adds one to the day's counter of
// its feature in `ai_usage` and one row to `ai_access_log`, which is pruned to
// the retention days of the AI settings; and the summaries and labels of
// those rows. Safe from any thread: one recording at a time holds the
// AI-usage lock from its counter update to its pruning.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "core/database.h"
#include "core/json.h"

namespace tq::site {

// The user agent kept in an access row is at most this many bytes.
inline constexpr size_t kAIUserAgentBytes = 240;
// The client address kept is at most this many bytes (the column's width).
inline constexpr size_t kAIAddressBytes = 64;

// One access to an answer meant for language-model agents.
struct AIUsageEvent {
  std::string Feature;  // "llms_txt", "llms_full" or "md_view"
  std::string Action;   // "get", "view"
  bool OK = false;
  std::string IP;
  std::string UserAgent;
  int64_t LatencyMs = 0;
  Json Meta;  // an object of extra data, or null
};

// Once per process on the published database (none: nothing, also later):
// EnsureSchema and the two indexes of `ai_access_log`; failures are ignored.
void EnsureAIUsageTables();

// Records one access at the current time; does nothing while the usage log
// is off, without a database or for a blank feature. Never fails: the
// statements' errors are ignored.
void RecordAIUsage(const AIUsageEvent& event);
// The same at `now`, which gives the local day and the retention boundary.
void RecordAIUsageAt(const AIUsageEvent& event, std::time_t now);

// The local day of `t` as year * 10000 + month * 100 + day.
int64_t AIUsageDayNumber(std::time_t t);

// `text` as valid UTF-8 (each invalid byte becomes U+FFFD) cut to at most
// `max_bytes` bytes, never inside a character.
std::string CutUTF8(std::string_view text, size_t max_bytes);

// The translation of "admin.ai_feature_<key>" in `lang`; the trimmed key when
// that is missing; "" for a blank key.
std::string AIUsageFeatureLabel(std::string_view lang, std::string_view feature);

// Over rows with "calls" and "errors": {"calls", "errors", "features" (rows),
// "total" (calls + errors)}.
Json AIUsageOverviewStats(const std::vector<DBRow>& feature_rows);

// The chart series of the `days` local days ending with the day of `now`
// (7 when `days` < 1), oldest first: "trend_labels" ("MM-DD"), "trend_calls",
// "trend_errors" from the day rows ("day", "calls", "errors"; other days
// ignored), and "feature_keys", "feature_labels", "feature_calls" (calls +
// errors) from the feature rows in their order.
Json BuildAIUsageChartData(std::string_view lang, int days, const std::vector<DBRow>& day_rows,
                           const std::vector<DBRow>& feature_rows,
                           std::time_t now = std::time(nullptr));

}  // namespace tq::site
