/*
 * Turns job counts and stored job messages into localised text for the admin console. Translation
 * and the default language go through hooks kept behind one mutex, and each lookup copies the hook
 * out and calls it unlocked. A finished job gets a result summary built from the row's counts,
 * with counts and the skipped number taken from JSON or regex-parsed messages. An unfinished job
 * gets its progress message rewritten through patterns. Placeholders are filled in one
 * left-to-right pass.
 */
#include "engine/job_status.h"

#include <re2/re2.h>

#include <cstdint>
#include <ctime>
#include <mutex>
#include <utility>

#include "core/json.h"
#include "core/product.h"
#include "core/strutil.h"

namespace tq::engine {
namespace {

constexpr const char* kEmDash = "\xE2\x80\x94";

std::mutex& HooksMu() {
  static std::mutex mu;
  return mu;
}
IndexTextHooks& Hooks() {
  // The hooks are never deleted, so they stay readable during exit; every read and write goes
  // through HooksMu.
  static IndexTextHooks* hooks = new IndexTextHooks();
  return *hooks;
}

std::string T(std::string_view lang, std::string_view key) {
  // The function is copied under the lock and called outside it, so the translator runs without
  // HooksMu held and a concurrent SetIndexTextHooks cannot swap it mid-call.
  std::function<std::string(std::string_view, std::string_view)> fn;
  {
    std::lock_guard<std::mutex> lock(HooksMu());
    fn = Hooks().translate;
  }
  return fn ? fn(lang, key) : std::string(key);
}

std::string DefaultLang() {
  std::function<std::string()> fn;
  {
    std::lock_guard<std::mutex> lock(HooksMu());
    fn = Hooks().default_lang;
  }
  return fn ? fn() : GetDefaultLocale();
}

// Replaces every placeholder of `vars` in one pass: an inserted value is not
// scanned again.
std::string ReplaceVars(std::string_view text,
                        const std::vector<std::pair<std::string, std::string>>& vars) {
  std::string out;
  out.reserve(text.size() + 16);
  size_t i = 0;
  while (i < text.size()) {
    bool hit = false;
    if (text[i] == '{') {
      // At a '{', the first name in vars that matches wins. For example, "{added} of {n}" with
      // only {added}=3 gives "3 of {n}".
      for (const auto& [name, value] : vars) {
        if (text.compare(i, name.size(), name) == 0) {
          out += value;
          i += name.size();
          hit = true;
          break;
        }
      }
    }
    if (!hit) out.push_back(text[i++]);
  }
  return out;
}

int64_t ParseCount(const std::string& digits) {
  int64_t v = 0;
  for (char c : digits) {
    // The value saturates: once another digit could pass INT64_MAX, the result is INT64_MAX.
    // Callers pass only \d+ captures.
    if (v > (INT64_MAX - 9) / 10) return INT64_MAX;
    v = v * 10 + (c - '0');
  }
  return v;
}

// Captures the count of a message such as "Indexing 42 files", in any letter case.
const RE2& IndexingPattern() {
  static const RE2* re = new RE2(R"((?i)^indexing\s+(\d+)\s+files)");
  return *re;
}
const RE2& ProgressPattern() {
  // Matches only a whole message of the form "12 / 40".
  static const RE2* re = new RE2(R"(^(\d+)\s*/\s*(\d+)$)");
  return *re;
}
const RE2& SummaryPattern() {
  static const RE2* re = new RE2(
      R"((?i)added\s+(\d+).*updated\s+(\d+).*deleted\s+(\d+).*skipped\s+(\d+).*errors?\s+(\d+))");
  return *re;
}
const RE2& ShortSummaryPattern() {
  // Matches the short form, for example "indexed docs: +1 ~2 -0 skip=3 err=0".
  static const RE2* re =
      new RE2(R"((?i)indexed\s+.+:\s*\+(\d+)\s+~(\d+)\s+-(\d+)\s+skip=(\d+)\s+err=(\d+))");
  return *re;
}

// The skipped count (fourth group) of a summary in either stored form.
bool SkippedFromSummary(const std::string& message, int64_t* skipped) {
  std::string g[4];
  for (const RE2* re : {&SummaryPattern(), &ShortSummaryPattern()}) {
    // Only the first four of the five groups are captured, and the long form is tried first.
    if (RE2::PartialMatch(message, *re, &g[0], &g[1], &g[2], &g[3])) {
      *skipped = ParseCount(g[3]);
      return true;
    }
  }
  return false;
}

std::string Decimal(int64_t v) { return std::to_string(v); }

}  // namespace

void SetIndexTextHooks(IndexTextHooks hooks) {
  std::lock_guard<std::mutex> lock(HooksMu());
  Hooks() = std::move(hooks);
}

std::string FormatIndexResultSummary(std::string_view lang, int64_t added, int64_t updated,
                                     int64_t deleted, int64_t skipped, int64_t errors) {
  return ReplaceVars(T(lang, "admin.reindex_result_summary"),
                     {{"{added}", Decimal(added)},
                      {"{updated}", Decimal(updated)},
                      {"{deleted}", Decimal(deleted)},
                      {"{skipped}", Decimal(skipped)},
                      {"{errors}", Decimal(errors)}});
}

std::string BuildIndexJobPersistMessage(int64_t added, int64_t updated, int64_t deleted,
                                        int64_t skipped, int64_t errors) {
  const std::string lang = DefaultLang();
  std::string summary = FormatIndexResultSummary(lang, added, updated, deleted, skipped, errors);
  if (errors <= 0) return summary;
  return ReplaceVars(T(lang, "admin.reindex_result_error"), {{"{summary}", summary}});
}

namespace {

std::string StatusLabel(std::string_view lang, std::string_view status, bool directory) {
  // Only an empty status gives the dash. A status of blanks alone trims to "" and comes back
  // unchanged.
  if (status.empty()) return kEmDash;
  const std::string s = AsciiLower(TrimSpace(status));
  if (s == "done" || s == "idle") return T(lang, directory ? "status.index_ready" : "status.done");
  // A job status of missing has no key of its own.
  if (s == "missing") return directory ? T(lang, "status.missing") : std::string(status);
  for (const char* known : {"error", "pending", "running", "scanning", "finalizing"}) {
    if (s == known) return T(lang, std::string("status.") + known);
  }
  // Unknown statuses come back as given, untrimmed.
  return std::string(status);
}

}  // namespace

std::string FormatIndexJobStatusLabel(std::string_view lang, std::string_view status) {
  return StatusLabel(lang, status, false);
}

std::string FormatDirectoryIndexStatusLabel(std::string_view lang, std::string_view status) {
  return StatusLabel(lang, status, true);
}

bool parseIndexStatsMessage(std::string_view message, IndexStats* out) {
  *out = IndexStats{};
  std::string_view m = TrimSpace(message);
  if (m.empty() || m.front() != '{') return false;
  Result<Json> doc = ParseJSON(m);
  if (!doc.ok() || !doc->is_object()) return false;
  JsonReader r(&*doc, "");
  IndexStats s;
  r.Str("directory", &s.Directory);
  r.Int("added", &s.Added);
  r.Int("updated", &s.Updated);
  r.Int("deleted", &s.Deleted);
  r.Int("skipped", &s.Skipped);
  r.Int("errors", &s.Errors);
  r.Str("message", &s.Message);
  if (!r.status().ok()) return false;
  *out = std::move(s);
  return true;
}

std::string formatRunningIndexMessage(std::string_view lang, std::string_view message) {
  const std::string trimmed = TrimSpaceCopy(message);
  const std::string lower = AsciiLower(trimmed);
  if (lower.empty() || lower == "idle") return T(lang, "status.running");
  // The substring checks come before the patterns, so "scanning 5 / 9" shows the scanning text
  // rather than the progress text.
  if (Contains(lower, "scanning")) return T(lang, "admin.reindex_scanning");
  if (Contains(lower, "finalizing")) return T(lang, "admin.reindex_finalizing");
  std::string a, b;
  if (RE2::PartialMatch(trimmed, IndexingPattern(), &a)) {
    return ReplaceVars(T(lang, "admin.reindex_indexing_n"), {{"{n}", a}});
  }
  if (RE2::PartialMatch(trimmed, ProgressPattern(), &a, &b)) {
    return ReplaceVars(T(lang, "admin.reindex_progress"), {{"{processed}", a}, {"{total}", b}});
  }
  // Anything else is shown as stored, untrimmed.
  return std::string(message);
}

std::string FormatIndexJobMessage(std::string_view lang, const DBRow* row) {
  if (row == nullptr) return "";
  const std::string status = AsciiLower(TrimSpace(ToString(*row, "status")));
  int64_t added = ToInt64(*row, "added");
  int64_t updated = ToInt64(*row, "updated");
  int64_t deleted = ToInt64(*row, "deleted");
  int64_t errors = ToInt64(*row, "errors");
  const int64_t finished = ToInt64(*row, "finished_at");
  std::string message = TrimSpaceCopy(ToString(*row, "message"));
  // No column is read for the skipped count, so it comes from the message only and stays 0 when no
  // form parses.
  int64_t skipped = 0;

  IndexStats stats;
  if (parseIndexStatsMessage(message, &stats)) {
    // The JSON counts are used only when all four count columns are 0.
    if (added == 0 && updated == 0 && deleted == 0 && errors == 0) {
      added = stats.Added;
      updated = stats.Updated;
      deleted = stats.Deleted;
      errors = stats.Errors;
    }
    std::string inner = TrimSpaceCopy(stats.Message);
    // A nested JSON message is not shown; the stored text stays in its place.
    if (!inner.empty() && inner.front() != '{') message = inner;
    skipped = stats.Skipped < 0 ? 0 : stats.Skipped;
  } else {
    (void)SkippedFromSummary(message, &skipped);
  }

  // For example, status "error" with errors 0 still gets admin.reindex_result_error around its
  // summary, and so does "done" with errors 2.
  if (finished > 0 || status == "done" || status == "idle" || status == "error") {
    std::string summary = FormatIndexResultSummary(lang, added, updated, deleted, skipped, errors);
    if (status != "error" && errors <= 0) return summary;
    return ReplaceVars(T(lang, "admin.reindex_result_error"), {{"{summary}", summary}});
  }
  return formatRunningIndexMessage(lang, message);
}

void EnrichDirectoriesForDisplay(std::string_view lang, std::vector<DBRow>* rows) {
  if (rows == nullptr) return;
  for (DBRow& row : *rows) {
    std::string raw = ToString(row, "index_status");
    // raw is read before the row changes and is moved only after the label has been built from it.
    row["index_status_label"] = DBValue(FormatDirectoryIndexStatusLabel(lang, raw));
    row["index_status_raw"] = DBValue(std::move(raw));
  }
}

void EnrichIndexJobsForDisplay(std::string_view lang, std::vector<DBRow>* rows) {
  if (rows == nullptr) return;
  for (DBRow& row : *rows) {
    std::string raw = ToString(row, "status");
    row["status_label"] = DBValue(FormatIndexJobStatusLabel(lang, raw));
    row["status_raw"] = DBValue(std::move(raw));
    // FormatIndexJobMessage reads the row's stored message before this assignment replaces it.
    // stats_label uses the columns, not counts from a JSON message.
    row["message"] = DBValue(FormatIndexJobMessage(lang, &row));
    row["stats_label"] = DBValue(Decimal(ToInt64(row, "added")) + " / " +
                                 Decimal(ToInt64(row, "updated")) + " / " +
                                 Decimal(ToInt64(row, "deleted")));
    row["indexed_at"] = DBValue(formatJobIndexedAt(row));
  }
}

std::string formatJobIndexedAt(const DBRow& row) {
  int64_t t = ToInt64(row, "finished_at");
  if (t <= 0) t = ToInt64(row, "started_at");
  if (t <= 0) return kEmDash;
  const time_t tt = static_cast<time_t>(t);
  struct tm local {};
  // A failure of localtime_r also gives the dash.
  if (localtime_r(&tt, &local) == nullptr) return kEmDash;
  char buf[32];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &local);
  return std::string(buf, n);
}

}  // namespace tq::engine
