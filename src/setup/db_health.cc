/*
 * Probes the SQLite and MySQL endpoints of a configuration, judges login readiness by counting
 * admin rows, and changes the active engine or the MySQL settings in the saved configuration.
 * ProbeDualDBHealth normalises a copy of the database section and runs ProbeSQLite and ProbeMySQL.
 * Each of these opens its own handle, fills readiness through fillEndpointReady and
 * CheckDBLoginReady, and closes the handle. SwitchActiveDatabase holds MigrationLock throughout,
 * probes the would-be configuration, opens a fresh handle, saves the configuration and publishes
 * the handle last. Both writers edit a clone of the published configuration.
 */
#include "setup/db_health.h"

#include <sys/stat.h>

#include <cerrno>
#include <mutex>

#include "core/fsutil.h"
#include "core/log.h"
#include "core/schema.h"
#include "core/strutil.h"
#include "setup/db_migrate.h"
#include "setup/migrate_session.h"

namespace tq::setup {
namespace {

constexpr const char* kConfigNotLoaded = "config not loaded";
constexpr const char* kMySQLMissingDB = "ok (database missing; the migration creates it)";
constexpr const char* kMySQLMissingDBReady = "database missing — migrate data before switching";

// stat runs before any open, so a missing path or a directory is reported without trying to open
// it. The probe asks for a pool of one connection.
void ProbeSQLite(const DatabaseConfig& db, EndpointHealth* ep) {
  const std::string path = db.SQLitePath();
  ep->Detail = path;
  struct stat st{};
  if (stat(path.c_str(), &st) != 0) {
    ep->Message = "sqlite file missing: " + ErrnoText(errno);
    ep->ReadyMessage = "sqlite file missing";
    return;
  }
  if (S_ISDIR(st.st_mode)) {
    ep->Message = ep->ReadyMessage = "sqlite path is a directory";
    return;
  }
  Result<std::shared_ptr<Database>> h = initSQLite3FromPath(db.Prefix, path, 1, 1);
  if (!h.ok()) {
    ep->Message = ep->ReadyMessage = h.status().message();
    return;
  }
  // OK must be set before fillEndpointReady, which does nothing while OK is false.
  ep->OK = true;
  ep->Message = "ok";
  fillEndpointReady(h->get(), ep);
  (void)(*h)->Close();
}

// Detail is built even when MySQL is not configured, from trimmed fields, e.g. "app@db:3306/shop".
void ProbeMySQL(const DatabaseConfig& db, EndpointHealth* ep) {
  const MySQLDBConfig& m = db.MySQL;
  ep->Detail = TrimSpaceCopy(m.User) + "@" + TrimSpaceCopy(m.Host) + ":" + TrimSpaceCopy(m.Port) +
               "/" + TrimSpaceCopy(m.Database);
  if (!db.MySQLConfigured()) {
    ep->Message = ep->ReadyMessage = "mysql not configured (user/database empty)";
    return;
  }
  Result<std::shared_ptr<Database>> h = OpenExistingMySQLEndpoint(MySQLEndpointOf(db));
  if (!h.ok()) {
    // OK is true but Ready stays false. Message takes the same "; not switch-ready: " form that
    // fillEndpointReady gives.
    if (IsUnknownMySQLDatabaseError(h.status())) {
      // The server answered and knows no such database: a migration target
      // that "prepare" creates.
      ep->OK = true;
      ep->Message = kMySQLMissingDB;
      ep->ReadyMessage = kMySQLMissingDBReady;
      ep->Message += "; not switch-ready: ";
      ep->Message += kMySQLMissingDBReady;
      return;
    }
    ep->Message = ep->ReadyMessage = h.status().message();
    return;
  }
  ep->OK = true;
  ep->Message = "ok";
  fillEndpointReady(h->get(), ep);
  (void)(*h)->Close();
}

// Only "sqlite" is rewritten; any other unknown word is left for the caller's check.
std::string NormalizeSwitchTarget(std::string_view target) {
  std::string t = AsciiLower(TrimSpace(target));
  if (t == "sqlite") t = "sqlite3";
  return t;
}

// Opens the active database `next` names, as InitDB would, without
// publishing it.
Result<std::shared_ptr<Database>> OpenActive(const DatabaseConfig& next) {
  // Any type other than "mysql" opens SQLite, with the configured pool sizes rather than the
  // probe's single connection.
  if (next.ActiveDatabaseType() == "mysql") return OpenMySQL(next);
  return initSQLite3FromPath(next.Prefix, next.SQLitePath(), next.SQLite3.MaxOpenConns,
                             next.SQLite3.MaxIdleConns);
}

}  // namespace

// ready_message and admin_count appear only when non-empty or non-zero; the other keys are always
// written.
Json ToJSON(const EndpointHealth& e) {
  Json j = Json::object();
  j["ok"] = e.OK;
  j["ready"] = e.Ready;
  if (!e.ReadyMessage.empty()) j["ready_message"] = e.ReadyMessage;
  if (e.AdminCount != 0) j["admin_count"] = e.AdminCount;
  j["label"] = e.Label;
  j["detail"] = e.Detail;
  j["message"] = e.Message;
  return j;
}

Json ToJSON(const DualDBHealth& h) {
  Json j = Json::object();
  j["active"] = h.Active;
  j["sqlite3"] = ToJSON(h.SQLite);
  j["mysql"] = ToJSON(h.MySQL);
  j["can_sync"] = h.CanSync;
  if (!h.SyncBlockReason.empty()) j["sync_block_reason"] = h.SyncBlockReason;
  j["mysql_configured"] = h.MySQLConfigured;
  return j;
}

// A query error is matched in lower case. "no such table" or "doesn't exist" means the table is
// missing; any other error is reported as unreadable.
LoginReadiness CheckDBLoginReady(Database* db) {
  if (db == nullptr) return {false, 0, "database is nil"};
  Result<DBValue> v = db->GetOnePrepared("SELECT COUNT(1) FROM " + db->Prefix() + "admins");
  if (!v.ok()) {
    const std::string lower = AsciiLower(v.status().message());
    if (Contains(lower, "no such table") || Contains(lower, "doesn't exist")) {
      return {false, 0, "admins table missing — migrate data before switching"};
    }
    return {false, 0, "admins unreadable: " + v.status().message()};
  }
  const int64_t n = ToInt64(*v);
  // A count of 0, or a negative conversion result, counts as not ready.
  if (n <= 0) return {false, 0, "no admin accounts — migrate data before switching"};
  return {true, n, std::to_string(n) + " admin(s)"};
}

void fillEndpointReady(Database* db, EndpointHealth* ep) {
  if (db == nullptr || ep == nullptr || !ep->OK) return;
  LoginReadiness r = CheckDBLoginReady(db);
  ep->Ready = r.ready;
  ep->AdminCount = r.count;
  ep->ReadyMessage = r.message;
  if (!r.ready) ep->Message += "; not switch-ready: " + r.message;
}

MySQLEndpoint MySQLEndpointOf(const DatabaseConfig& db, int64_t max_open, int64_t max_idle) {
  MySQLEndpoint ep;
  ep.prefix = db.Prefix;
  ep.host = db.MySQL.Host;
  ep.port = db.MySQL.Port;
  ep.user = db.MySQL.User;
  ep.password = db.MySQL.Password;
  ep.database = db.MySQL.Database;
  ep.charset = db.MySQL.Charset;
  ep.collation = db.MySQL.Collation;
  // Only positive arguments override. For example, max_open 4 with settings of 10 gives 4, and 0
  // keeps 10.
  ep.max_open_conns = max_open > 0 ? max_open : db.MySQL.MaxOpenConns;
  ep.max_idle_conns = max_idle > 0 ? max_idle : db.MySQL.MaxIdleConns;
  return ep;
}

DualDBHealth ProbeDualDBHealth(const Config* cfg) {
  DualDBHealth h;
  if (cfg == nullptr) {
    h.SyncBlockReason = h.SQLite.Message = h.MySQL.Message = kConfigNotLoaded;
    return h;
  }
  DatabaseConfig db = cfg->Database;
  NormalizeDatabaseConfig(&db);
  h.Active = db.ActiveDatabaseType();
  h.MySQLConfigured = db.MySQLConfigured();
  // Both probes always run, so each endpoint is reported even when the other fails. When both
  // fail, the reason names SQLite.
  ProbeSQLite(db, &h.SQLite);
  ProbeMySQL(db, &h.MySQL);
  if (!h.SQLite.OK) {
    h.SyncBlockReason = "sqlite3 检测失败：" + h.SQLite.Message;
  } else if (h.MySQL.OK) {
    h.CanSync = true;
  } else {
    h.SyncBlockReason = "mysql 检测失败：" + h.MySQL.Message;
  }
  return h;
}

Status SwitchActiveDatabase(std::string_view target_in) {
  // The lock also covers the session reads and the clearing below, which is why the Unlocked
  // session calls are used.
  std::lock_guard<std::mutex> migration(MigrationLock());
  std::shared_ptr<const Config> published = GetConfig();
  if (published == nullptr) return Error(kConfigNotLoaded);
  Config next = CloneConfig(*published);
  NormalizeDatabaseConfig(&next.Database);
  const std::string current = next.Database.ActiveDatabaseType();
  const std::string target = NormalizeSwitchTarget(target_in);
  if (target != "mysql" && target != "sqlite3") {
    return InvalidArgument("unsupported active type: " + target);
  }
  if (target == "mysql" && !next.Database.MySQLConfigured()) {
    return InvalidArgument("mysql endpoint not configured");
  }
  // Returning before the session is read means a switch to the active engine never ends a
  // migration.
  if (target == current) return Status::OK();

  // A finished migration into a SQLite file makes that file the one to use.
  Result<std::optional<DBMigrateSession>> session = loadDBMigrateSessionUnlocked();
  bool ends_migration = false;
  if (session.ok() && session->has_value()) {
    const DBMigrateSession& s = **session;
    const bool into_sqlite = NormalizeMigrateDirection(s.Direction) == kDirMySQLToSQLite;
    // Any direction other than MySQL to SQLite counts as a migration into MySQL. A blank
    // SqlitePath keeps the configured file.
    if (s.HasCompleted("finalize") && (into_sqlite ? "sqlite3" : "mysql") == target) {
      ends_migration = true;
      if (into_sqlite && !TrimSpace(s.SqlitePath).empty()) {
        next.Database.SQLite3.Database = TrimSpaceCopy(s.SqlitePath);
      }
    }
  }
  next.Database.Type = target;

  // The probe runs on next, so it sees the new type and any path taken from the migration session.
  DualDBHealth health = ProbeDualDBHealth(&next);
  const EndpointHealth& ep = target == "mysql" ? health.MySQL : health.SQLite;
  if (!ep.OK) return Error(target + " probe failed: " + ep.Message);
  if (!ep.Ready) return Error(target + " data incomplete — cannot switch: " + ep.ReadyMessage);

  // Readiness is checked again on the handle that will be published, because the probe's handles
  // are already closed. Every failure from here closes the new handle, leaving the published
  // handle and configuration unchanged.
  Result<std::shared_ptr<Database>> opened = OpenActive(next.Database);
  if (!opened.ok()) return opened.status();
  std::shared_ptr<Database> db = *opened;
  LoginReadiness ready = CheckDBLoginReady(db.get());
  if (!ready.ready) {
    (void)db->Close();
    return Error(target + " data incomplete — cannot switch: " + ready.message);
  }
  EnsureSchema(db.get());
  // Saving comes before publishing: if the save fails, the old handle stays active and the new one
  // is closed.
  if (Status s = SaveConfig(&next); !s.ok()) {
    (void)db->Close();
    return s;
  }
#ifdef TQ_TEST_HOOKS
  TestMigratePoint("switch", 0);
#endif
  // The replaced handle closes when its last user lets go of it.
  (void)PublishDB(std::move(db));
  Logf("[db] active database switched: {} -> {}", current, target);
  // The session is cleared only after the new handle is published.
  if (ends_migration) clearDBMigrateSessionUnlocked();
  return Status::OK();
}

Status ApplyMySQLEndpointToConfig(std::string_view db_type, std::string_view host,
                                  std::string_view port, std::string_view user,
                                  std::string_view password, std::string_view database,
                                  std::string_view charset, std::string_view collation,
                                  int64_t max_open, int64_t max_idle) {
  std::shared_ptr<const Config> published = GetConfig();
  if (published == nullptr) return Error(kConfigNotLoaded);
  Config next = CloneConfig(*published);
  NormalizeDatabaseConfig(&next.Database);
  MySQLDBConfig& m = next.Database.MySQL;
  // A value that trims to empty keeps the old setting, so "" or "  " never clears a field.
  auto set = [](std::string* field, std::string_view v) {
    std::string t = TrimSpaceCopy(v);
    if (!t.empty()) *field = std::move(t);
  };
  set(&m.Host, host);
  set(&m.Port, port);
  set(&m.User, user);
  set(&m.Database, database);
  set(&m.Charset, charset);
  set(&m.Collation, collation);
  // The password is taken verbatim, so an empty argument clears it.
  m.Password = std::string(password);
  if (max_open > 0) m.MaxOpenConns = max_open;
  if (max_idle > 0) m.MaxIdleConns = max_idle;
  set(&next.Database.Type, db_type);
  return SaveConfig(&next);
}

}  // namespace tq::setup
