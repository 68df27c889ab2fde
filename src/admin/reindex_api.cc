/*
 * Serves the admin JSON endpoints for reindexing: starting a job, polling its progress, listing
 * recent jobs, and reading or saving the reindex schedule. Each handler returns at once when
 * requireAdmin refuses, then answers through WriteError or WriteOK, which wrap payloads in the
 * shared error and success envelopes. Start and save accept either a JSON object body or a form
 * body. Saving clones the published configuration, changes only the schedule and persists the
 * clone with SaveSiteSettings, leaving the published one untouched.
 */
#include "admin/reindex_api.h"

#include "admin/audit_log.h"
#include "admin/console.h"
#include "admin/console_store.h"
#include "admin/internal/request_body.h"
#include "admin/internal/rows.h"
#include "admin/session.h"
#include "core/config.h"
#include "core/envelope.h"
#include "core/site_settings.h"
#include "core/strutil.h"
#include "engine/job_status.h"
#include "engine/reindex.h"
#include "render/i18n.h"

namespace tq::admin {
namespace {

void WriteError(Response& res, int status, const std::string& message) {
  writeJSON(res, status, ErrorResponse{false, status, message});
}

void WriteOK(Response& res, Json data, const std::string& message) {
  SuccessResponse ok;
  ok.Data = std::move(data);
  ok.Message = message;
  writeJSON(res, 200, ok);
}

constexpr std::string_view kAllDirectories = "all";

bool FormTrue(const std::string& v) { return v == "1" || v == "true"; }

// The directory of a start request, "all" for every directory; "" for none.
std::string ReindexTarget(const Request& req) {
  std::string directory;
  bool all = false;
  if (IsJSONRequest(req)) {
    if (std::optional<Json> doc = JSONObjectBody(req)) {
      JsonReader r(&*doc, "");
      r.Str("directory", &directory);
      r.Bool("all", &all);
      // A field of the wrong type discards both values, so the request ends in "directory
      // required" rather than a partial target.
      if (!r.status().ok()) directory.clear(), all = false;
    }
  } else {
    QueryValues form = FormBody(req);
    directory = FormValue(form, "directory");
    all = FormTrue(FormValue(form, "all"));
  }
  // all wins over any directory given alongside it; "*" is an alias for all once trimmed.
  if (all) return std::string(kAllDirectories);
  std::string trimmed = TrimSpaceCopy(directory);
  return trimmed == "*" ? std::string(kAllDirectories) : trimmed;
}

// The schedule of a save request, its time trimmed ("03:00" when empty) and
// not yet checked. Failure: "invalid json" for a JSON body of another shape.
Result<ReindexScheduleConfig> ScheduleFromRequest(const Request& req) {
  ReindexScheduleConfig s;
  if (IsJSONRequest(req)) {
    std::optional<Json> doc = JSONObjectBody(req);
    if (!doc) return InvalidArgument("invalid json");
    JsonReader r(&*doc, "");
    r.Bool("enabled", &s.Enabled);
    r.Str("time", &s.Time);
    if (!r.status().ok()) return InvalidArgument("invalid json");
  } else {
    QueryValues form = FormBody(req);
    s.Enabled = FormTrue(FormValue(form, "enabled"));
    s.Time = FormValue(form, "time");
  }
  s.Time = TrimSpaceCopy(s.Time);
  // A blank time becomes "03:00" before parsing, so saving with the field left empty schedules
  // 03:00 instead of failing.
  if (s.Time.empty()) s.Time = "03:00";
  return s;
}

std::string TwoDigits(int v) {
  std::string s = std::to_string(v);
  // Pads single digits, so hour 3 becomes "03".
  return s.size() < 2 ? "0" + s : s;
}

}  // namespace

LastReindex lastReindexTime(Database* db) {
  if (db == nullptr) return {0, formatUnixTime(0)};
  Result<int64_t> done = MaxDoneJobFinishedAt(db);
  int64_t t = done.ok() ? *done : 0;
  // Falls back to the newest directory index time when no finished job time is positive or its
  // lookup fails; with both missing, 0 is reported and formatted by formatUnixTime.
  if (t <= 0) {
    Result<int64_t> dir = MaxDirectoryLastIndexed(db);
    t = dir.ok() ? *dir : 0;
  }
  return {t, formatUnixTime(t)};
}

void HandleAdminReindexAPI(const Request& req, Response& res) {
  if (!requireAdmin(req, res)) return;
  if (req.method != "POST") return WriteError(res, 405, "POST only");
  if (BodyTooLarge(req)) return WriteError(res, 413, "request body too large");

  const std::string directory = ReindexTarget(req);
  if (directory.empty()) return WriteError(res, 400, "directory required");
  // The running check gives a quick 409; StartReindexJob may still report "already running" when
  // another start slips in between, which is handled below.
  if (engine::IsReindexJobRunning()) return WriteError(res, 409, "reindex already running");

  Result<engine::ReindexProgress> started = engine::StartReindexJob(directory);
  if (!started.ok()) {
    const std::string& msg = started.status().message();
    // A start error whose message contains "already running" maps to 409, any other to 500.
    return WriteError(res, Contains(msg, "already running") ? 409 : 500, msg);
  }
  // The audit entry is written only after the job has started, naming the directory or "all".
  writeAdminLog(req, "reindex:" + directory);
  WriteOK(res, engine::ToJSON(*started), "started");
}

void HandleAdminReindexProgressAPI(const Request& req, Response& res) {
  if (!requireAdmin(req, res)) return;
  engine::ReindexProgress p = engine::GetReindexProgress();
  WriteOK(res, engine::ToJSON(p), p.Status);
}

void HandleAdminReindexJobsAPI(const Request& req, Response& res) {
  if (!requireAdmin(req, res)) return;
  std::shared_ptr<Database> db = GetDB();
  Result<std::vector<DBRow>> rows = ListIndexJobsAllColumns(db.get(), 50);
  // A failed query is shown as an empty list rather than an error.
  std::vector<DBRow> jobs = rows.ok() ? std::move(*rows) : std::vector<DBRow>{};
  engine::EnrichIndexJobsForDisplay(render::ResolveLanguage(&req), &jobs);
  WriteOK(res, RowsToJSONOrNull(jobs), "ok");
}

void HandleAdminReindexScheduleAPI(const Request& req, Response& res) {
  if (!requireAdmin(req, res)) return;
  std::shared_ptr<const Config> cfg = GetConfig();
  if (cfg == nullptr) return WriteError(res, 503, "not configured");

  if (req.method == "GET") {
    ReindexScheduleConfig s = cfg->ReindexSchedule;
    // Normalizes a copy, so the published configuration is not changed by a GET.
    NormalizeReindexSchedule(&s);
    std::shared_ptr<Database> db = GetDB();
    LastReindex last = lastReindexTime(db.get());
    return WriteOK(res,
                   Json{{"enabled", s.Enabled},
                        {"time", s.Time},
                        {"last_indexed_at", last.seconds},
                        {"last_indexed", last.text}},
                   "ok");
  }
  if (req.method != "POST") return WriteError(res, 405, "GET or POST only");
  if (BodyTooLarge(req)) return WriteError(res, 413, "request body too large");

  Result<ReindexScheduleConfig> in = ScheduleFromRequest(req);
  if (!in.ok()) return WriteError(res, 400, in.status().message());
  ReindexTime parsed = ParseReindexScheduleTime(in->Time);
  if (!parsed.valid) return WriteError(res, 400, "invalid time, expect HH:MM");

  Config next = CloneConfig(*cfg);
  next.ReindexSchedule.Enabled = in->Enabled;
  // Stores two-digit HH:MM rebuilt from the parsed values, e.g. hour 7 and minute 5 as "07:05".
  next.ReindexSchedule.Time = TwoDigits(parsed.hour) + ":" + TwoDigits(parsed.minute);
  // Copied before SaveSiteSettings, which takes next by pointer, so the log line and reply use the
  // values handed to the save.
  const ReindexScheduleConfig saved = next.ReindexSchedule;
  Status s = SaveSiteSettings(&next);
  if (!s.ok()) return WriteError(res, 500, "save failed: " + s.message());
  writeAdminLog(req, std::string("reindex-schedule:") + (saved.Enabled ? "on@" : "off@") + saved.Time);
  WriteOK(res, Json{{"enabled", saved.Enabled}, {"time", saved.Time}}, "saved");
}

}  // namespace tq::admin
