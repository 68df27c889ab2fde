// The migration gate, the JSON APIs and their payloads.
#include <ctime>
#include <optional>

#include "admin/audit_log.h"
#include "core/envelope.h"
#include "core/strutil.h"
#include "engine/reindex.h"
#include "render/i18n.h"
#include "setup/db_health.h"
#include "setup/db_migrate.h"
#include "setup/internal/migrate_view.h"
#include "setup/migrate_wizard.h"

namespace tq::setup {
namespace {

// The status is used both as the HTTP code and inside the error envelope.
void Fail(Response& res, int status, const std::string& message) {
  writeJSON(res, status, ErrorResponse{false, status, message});
}

void OK(Response& res, Json data, const std::string& message) {
  writeJSON(res, 200, SuccessResponse{true, std::move(data), message});
}

// The step table as the preflight shows it: ID and Tables (null when empty).
Json StepTableJSON() {
  Json list = Json::array();
  for (const MigrateStepDef& s : migrateSteps()) {
    Json row = Json::object();
    row["ID"] = s.ID;
    // Steps with no tables (connect, prepare, finalize) get null here, not an empty list.
    row["Tables"] = s.Tables.empty() ? Json() : StringListJSON(s.Tables);
    list.push_back(std::move(row));
  }
  return list;
}

Json CountsJSON(const TableCounts& c) {
  Json j = Json::object();
  for (const auto& [k, v] : c) j[k] = v;
  return j;
}

}  // namespace

// Looks in the body first, by the lower-cased Content-Type: a JSON object when it contains
// "application/json", a urlencoded form when it starts with that type. A number comes back as its
// JSON text, for example 3 as "3". A missing key, an unparsable body, or a null, list or object
// value falls back to the query string.
std::string MigrateFormValue(const Request& req, std::string_view key) {
  const std::string type = AsciiLower(HeaderValue(req, "Content-Type"));
  if (Contains(type, "application/json")) {
    Result<Json> body = ParseJSON(req.body);
    if (body.ok() && body->is_object()) {
      auto it = body->find(std::string(key));
      if (it != body->end()) {
        if (it->is_string()) return it->get<std::string>();
        if (it->is_boolean()) return it->get<bool>() ? "true" : "false";
        if (it->is_number()) return EncodeJSON(*it);
      }
    }
  } else if (StartsWith(type, "application/x-www-form-urlencoded")) {
    QueryValues form = ParseQuery(req.body);
    auto it = form.find(std::string(key));
    if (it != form.end() && !it->second.empty()) return it->second.front();
  }
  return QueryFirst(req, key);
}

// Accepts the claim only if the row with its id exists, has the same username, and the cookie's
// signature checks out against that row's stored password hash.
std::optional<admin::AdminIdentity> getAdminFromDB(Database* db, const admin::SessionClaim& claim) {
  if (db == nullptr || claim.ID <= 0) return std::nullopt;
  Result<std::optional<DBRow>> row = db->GetRowPrepared(
      "SELECT id, username, password_hash FROM " + db->Prefix() + "admins WHERE id = ?",
      {claim.ID});
  if (!row.ok() || !row->has_value()) return std::nullopt;
  if (ToString(**row, "username") != claim.Username) return std::nullopt;
  if (!admin::SessionSignatureValid(claim, ToString(**row, "password_hash"))) return std::nullopt;
  return admin::AdminIdentity{ToInt64(**row, "id"), ToString(**row, "username")};
}

// Lets an administrator signed in on the source database through during a migration. This works
// only after "prepare" has completed and before "finalize" has. The source is opened only for the
// lookup and closed right after it, whatever the lookup gave.
std::optional<admin::AdminIdentity> authorizeDatabaseMigrateFromSource(const Request& req) {
  Result<std::optional<DBMigrateSession>> s = LoadDBMigrateSession();
  if (!s.ok() || !s->has_value()) return std::nullopt;
  const DBMigrateSession& session = **s;
  if (!session.HasCompleted("prepare") || session.HasCompleted("finalize")) return std::nullopt;
  std::optional<admin::SessionClaim> claim =
      admin::ReadSessionCookiesAt(req, static_cast<int64_t>(std::time(nullptr)));
  if (!claim.has_value()) return std::nullopt;
  Result<std::shared_ptr<Database>> source = OpenMigrateSourceDB(&session);
  if (!source.ok()) return std::nullopt;
  std::optional<admin::AdminIdentity> row = getAdminFromDB(source->get(), *claim);
  (void)(*source)->Close();
  if (!row.has_value()) return std::nullopt;
  std::shared_ptr<const Config> cfg = GetConfig();
  // When the configuration names an admin username, the claim must carry that same name. With no
  // configuration or a blank name, this check is skipped.
  if (cfg != nullptr && !cfg->Admin.Username.empty() && cfg->Admin.Username != claim->Username) {
    return std::nullopt;
  }
  return row;
}

// An administrator of the live database is tried first, then one of the source. On failure, /api/
// paths get a 401 JSON error and every other path a redirect to the login page.
bool requireDatabaseMigrate(const Request& req, Response& res) {
  if (admin::GetCurrentAdmin(req).has_value()) return true;
  if (authorizeDatabaseMigrateFromSource(req).has_value()) return true;
  if (StartsWith(req.path, "/api/")) {
    Fail(res, 401, "unauthorized");
  } else {
    Redirect(res, 302, "/admin/login");
  }
  return false;
}

Json buildMigrateStepPayload(const Request& req, std::string_view step,
                             const DBMigrateSession& session) {
  const std::string lang = render::ResolveLanguage(&req);
  const std::vector<MigrateStepDef>& steps = migrateSteps();
  const int ran = MigrateStepIndex(step);
  // The step after the one just run. It is "" when `step` is the last one or unknown.
  const std::string next =
      ran >= 0 && static_cast<size_t>(ran) + 1 < steps.size() ? steps[ran + 1].ID : "";
  const bool done = step == "finalize" || session.HasCompleted("finalize");
  const std::string shown = done ? "finalize" : next;
  // An unknown `step` that is not done makes `shown` "", whose index -1 is clamped to 0. Example:
  // "accounts" (index 2) shows "directories" at index 3, so step_index is 4 and step_percent is
  // 300 / 8 = 37. After "finalize", shown stays "finalize" with percent 100.
  const int at = std::max(0, MigrateStepIndex(shown));
  Json j = Json::object();
  j["step"] = shown;
  j["next_step"] = next;
  j["done"] = done;
  j["message"] = session.LastMessage;
  j["total_rows"] = session.TotalRows;
  j["completed"] = StringListJSON(session.Completed);
  j["step_index"] = at + 1;
  j["step_total"] = static_cast<int>(steps.size());
  j["step_percent"] = done ? 100 : internal::StepPercent(static_cast<size_t>(at), false);
  j["step_label"] = internal::StepLabel(lang, shown);
  Json rows = Json::array();
  for (size_t i = 0; i < steps.size(); ++i) {
    Json r = Json::object();
    r["id"] = steps[i].ID;
    r["index"] = static_cast<int>(i) + 1;
    r["label"] = internal::StepLabel(lang, steps[i].ID);
    r["tables"] = internal::StepTables(i);
    r["active"] = steps[i].ID == shown && !done;
    // The finalize row counts as done as soon as `done` holds, even before the session records it.
    r["done"] = session.HasCompleted(steps[i].ID) || (done && steps[i].ID == "finalize");
    rows.push_back(std::move(r));
  }
  j["steps"] = std::move(rows);
  return j;
}

Json migrationPreflight() {
  std::shared_ptr<const Config> cfg = GetConfig();
  DualDBHealth health = ProbeDualDBHealth(cfg.get());
  const bool reindex = engine::IsReindexJobRunning();
  Json j = Json::object();
  j["mode"] = "step_wizard";
  j["health"] = ToJSON(health);
  // A running reindex job blocks a sync even when both databases are healthy.
  j["can_sync"] = health.CanSync && !reindex;
  j["can_switch_sqlite"] = health.SQLite.OK && health.SQLite.Ready;
  j["can_switch_mysql"] = health.MySQL.OK && health.MySQL.Ready;
  j["reindex_running"] = reindex;
  j["sync_block_reason"] = health.SyncBlockReason;
  j["active"] = health.Active;
  j["steps"] = StepTableJSON();
  if (cfg != nullptr) {
    j["prefix"] = cfg->Database.Prefix;
    j["sqlite_path"] = cfg->Database.SQLitePath();
    if (health.SQLite.OK) {
      // Counts are read only from a healthy SQLite file. A counting error just leaves
      // category_stats out.
      Result<TableCounts> stats = CategoryStats(cfg->Database.SQLitePath(), cfg->Database.Prefix);
      if (stats.ok()) j["category_stats"] = CountsJSON(*stats);
    }
  }
  // A missing or unreadable session file leaves "session" out instead of failing the preflight.
  Result<std::optional<DBMigrateSession>> s = LoadDBMigrateSession();
  if (s.ok() && s->has_value()) {
    Json sj = Json::object();
    sj["completed"] = StringListJSON((*s)->Completed);
    sj["total_rows"] = (*s)->TotalRows;
    sj["last_step"] = (*s)->LastStep;
    sj["config_updated"] = (*s)->ConfigUpdated;
    j["session"] = std::move(sj);
  }
  return j;
}

void HandleAdminDatabaseMigrateAPI(const Request& req, Response& res) {
  if (!requireDatabaseMigrate(req, res)) return;
  if (req.method == "GET") return OK(res, migrationPreflight(), "ok");
  if (req.method != "POST") return Fail(res, 405, "GET/POST only");
  std::string action(TrimSpace(MigrateFormValue(req, "action")));
  if (action.empty()) action = "run";
  const std::string active(TrimSpace(MigrateFormValue(req, "active")));
  if (action == "run") {
    const std::string step(TrimSpace(MigrateFormValue(req, "step")));
    // Rejects unknown steps (index -1) and also "connect" (index 0), so this API cannot run the
    // connect step.
    if (MigrateStepIndex(step) <= 0) return Fail(res, 400, "invalid step");
    MigrateStepOutcome out = RunMigrateStep(step);
    if (!out.status.ok()) {
      admin::writeAdminLog(req, "db-migrate:error:" + step);
      // Prefers the error the step recorded in the session over the bare status message.
      const bool recorded = out.session.has_value() && !out.session->LastError.empty();
      return Fail(res, 400, recorded ? out.session->LastError : out.status.message());
    }
    admin::writeAdminLog(req, "db-migrate:step:" + step);
    return OK(res, buildMigrateStepPayload(req, step, *out.session), "ok");
  }
  // Any non-empty "active" selects the switch, unless the action is "run" or an unknown one
  // without it. The action "switch" with an empty "active" hands "" to SwitchActiveDatabase.
  if (action == "switch" || !active.empty()) {
    if (Status s = SwitchActiveDatabase(active); !s.ok()) return Fail(res, 400, s.message());
    admin::writeAdminLog(req, "db-migrate:switch:" + active);
    return OK(res, migrationPreflight(), "switched");
  }
  Fail(res, 400, "unknown action");
}

void HandleAdminDatabaseMigrateProgressAPI(const Request& req, Response& res) {
  if (!requireDatabaseMigrate(req, res)) return;
  if (req.method != "GET") return Fail(res, 405, "GET only");
  Result<std::optional<DBMigrateSession>> s = LoadDBMigrateSession();
  // A read or parse failure is a 500, while a missing file is reported as "idle" below.
  if (!s.ok()) return Fail(res, 500, s.status().message());
  DualDBHealth health = ProbeDualDBHealth(GetConfig().get());
  Json j = Json::object();
  if (!s->has_value()) {
    j["status"] = "idle";
    j["health"] = ToJSON(health);
    return OK(res, std::move(j), "idle");
  }
  const DBMigrateSession& session = **s;
  const std::string status =
      !session.Completed.empty() && session.Completed.back() == "finalize" ? "done" : "running";
  j["status"] = status;
  j["health"] = ToJSON(health);
  j["completed"] = StringListJSON(session.Completed);
  j["last_step"] = session.LastStep;
  j["message"] = session.LastMessage;
  j["total_rows"] = session.TotalRows;
  j["requires_restart"] = false;
  j["config_updated"] = session.ConfigUpdated;
  OK(res, std::move(j), status);
}

}  // namespace tq::setup
