/*
 * Records each agent-facing access as an upsert into the day's per-feature counter and one
 * access-log row, then deletes log rows older than the retention boundary, and summarizes rows the
 * caller has queried. RecordAIUsageAt calls EnsureAIUsageTables first, then runs its three
 * statements under one process-wide mutex. Days are local calendar days encoded as YYYYMMDD
 * numbers, which both the counter rows and the chart buckets use. Text columns are cut to byte
 * limits with CutUTF8 before storage.
 */
#include "site/ai_usage.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>

#include "core/ai_settings.h"
#include "core/dialect.h"
#include "core/schema.h"
#include "core/strutil.h"
#include "core/utf8.h"
#include "engine/index_generation.h"
#include "render/i18n.h"

namespace tq::site {
namespace {

// Used when the configured retention is zero or negative.
constexpr int64_t kDefaultRetainDays = 30;

std::mutex& UsageLock() {
  // Allocated and never destroyed, so the lock stays usable even during static destruction.
  static std::mutex* mu = new std::mutex();
  return *mu;
}

bool LocalTime(std::time_t t, std::tm* out) { return localtime_r(&t, out) != nullptr; }

// The Unix second `days` calendar days before `now` in local time.
int64_t DaysBefore(std::time_t now, int64_t days) {
  // Subtracting from tm_mday and letting mktime normalize counts calendar days: three days before
  // March 2 gives mday -1, which becomes February 27 at the same clock time. tm_isdst -1 lets
  // mktime choose daylight time; if localtime fails, fixed 86400-second days are used.
  std::tm tm{};
  if (!LocalTime(now, &tm)) return static_cast<int64_t>(now) - days * 86400;
  tm.tm_mday -= static_cast<int>(days);
  tm.tm_isdst = -1;
  return static_cast<int64_t>(mktime(&tm));
}

// The first call for a (day, feature) inserts the given counts and later calls add to them; both
// dialects rely on a unique key over day and feature.
std::string CounterSQL(const std::string& prefix) {
  std::string sql = "INSERT INTO " + prefix +
                    "ai_usage (day, feature, calls, errors, updated_at) VALUES (?, ?, ?, ?, ?) ";
  if (IsMySQL()) {
    sql += "ON DUPLICATE KEY UPDATE calls = calls + VALUES(calls), "
           "errors = errors + VALUES(errors), updated_at = VALUES(updated_at)";
  } else {
    sql += "ON CONFLICT(day, feature) DO UPDATE SET calls = calls + excluded.calls, "
           "errors = errors + excluded.errors, updated_at = excluded.updated_at";
  }
  return sql;
}

std::string MetaText(const Json& meta) {
  // Null or any non-object stores "{}".
  if (!meta.is_object()) return "{}";
  // Members in sorted key order, whatever order the caller inserted them in.
  Json sorted = Json::object();
  std::vector<std::string> keys;
  for (auto it = meta.begin(); it != meta.end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  for (const std::string& k : keys) sorted[k] = meta.at(k);
  return EncodeJSON(sorted);
}

}  // namespace

int64_t AIUsageDayNumber(std::time_t t) {
  std::tm tm{};
  if (!LocalTime(t, &tm)) return 0;
  // March 5 of a year Y gives Y * 10000 + 305; 0 when the local time cannot be computed.
  return (tm.tm_year + 1900) * 10000LL + (tm.tm_mon + 1) * 100LL + tm.tm_mday;
}

std::string CutUTF8(std::string_view text, size_t max_bytes) {
  std::string out;
  out.reserve(std::min(text.size(), max_bytes));
  size_t pos = 0;
  while (pos < text.size()) {
    utf8::Decoded d = utf8::DecodeRune(text.substr(pos));
    // A decode of size 0 still advances one byte. An invalid sequence is budgeted as the three
    // bytes of U+FFFD, so with max_bytes 3, "a" plus an invalid byte needs 1 + 3 = 4 and yields
    // just "a".
    const size_t step = d.size == 0 ? 1 : d.size;
    const size_t bytes = d.invalid ? 3 : step;  // U+FFFD takes three bytes
    if (out.size() + bytes > max_bytes) break;
    if (d.invalid) {
      utf8::AppendRune(out, utf8::kReplacement);
    } else {
      out.append(text.substr(pos, step));
    }
    pos += step;
  }
  return out;
}

void EnsureAIUsageTables() {
  static std::once_flag once;
  // call_once completes even when no database exists on the first call, so later calls do nothing.
  // The MySQL index statements have no IF NOT EXISTS, so they fail once the indexes exist, and
  // that error is ignored.
  std::call_once(once, [] {
    std::shared_ptr<Database> db = GetDB();
    if (db == nullptr) return;
    EnsureSchema(db.get());
    // The full-text table may have been rebuilt.
    engine::BumpIndexGeneration();
    const std::string& p = db->Prefix();
    if (db->Engine() == DBEngine::kMySQL) {
      (void)db->Exec("CREATE INDEX idx_" + p + "ai_access_created ON " + p + "ai_access_log(created_at)");
      (void)db->Exec("CREATE INDEX idx_" + p + "ai_access_feature ON " + p +
                     "ai_access_log(feature, created_at)");
    } else {
      (void)db->Exec("CREATE INDEX IF NOT EXISTS idx_" + p + "ai_access_created ON " + p +
                     "ai_access_log(created_at DESC)");
      (void)db->Exec("CREATE INDEX IF NOT EXISTS idx_" + p + "ai_access_feature ON " + p +
                     "ai_access_log(feature, created_at DESC)");
    }
  });
}

void RecordAIUsage(const AIUsageEvent& event) { RecordAIUsageAt(event, std::time(nullptr)); }

void RecordAIUsageAt(const AIUsageEvent& event, std::time_t now) {
  AIConfig ai = GetAIConfig();
  // With the log off, not even the tables are created.
  if (!ai.UsageLogEnabled) return;
  EnsureAIUsageTables();
  std::shared_ptr<Database> db = GetDB();
  const std::string feature = TrimSpaceCopy(event.Feature);
  if (db == nullptr || feature.empty()) return;
  const int64_t day = AIUsageDayNumber(now);
  const int64_t at = static_cast<int64_t>(now);
  const int64_t retain = ai.UsageLogRetainDays > 0 ? ai.UsageLogRetainDays : kDefaultRetainDays;
  const std::string& p = db->Prefix();

  // Holding the lock across the upsert, insert and prune keeps concurrent recordings from
  // interleaving. A success adds one call and a failure one error.
  std::lock_guard<std::mutex> lock(UsageLock());
  (void)db->Exec(CounterSQL(p), {day, feature, event.OK ? 1 : 0, event.OK ? 0 : 1, at});
  (void)db->Exec("INSERT INTO " + p +
                     "ai_access_log (created_at, feature, action, ok, ip, user_agent, latency_ms, "
                     "meta) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                 {at, feature, TrimSpaceCopy(event.Action), event.OK ? 1 : 0,
                  CutUTF8(TrimSpace(event.IP), kAIAddressBytes),
                  CutUTF8(event.UserAgent, kAIUserAgentBytes),
                  event.LatencyMs, MetaText(event.Meta)});
  (void)db->Exec("DELETE FROM " + p + "ai_access_log WHERE created_at < ?",
                 {DaysBefore(now, retain)});
}

std::string AIUsageFeatureLabel(std::string_view lang, std::string_view feature) {
  const std::string key(TrimSpace(feature));
  if (key.empty()) return "";
  const std::string tkey = "admin.ai_feature_" + key;
  std::string label = render::GetI18n().TLang(lang, tkey);
  // Falls back to the key when the translation is empty or TLang returned the key itself.
  return !label.empty() && label != tkey ? label : key;
}

Json AIUsageOverviewStats(const std::vector<DBRow>& feature_rows) {
  int64_t calls = 0, errors = 0;
  for (const DBRow& r : feature_rows) {
    calls += ToInt64(r, "calls");
    errors += ToInt64(r, "errors");
  }
  // Rows (3 calls, 1 error) and (2, 0) give calls 5, errors 1, features 2, total 6.
  return {{"calls", calls},
          {"errors", errors},
          {"features", static_cast<int64_t>(feature_rows.size())},
          {"total", calls + errors}};
}

Json BuildAIUsageChartData(std::string_view lang, int days, const std::vector<DBRow>& day_rows,
                           const std::vector<DBRow>& feature_rows, std::time_t now) {
  if (days < 1) days = 7;
  std::vector<int64_t> numbers;
  Json labels = Json::array(), calls = Json::array(), errors = Json::array();
  for (int i = 0; i < days; ++i) {
    // Bucket i lies days-1-i days back, so with days 3 the first bucket is two days ago and the
    // last is today.
    std::time_t t = static_cast<std::time_t>(DaysBefore(now, days - 1 - i));
    std::tm tm{};
    LocalTime(t, &tm);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02d-%02d", tm.tm_mon + 1, tm.tm_mday);
    numbers.push_back(AIUsageDayNumber(t));
    labels.push_back(std::string(buf));
  }
  std::vector<int64_t> day_calls(days, 0), day_errors(days, 0);
  // Each day row is added to the bucket with the same day number; rows outside the window match
  // none and are dropped.
  for (const DBRow& r : day_rows) {
    const int64_t d = ToInt64(r, "day");
    for (int i = 0; i < days; ++i) {
      if (numbers[i] != d) continue;
      day_calls[i] += ToInt64(r, "calls");
      day_errors[i] += ToInt64(r, "errors");
    }
  }
  for (int i = 0; i < days; ++i) {
    calls.push_back(day_calls[i]);
    errors.push_back(day_errors[i]);
  }
  Json keys = Json::array(), names = Json::array(), totals = Json::array();
  for (const DBRow& r : feature_rows) {
    std::string key = TrimSpaceCopy(ToString(r, "feature"));
    names.push_back(AIUsageFeatureLabel(lang, key));
    keys.push_back(std::move(key));
    totals.push_back(ToInt64(r, "calls") + ToInt64(r, "errors"));
  }
  return {{"trend_labels", labels},   {"trend_calls", calls},    {"trend_errors", errors},
          {"feature_keys", keys},     {"feature_labels", names}, {"feature_calls", totals}};
}

}  // namespace tq::site
