// The migration wizard page and its form actions.
#include "setup/migrate_wizard.h"

#include "admin/audit_log.h"
#include "admin/console.h"
#include "core/strutil.h"
#include "engine/reindex.h"
#include "render/i18n.h"
#include "render/templates.h"
#include "setup/db_health.h"
#include "setup/db_migrate.h"
#include "setup/internal/migrate_view.h"

namespace tq::setup {
namespace {

using tpl::Value;
using tpl::ValueList;
using tpl::ValueMap;

// Both the normal page and the error page render this one template.
constexpr const char* kTemplate = "admin_migration.html";

// Trims the step and falls back to "connect" whenever MigrateStepIndex returns a negative index,
// so " bogus " shows as "connect". Later code casts that index to size_t, so every step it sees
// must have passed through here.
std::string ShownStep(std::string_view step) {
  std::string s(TrimSpace(step));
  return MigrateStepIndex(s) >= 0 ? s : "connect";
}

// The console record shared by the page and the error page, under the page key "admin.db_migrate"
// and the navigation id "database-migrate".
render::TemplateData PageRecord(const Request& req) {
  return admin::ConsolePageData(req, "admin.db_migrate", "database-migrate");
}

// The match is exact and case-sensitive, so "TRUE", "yes" or "0" all count as unticked.
bool Ticked(std::string_view v) { return v == "1" || v == "true" || v == "on"; }

// Surrounding whitespace is trimmed; the password is read with MigrateFormValue directly so that
// its spaces are kept.
std::string Field(const Request& req, const char* key) {
  return std::string(TrimSpace(MigrateFormValue(req, key)));
}

// Status 303 makes the browser follow with a GET, so reloading the result shows the page instead
// of posting the form again; `query` comes without its "?".
void RedirectToStep(Response& res, std::string_view query) {
  Redirect(res, 303, std::string(kMigratePagePath) + "?" + std::string(query));
}

// Both checkboxes must be ticked before anything is stored, and either refusal keeps the wizard on
// the connect step with a translated message.
void ConnectAction(const Request& req, Response& res) {
  const std::string lang = render::ResolveLanguage(&req);
  const std::string dir = NormalizeMigrateDirection(MigrateFormValue(req, "direction"));
  if (!Ticked(Field(req, "confirm"))) {
    return renderMigrationError(
        req, res, "connect", render::GetI18n().TLang(lang, "admin.db_migrate_confirm_required"));
  }
  if (!Ticked(Field(req, "overwrite_ack"))) {
    return renderMigrationError(
        req, res, "connect",
        render::GetI18n().TLang(lang, "admin.db_migrate_overwrite_ack_required"));
  }
  SQLiteToMySQLParams p;
  p.Host = Field(req, "host");
  p.Port = Field(req, "port");
  p.User = Field(req, "user");
  p.Password = MigrateFormValue(req, "password");
  p.Database = Field(req, "database");
  p.Prefix = Field(req, "prefix");
  p.Charset = Field(req, "charset");
  p.Collation = Field(req, "collation");
  std::string sqlite_path = Field(req, "sqlite_path");
  // Without a typed prefix, the configured one is used in either direction. For MySQL-to-SQLite,
  // each blank connection field takes the stored MySQL value, so the connection need not be typed
  // again. Blankness is judged after trimming, so a password of only spaces is replaced too.
  if (std::shared_ptr<const Config> cfg = GetConfig(); cfg != nullptr) {
    DatabaseConfig db = cfg->Database;
    NormalizeDatabaseConfig(&db);
    if (p.Prefix.empty()) p.Prefix = db.Prefix;
    if (dir == kDirMySQLToSQLite) {
      auto fill = [](std::string* v, const std::string& stored) {
        if (TrimSpace(*v).empty()) *v = stored;
      };
      fill(&p.Host, db.MySQL.Host);
      fill(&p.Port, db.MySQL.Port);
      fill(&p.User, db.MySQL.User);
      fill(&p.Password, db.MySQL.Password);
      fill(&p.Database, db.MySQL.Database);
    }
  }
  Result<DBMigrateSession> s = SaveMigrateConnect(sqlite_path, dir, p);
  // A failed save shows its message on the connect step and writes no audit entry.
  if (!s.ok()) return renderMigrationError(req, res, "connect", s.status().message());
  admin::writeAdminLog(req, "db-migrate:connect:" + dir);
  // Goes on to the second defined step with run=1, which renderAdminMigration turns into auto_run.
  RedirectToStep(res, "step=" + QueryEscape(migrateSteps()[1].ID) + "&run=1");
}

// A step that normalizes to "connect" cannot be run and only redirects back. Success on "finalize"
// ends with done=1; any other step redirects to the step after it in migrateSteps() order.
void RunAction(const Request& req, Response& res) {
  const std::string step = ShownStep(Field(req, "step"));
  if (step == "connect") return RedirectToStep(res, "step=connect");
  MigrateStepOutcome out = RunMigrateStep(step);
  if (!out.status.ok()) {
    // The session's recorded LastError is shown in preference to the status message, but only when
    // a session was returned and that error is non-empty.
    const bool recorded = out.session.has_value() && !out.session->LastError.empty();
    admin::writeAdminLog(req, "db-migrate:error:" + step);
    return renderMigrationError(req, res, step,
                                recorded ? out.session->LastError : out.status.message());
  }
  admin::writeAdminLog(req, "db-migrate:step:" + step);
  if (step == "finalize") return RedirectToStep(res, "step=finalize&done=1");
  const int at = MigrateStepIndex(step);
  RedirectToStep(res, "step=" + QueryEscape(migrateSteps()[static_cast<size_t>(at) + 1].ID));
}

}  // namespace

// POST goes straight to the form actions. Either auto=1 or run=1 requests auto_run, and
// url_direction must be set before fillMigrationWizardExtra because that function reads it when no
// session exists.
void renderAdminMigration(const Request& req, Response& res) {
  if (req.method == "POST") return handleAdminMigrationPOST(req, res);
  render::TemplateData d = PageRecord(req);
  const std::string step = ShownStep(QueryFirst(req, "step"));
  const bool auto_run = QueryFirst(req, "auto") == "1" || QueryFirst(req, "run") == "1";
  d.Extra["url_direction"] = NormalizeMigrateDirection(QueryFirst(req, "direction"));
  fillMigrationWizardExtra(&d, step, auto_run, "");
  render::RenderTemplateR(res, req, kTemplate, std::move(d));
}

void handleAdminMigrationPOST(const Request& req, Response& res) {
  // On refusal the gate has already written the response.
  if (!requireDatabaseMigrate(req, res)) return;
  const std::string action = Field(req, "action");
  if (action == "run") return RunAction(req, res);
  if (action == "switch") {
    const std::string active = Field(req, "active");
    if (Status s = SwitchActiveDatabase(active); !s.ok()) {
      return renderMigrationError(req, res, "connect", s.message());
    }
    admin::writeAdminLog(req, "db-migrate:switch:" + active);
    return RedirectToStep(res, "step=connect&switched=1");
  }
  if (action == "reset") {
    ClearDBMigrateSession();
    admin::writeAdminLog(req, "db-migrate:reset");
    return RedirectToStep(res, "step=connect");
  }
  if (action == "connect") return ConnectAction(req, res);
  // An empty or unknown action just returns to the connect step.
  RedirectToStep(res, "step=connect");
}

void renderMigrationError(const Request& req, Response& res, std::string_view step,
                          std::string_view message) {
  render::TemplateData d = PageRecord(req);
  // The form's direction is used, except that when it normalizes to SQLite-to-MySQL and the query
  // string names a direction, the query's value wins. An error page never auto-runs.
  std::string dir = NormalizeMigrateDirection(MigrateFormValue(req, "direction"));
  const std::string query_dir = QueryFirst(req, "direction");
  if (dir == kDirSQLiteToMySQL && !query_dir.empty()) dir = NormalizeMigrateDirection(query_dir);
  d.Extra["url_direction"] = dir;
  fillMigrationWizardExtra(&d, step, false, message);
  render::RenderTemplateR(res, req, kTemplate, std::move(d));
}

// The order matters: base keys, then the health probe, then defaults from the configuration, then
// session overrides, then category counts, step rows and run flags, each stage reading what the
// ones before it set.
void fillMigrationWizardExtra(render::TemplateData* d, std::string_view step_in, bool auto_run,
                              std::string_view error) {
  ValueMap& x = d->Extra;
  const std::string step = ShownStep(step_in);
  x["step"] = step;
  x["auto"] = auto_run;
  x["error"] = std::string(error);
  // Reset on every fill; only a session that has completed "finalize", shown on "finalize", sets
  // it true below.
  x["done"] = false;

  std::shared_ptr<const Config> cfg = GetConfig();
  const DualDBHealth h = ProbeDualDBHealth(cfg.get());
  const bool reindex = engine::IsReindexJobRunning();
  x["health"] = internal::JSONToValue(ToJSON(h));
  x["health_active"] = h.Active;
  x["health_sqlite_ok"] = h.SQLite.OK;
  x["health_sqlite_ready"] = h.SQLite.Ready;
  x["health_sqlite_ready_msg"] = h.SQLite.ReadyMessage;
  x["health_sqlite_msg"] = h.SQLite.Message;
  x["health_sqlite_detail"] = h.SQLite.Detail;
  x["health_mysql_ok"] = h.MySQL.OK;
  x["health_mysql_ready"] = h.MySQL.Ready;
  x["health_mysql_ready_msg"] = h.MySQL.ReadyMessage;
  x["health_mysql_msg"] = h.MySQL.Message;
  x["health_mysql_detail"] = h.MySQL.Detail;
  // Switching to an endpoint needs it to be both reachable (OK) and Ready.
  x["can_switch_sqlite"] = h.SQLite.OK && h.SQLite.Ready;
  x["can_switch_mysql"] = h.MySQL.OK && h.MySQL.Ready;
  x["reindex_running"] = reindex;
  x["can_sync"] = h.CanSync;
  x["sync_block_reason"] = h.SyncBlockReason;
  x["mysql_configured"] = h.MySQLConfigured;

  DatabaseConfig db = cfg != nullptr ? cfg->Database : DatabaseConfig{};
  if (cfg != nullptr) NormalizeDatabaseConfig(&db);
  std::string sqlite_path = cfg != nullptr ? db.SQLitePath() : kDefaultMigrateSQLitePath;
  std::string host = cfg != nullptr ? db.MySQL.Host : "127.0.0.1";
  std::string port = cfg != nullptr ? db.MySQL.Port : "3306";
  std::string user = cfg != nullptr ? db.MySQL.User : "";
  std::string database = cfg != nullptr ? db.MySQL.Database : "";
  std::string prefix = cfg != nullptr ? db.Prefix : "tq_";
  x["db_type"] = cfg != nullptr ? db.ActiveDatabaseType() : "sqlite3";

  Result<std::optional<DBMigrateSession>> loaded = LoadDBMigrateSession();
  // A failed load and a missing session both leave `s` null and are shown as no session.
  const DBMigrateSession* s = loaded.ok() && loaded->has_value() ? &**loaded : nullptr;
  // Starts from the configured MySQL settings so that the password, charset and collation there
  // remain unless a session replaces them.
  MySQLDBConfig mysql = db.MySQL;
  std::string dir;
  if (s != nullptr) {
    x["has_session"] = true;
    dir = NormalizeMigrateDirection(s->Direction);
    x["session_total_rows"] = s->TotalRows;
    x["session_last_message"] = s->LastMessage;
    x["session_config_updated"] = s->ConfigUpdated;
    if (!TrimSpace(s->SqlitePath).empty()) sqlite_path = s->SqlitePath;
    // A session host replaces host, port, user and database together, even when those are empty;
    // the prefix is replaced only when non-empty.
    if (!s->Params.Host.empty()) {
      host = s->Params.Host;
      port = s->Params.Port;
      user = s->Params.User;
      database = s->Params.Database;
      if (!s->Params.Prefix.empty()) prefix = s->Params.Prefix;
    }
    x["done"] = step == "finalize" && s->HasCompleted("finalize");
  } else {
    x["has_session"] = false;
    // No session: the direction comes from the url_direction the caller stored; a missing key
    // normalizes "".
    const Value* url = d->Extra.count("url_direction") ? &d->Extra["url_direction"] : nullptr;
    dir = NormalizeMigrateDirection(url != nullptr ? url->ToText() : "");
  }
  x["sqlite_path"] = sqlite_path;
  x["params_host"] = host;
  x["params_port"] = port;
  x["params_user"] = user;
  x["params_database"] = database;
  x["params_prefix"] = prefix;
  x["migrate_direction"] = dir;
  x["dir_sqlite_to_mysql"] = dir == kDirSQLiteToMySQL;
  x["dir_mysql_to_sqlite"] = dir == kDirMySQLToSQLite;
  // The endpoint read from is MySQL for MySQL-to-SQLite, otherwise SQLite; starting also waits for
  // any running reindex job.
  const EndpointHealth& source = dir == kDirMySQLToSQLite ? h.MySQL : h.SQLite;
  x["can_start"] = source.OK && source.Ready && !reindex;

  // Password, charset and collation come only from a session, never from the form fields shown.
  if (!host.empty()) {
    mysql.Host = host;
    mysql.Port = port;
    mysql.User = user;
    mysql.Database = database;
    if (s != nullptr) {
      mysql.Password = s->Params.Password;
      mysql.Charset = s->Params.Charset;
      mysql.Collation = s->Params.Collation;
    }
  }
  Result<TableCounts> stats = CategoryStatsForDirection(dir, sqlite_path, prefix, mysql);
  ValueMap stat_map;
  // When the counts cannot be read, the map stays empty and every step row shows 0.
  if (stats.ok()) {
    for (const auto& [k, v] : *stats) stat_map[k] = v;
  }
  x["category_stats"] = stat_map;

  const std::string lang = d->Lang;
  const std::vector<MigrateStepDef>& steps = migrateSteps();
  const size_t at = static_cast<size_t>(MigrateStepIndex(step));
  ValueList rows;
  for (size_t i = 0; i < steps.size(); ++i) {
    ValueMap r;
    r["id"] = steps[i].ID;
    // One-based, as the page numbers its steps.
    r["index"] = static_cast<int64_t>(i + 1);
    r["label"] = internal::StepLabel(lang, steps[i].ID);
    r["tables"] = internal::StepTables(i);
    r["active"] = i == at;
    r["done"] = s != nullptr && s->HasCompleted(steps[i].ID);
    auto c = stat_map.find(steps[i].ID);
    // Counts are keyed by step id, so a step with no matching entry shows 0.
    r["row_count"] = c != stat_map.end() ? c->second.AsInt() : int64_t{0};
    rows.emplace_back(std::move(r));
  }
  x["steps"] = std::move(rows);
  const bool step_done = s != nullptr && s->HasCompleted(step);
  x["step_index"] = static_cast<int64_t>(at + 1);
  x["step_total"] = static_cast<int64_t>(steps.size());
  x["step_percent"] = static_cast<int64_t>(internal::StepPercent(at, step_done));
  x["step_label"] = internal::StepLabel(lang, step);
  // Empty at the last step and, for prev_step, at the first.
  x["next_step"] = at + 1 < steps.size() ? steps[at + 1].ID : "";
  x["prev_step"] = at > 0 ? steps[at - 1].ID : "";

  // A run is needed only past "connect", with a session and an unfinished step: MySQL-to-SQLite
  // needs MySQL reachable, the other direction needs CanSync.
  bool need_run = false;
  if (step != "connect" && s != nullptr && !step_done) {
    need_run = dir == kDirMySQLToSQLite ? h.MySQL.OK : h.CanSync;
  }
  x["need_run"] = need_run;
  // For example, run=1 after connect with the second step unfinished and CanSync true gives
  // auto_run true; any error message turns it off, so a failed step does not retry by itself.
  const bool run = auto_run && need_run && error.empty();
  x["auto_run"] = run;
  x["ajax_run"] = run;
}

}  // namespace tq::setup
