// The steps of the data migration: connect, prepare, the data steps and
// finalize, with the checks that keep the active database out of reach.
#include "setup/db_migrate.h"

#include <sys/stat.h>

#include <cerrno>
#include <functional>
#include <mutex>

#include "core/fsutil.h"
#include "core/paths.h"
#include "core/schema.h"
#include "core/strutil.h"
#include "engine/reindex.h"
#include "setup/db_health.h"
#include "setup/internal/migrate_tables.h"

namespace tq::setup {
namespace {

// Shared refusal text for connect and the later steps. The header quotes it word for word as a
// failure, so changing it changes the documented messages.
constexpr const char* kReindexRunning = "reindex job is running; wait until it finishes";
constexpr const char* kTargetIsActive =
    "the migration target is the active database; choose another database";
// Pool sizes for every migration connection. The opened endpoints, the probe configuration and the
// endpoint written into "config.json" all use them, so they agree.
constexpr int64_t kMigrateMaxOpen = 10;
constexpr int64_t kMigrateMaxIdle = 5;

// The caller chooses the table prefix. OpenMigrateSourceDB passes the trimmed stored prefix as it
// is, even when empty, while the steps pass SessionPrefix, which never is.
MySQLEndpoint EndpointOf(const SQLiteToMySQLParams& p, std::string_view prefix) {
  MySQLEndpoint ep;
  ep.prefix = std::string(prefix);
  ep.host = p.Host;
  ep.port = p.Port;
  ep.user = p.User;
  ep.password = p.Password;
  ep.database = p.Database;
  ep.charset = p.Charset;
  ep.collation = p.Collation;
  ep.max_open_conns = kMigrateMaxOpen;
  ep.max_idle_conns = kMigrateMaxIdle;
  return ep;
}

// Trims the stored prefix and falls back to "tq_" when nothing is left, e.g. "  wiki_ " gives
// "wiki_" and "   " gives "tq_".
std::string SessionPrefix(const DBMigrateSession& s) {
  std::string p = TrimSpaceCopy(s.Params.Prefix);
  return p.empty() ? "tq_" : p;
}

// The session's own path wins. Else the configured path, and when no configuration is loaded,
// kDefaultMigrateSQLitePath.
std::string SessionSQLitePath(const DBMigrateSession& s, const Config* cfg) {
  std::string p = TrimSpaceCopy(s.SqlitePath);
  if (!p.empty()) return p;
  return cfg != nullptr ? cfg->Database.SQLitePath() : std::string(kDefaultMigrateSQLitePath);
}

// A copy of the published configuration that names the migration's
// endpoints, for probing; its table prefix stays the configuration's.
Config ProbeConfig(const Config& cfg, const std::string& sqlite_path,
                   const SQLiteToMySQLParams& p) {
  Config c = CloneConfig(cfg);
  // Normalizing runs before the endpoint fields are set, so it cannot replace the migration's
  // values written below.
  NormalizeDatabaseConfig(&c.Database);
  c.Database.SQLite3.Database = sqlite_path;
  MySQLDBConfig& m = c.Database.MySQL;
  m.Host = p.Host;
  m.Port = p.Port;
  m.User = p.User;
  m.Password = p.Password;
  m.Database = p.Database;
  m.Charset = p.Charset;
  m.Collation = p.Collation;
  m.MaxOpenConns = kMigrateMaxOpen;
  m.MaxIdleConns = kMigrateMaxIdle;
  return c;
}

// Only counts when the active type is sqlite3. When both files exist, device and inode are
// compared, so a hard link or another spelling of the same path still matches. When either is
// missing, e.g. a target not yet created, the absolute paths are compared instead.
bool IsActiveSQLiteFile(const Config* cfg, const std::string& path) {
  if (cfg == nullptr || cfg->Database.ActiveDatabaseType() != "sqlite3") return false;
  const std::string active = cfg->Database.SQLitePath();
  struct stat a{}, b{};
  if (stat(active.c_str(), &a) == 0 && stat(path.c_str(), &b) == 0) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
  }
  Result<std::string> x = AbsPath(active);
  Result<std::string> y = AbsPath(path);
  return x.ok() && y.ok() && *x == *y;
}

// Where a MySQL connection ends up: server host name, port, data folder and
// database, as the server itself reports them.
Result<std::string> MySQLIdentity(Database* db) {
  // The four values are joined with "|", e.g. "db1|3306|/var/lib/mysql/|site". Two handles match
  // only when all four agree, whatever host name or user each was opened with.
  Result<std::optional<DBRow>> row = db->GetRowPrepared(
      "SELECT @@hostname AS h, @@port AS p, @@datadir AS d, DATABASE() AS n");
  if (!row.ok()) return row.status();
  if (!row->has_value()) return Error("mysql identity: no row");
  const DBRow& r = **row;
  return ToString(r, "h") + "|" + ToString(r, "p") + "|" + ToString(r, "d") + "|" + ToString(r, "n");
}

// True when `target` is the database the published MySQL handle uses.
Result<bool> IsActiveMySQL(const Config* cfg, Database* target) {
  // No active MySQL type or no published MySQL handle means false, not an error. A failed identity
  // query is an error, wrapped with the side it came from.
  if (cfg == nullptr || cfg->Database.ActiveDatabaseType() != "mysql") return false;
  std::shared_ptr<Database> active = GetDB();
  if (active == nullptr || active->Engine() != DBEngine::kMySQL) return false;
  Result<std::string> a = MySQLIdentity(active.get());
  if (!a.ok()) return a.status().Wrap("active database");
  Result<std::string> b = MySQLIdentity(target);
  if (!b.ok()) return b.status().Wrap("target database");
  return *a == *b;
}

// True when writing `p` into "config.json" would change the endpoint of the
// active MySQL database.
bool RetargetsActiveMySQL(const Config* cfg, const SQLiteToMySQLParams& p) {
  if (cfg == nullptr) return false;
  DatabaseConfig d = cfg->Database;
  NormalizeDatabaseConfig(&d);
  if (d.ActiveDatabaseType() != "mysql") return false;
  // A blank given field counts as unchanged; a non-blank one must equal the stored one after
  // trimming both. E.g. stored Host "db1" with given " db1 " keeps the target, but given "db2"
  // retargets. The password is compared exactly, so a blank given password differs from a stored
  // non-blank one.
  auto same = [](const std::string& stored, const std::string& given) {
    std::string g = TrimSpaceCopy(given);
    return g.empty() || g == TrimSpaceCopy(stored);
  };
  const MySQLDBConfig& m = d.MySQL;
  return !(same(m.Host, p.Host) && same(m.Port, p.Port) && same(m.User, p.User) &&
           same(m.Database, p.Database) && same(m.Charset, p.Charset) &&
           same(m.Collation, p.Collation) && m.Password == p.Password);
}

// Callers first check RetargetsActiveMySQL, so this write never moves the endpoint of the active
// MySQL database.
Status WriteMySQLEndpoint(const SQLiteToMySQLParams& p) {
  return ApplyMySQLEndpointToConfig("", p.Host, p.Port, p.User, p.Password, p.Database, p.Charset,
                                    p.Collation, kMigrateMaxOpen, kMigrateMaxIdle);
}

// Test builds forward to TestMigratePoint, which can stall the process at this point. Other builds
// ignore both arguments.
void Point(std::string_view step, int64_t rows) {
#ifdef TQ_TEST_HOOKS
  TestMigratePoint(step, rows);
#else
  (void)step;
  (void)rows;
#endif
}

// The handles of one step: both sides, closed when the step returns.
struct StepHandles {
  std::shared_ptr<Database> sqlite;
  std::shared_ptr<Database> mysql;
  // Close errors are ignored. Every return of RunMigrateStep after the handles are filled closes
  // both, including failures recorded in LastError.
  ~StepHandles() {
    if (sqlite != nullptr) (void)sqlite->Close();
    if (mysql != nullptr) (void)mysql->Close();
  }
};

struct StepResult {
  // Only data steps report rows. prepare and finalize give 0, so TotalRows sums copied rows alone.
  int64_t rows = 0;
  std::string message;
};

// The schema is applied before truncation so the ten tables exist when they are emptied. The value
// of `created` is only checked for failure. The MySQL branch also creates the database when it is
// missing.
Result<StepResult> RunPrepare(Database* target, const DBMigrateSession& s, bool mysql_target) {
  const std::string prefix = SessionPrefix(s);
  if (mysql_target) {
    Result<bool> created = EnsureMySQLDatabaseExists(EndpointOf(s.Params, prefix));
    if (!created.ok()) return created.status().Wrap("ensure database");
    if (Status st = ApplyInstallSchema(target, "mysql"); !st.ok()) return st.Wrap("schema");
    EnsureSchema(target);
    if (Status st = truncateMySQLTables(target, prefix); !st.ok()) return st;
    Point("prepare", 0);
    return StepResult{0, "MySQL schema ready; tables truncated (full overwrite)"};
  }
  if (Status st = ApplyInstallSchema(target, "sqlite3"); !st.ok()) return st.Wrap("schema");
  EnsureSchema(target);
  if (Status st = truncateSQLiteTables(target, prefix); !st.ok()) return st;
  Point("prepare", 0);
  return StepResult{0, "SQLite schema ready; tables cleared (full overwrite)"};
}

Result<StepResult> RunDataStep(Database* source, Database* target, const DBMigrateSession& s,
                               const MigrateStepDef& def) {
  const std::string prefix = SessionPrefix(s);
  int64_t rows = 0;
  Status copied = [&]() -> Status {
    // One leased connection serves the whole step. The foreign-key switch holds per connection on
    // both engines, so the clears and inserts must run on the connection where it was turned off.
    Result<DBPool::Lease> lease = target->GetDB()->Acquire();
    if (!lease.ok()) return lease.status();
    DBPool::Lease& conn = *lease;
    const DBEngine engine = target->Engine();
    (void)internal::ExecOn(conn, internal::ForeignKeysOff(engine));
    // Every failure path goes through fail, which turns the checks back on before the lease
    // returns the connection to the pool. Failures of the switch itself are ignored.
    auto fail = [&](Status st) {
      (void)internal::ExecOn(conn, internal::ForeignKeysOn(engine));
      return st;
    };
    // Tables are cleared last to first so rows that reference earlier tables go first; the copy
    // then runs first to last.
    for (auto it = def.Tables.rbegin(); it != def.Tables.rend(); ++it) {
      Status st = internal::EmptyTableOn(conn, engine, prefix + *it);
      if (!st.ok()) return fail(Status(st.code(), "clear " + *it + ": " + st.message()));
    }
    for (const std::string& t : def.Tables) {
      // before holds the rows of the earlier tables, so progress is a running total for the step.
      // E.g. the first table copied 120 rows and the second has 40 so far: Point(def.ID, 160).
      const int64_t before = rows;
      Result<int64_t> n = internal::CopyTableOn(
          source->GetDB(), conn, engine, prefix + t, t,
          [&](int64_t so_far) { Point(def.ID, before + so_far); });
      if (!n.ok()) return fail(Status(n.status().code(), t + ": " + n.status().message()));
      rows += *n;
    }
    (void)internal::ExecOn(conn, internal::ForeignKeysOn(engine));
    return Status::OK();
  }();
  // A failed copy returns before the full-text rebuild. Rows copied so far stay, and the step is
  // not marked complete.
  if (!copied.ok()) return copied;
  // The SQLite full-text table follows the documents it indexes.
  if (def.ID == "documents" && target->Engine() == DBEngine::kSQLite) {
    Result<int64_t> fts = RebuildDocumentsFTS(target, prefix);
    if (!fts.ok()) return fts.status().Wrap("full-text index");
  }
  std::string names;
  // The names are joined with ", ", e.g. "copied 7 rows (a, b)".
  for (const std::string& t : def.Tables) names += (names.empty() ? "" : ", ") + t;
  return StepResult{rows, "copied " + std::to_string(rows) + " rows (" + names + ")"};
}

Result<StepResult> RunFinalize(Database* target, DBMigrateSession* s, bool mysql_target) {
  const std::string prefix = SessionPrefix(*s);
  if (mysql_target) {
    // Errors from resetting counters are ignored; the step goes on to the configuration.
    for (const std::string& t : migrateAutoIncrementTables()) {
      (void)resetMySQLAutoIncrement(target, prefix, t);
    }
  }
  Point("finalize", 0);
  // The write is skipped when it would move the active MySQL endpoint, and ConfigUpdated then
  // stays as it was.
  if (!RetargetsActiveMySQL(GetConfig().get(), s->Params)) {
    if (Status st = WriteMySQLEndpoint(s->Params); !st.ok()) return st.Wrap("save config");
    s->ConfigUpdated = true;
  }
  // TotalRows here already sums every earlier step, since finalize itself adds 0.
  const std::string total = std::to_string(s->TotalRows);
  return StepResult{0, mysql_target ? "mysql endpoint saved alongside sqlite3; total rows " + total +
                                          "; switch only when MySQL is login-ready"
                                    : "sqlite3 target updated; total rows " + total +
                                          "; switch only when SQLite is login-ready"};
}

}  // namespace

Result<std::shared_ptr<Database>> OpenMigrateSourceDB(const DBMigrateSession* s) {
  if (s == nullptr) return Error("no migration session");
  if (NormalizeMigrateDirection(s->Direction) == kDirMySQLToSQLite) {
    return OpenExistingMySQLEndpoint(EndpointOf(s->Params, TrimSpaceCopy(s->Params.Prefix)));
  }
  std::shared_ptr<const Config> cfg = GetConfig();
  // Refuses only when the session has no path and no configuration is loaded. Otherwise
  // SessionSQLitePath always gives a path.
  if (TrimSpace(s->SqlitePath).empty() && cfg == nullptr) return Error("sqlite source path missing");
  const std::string path = SessionSQLitePath(*s, cfg.get());
  struct stat st{};
  // The existence test comes before the open, so a missing file is refused rather than opened.
  if (stat(path.c_str(), &st) != 0) return NotFoundError("sqlite file missing: " + ErrnoText(errno));
  return initSQLite3FromPath(SessionPrefix(*s), path, 1, 1);
}

Result<DBMigrateSession> SaveMigrateConnect(std::string_view sqlite_path, std::string_view direction,
                                            SQLiteToMySQLParams params) {
  // Held for the whole connect, so no step can load or save the session between the probe and the
  // save below.
  std::lock_guard<std::mutex> migration(MigrationLock());
  std::shared_ptr<const Config> cfg = GetConfig();
  if (cfg == nullptr) return Error("config not loaded");
  if (engine::IsReindexJobRunning()) return Error(kReindexRunning);
  const std::string dir = NormalizeMigrateDirection(direction);
  const bool into_sqlite = dir == kDirMySQLToSQLite;
  Result<std::string> path = ResolveMigrateSQLitePath(sqlite_path, cfg.get());
  if (!path.ok()) return path.status();

  // Blank database or user is refused before any defaults are filled.
  if (TrimSpace(params.Database).empty()) return InvalidArgument("mysql database name required");
  if (TrimSpace(params.User).empty()) return InvalidArgument("mysql user required");
  // Trims the field and fills a blank one, e.g. Port "  " becomes "3306".
  auto fill = [](std::string* v, const char* def) {
    *v = TrimSpaceCopy(*v);
    if (v->empty()) *v = def;
  };
  fill(&params.Host, "127.0.0.1");
  fill(&params.Port, "3306");
  params.User = TrimSpaceCopy(params.User);
  params.Database = TrimSpaceCopy(params.Database);
  const std::string cfg_prefix = TrimSpaceCopy(cfg->Database.Prefix);
  // The prefix defaults to the configuration's trimmed prefix, else "tq_". It is checked only
  // after defaulting, so ValidTablePrefix never sees an empty prefix.
  fill(&params.Prefix, cfg_prefix.empty() ? "tq_" : cfg_prefix.c_str());
  fill(&params.Charset, "utf8mb4");
  fill(&params.Collation, "utf8mb4_unicode_ci");
  params.Overwrite = true;
  if (!ValidTablePrefix(params.Prefix)) {
    return InvalidArgument("invalid table prefix " + QuoteText(params.Prefix) +
                           ": only ASCII letters, digits and underscore are allowed");
  }

  // The probe uses the trimmed and defaulted parameters, the same ones stored in the session.
  Config probe_cfg = ProbeConfig(*cfg, *path, params);
  DualDBHealth health = ProbeDualDBHealth(&probe_cfg);
  if (into_sqlite) {
    if (!health.MySQL.OK) return Error("mysql source probe failed: " + health.MySQL.Message);
    if (!health.MySQL.Ready) return Error("mysql source data incomplete: " + health.MySQL.ReadyMessage);
    // A missing target file is created by "prepare"; anything else that
    // keeps it from opening refuses now.
    if (!health.SQLite.OK && PathExists(*path)) return Error("sqlite target: " + health.SQLite.Message);
    if (IsActiveSQLiteFile(cfg.get(), *path)) return Error(kTargetIsActive);
  } else {
    if (!health.CanSync) return Error(health.SyncBlockReason);
    if (!health.SQLite.Ready) return Error("sqlite source data incomplete: " + health.SQLite.ReadyMessage);
    // The target is opened without being created. When it cannot be opened, e.g. the database does
    // not exist yet, the active check is skipped and "prepare" creates it. The handle is closed
    // before the result of the check is looked at.
    Result<std::shared_ptr<Database>> target =
        OpenExistingMySQLEndpoint(EndpointOf(params, params.Prefix));
    if (target.ok()) {
      Result<bool> active = IsActiveMySQL(cfg.get(), target->get());
      (void)(*target)->Close();
      if (!active.ok()) return active.status();
      if (*active) return Error(kTargetIsActive);
    }
  }

  // The endpoint is written before the session is saved.
  if (!RetargetsActiveMySQL(cfg.get(), params)) {
    if (Status s = WriteMySQLEndpoint(params); !s.ok()) return s.Wrap("save mysql config");
  }

  DBMigrateSession s;
  s.Direction = dir;
  s.Params = params;
  s.SqlitePath = *path;
  // The new session starts with only "connect", so progress from an earlier session is dropped and
  // the steps start again from "prepare".
  s.Completed = {"connect"};
  s.LastStep = "connect";
  s.LastMessage = into_sqlite ? "mysql → sqlite3 probe ok; endpoints saved (sqlite target will be overwritten)"
                              : "sqlite3 → mysql probe ok; mysql endpoint saved";
  if (Status st = saveDBMigrateSessionUnlocked(&s); !st.ok()) return st;
  return s;
}

MigrateStepOutcome RunMigrateStep(std::string_view step_id) {
  const int idx = MigrateStepIndex(step_id);
  // Covers both an unknown id (-1) and "connect" (0), so idx - 1 below is always a valid index.
  if (idx <= 0) return {std::nullopt, InvalidArgument("use SaveMigrateConnect for connect step")};
  const MigrateStepDef& def = migrateSteps()[static_cast<size_t>(idx)];

  // Taken before loading, so each load, update and save of the session runs as one against other
  // steps and connect.
  std::lock_guard<std::mutex> migration(MigrationLock());
  Result<std::optional<DBMigrateSession>> loaded = loadDBMigrateSessionUnlocked();
  if (!loaded.ok()) return {std::nullopt, loaded.status()};
  if (!loaded->has_value()) {
    return {std::nullopt, Error("no migration session; start from connect step")};
  }
  DBMigrateSession s = std::move(**loaded);
  const bool into_sqlite = NormalizeMigrateDirection(s.Direction) == kDirMySQLToSQLite;
  if (engine::IsReindexJobRunning()) return {std::nullopt, Error(kReindexRunning)};

  std::shared_ptr<const Config> cfg = GetConfig();
  const std::string sqlite_path = SessionSQLitePath(s, cfg.get());
  const std::string prefix = SessionPrefix(s);
  // The probes run only when a configuration is loaded; otherwise the step goes straight to
  // opening the handles.
  if (cfg != nullptr) {
    Config probe_cfg = ProbeConfig(*cfg, sqlite_path, s.Params);
    DualDBHealth health = ProbeDualDBHealth(&probe_cfg);
    if (into_sqlite) {
      if (!health.MySQL.OK) return {std::nullopt, Error("mysql source: " + health.MySQL.Message)};
      if (IsActiveSQLiteFile(cfg.get(), sqlite_path)) return {std::nullopt, Error(kTargetIsActive)};
      // A SQLite target the probe cannot open is opened here through the same call the step uses
      // below. An open failure becomes a refusal before anything is recorded in the session.
      if (!health.SQLite.OK) {
        Result<std::shared_ptr<Database>> made = initSQLite3FromPath(prefix, sqlite_path, 1, 1);
        if (!made.ok()) return {std::nullopt, made.status().Wrap("sqlite target")};
        (void)(*made)->Close();
      }
    } else if (!health.CanSync) {
      return {std::nullopt, Error(health.SyncBlockReason)};
    }
  }
  // Only the step right before must be complete, e.g. "documents" needs "directories". A completed
  // step can therefore run again later.
  const std::string& prev = migrateSteps()[static_cast<size_t>(idx - 1)].ID;
  if (!s.HasCompleted(prev)) {
    return {std::nullopt, InvalidArgument("previous step " + QuoteText(prev) + " not completed")};
  }

  // The save error is ignored; the original failure is returned together with the session that now
  // holds it.
  auto record = [&s](const Status& st) -> MigrateStepOutcome {
    s.LastError = st.message();
    (void)saveDBMigrateSessionUnlocked(&s);
    return {s, st};
  };
  StepHandles h;
  {
    Result<std::shared_ptr<Database>> lite = initSQLite3FromPath(prefix, sqlite_path, 1, 1);
    if (!lite.ok()) return record(lite.status());
    h.sqlite = *lite;
    const MySQLEndpoint ep = EndpointOf(s.Params, prefix);
    Result<std::shared_ptr<Database>> my =
        into_sqlite ? OpenExistingMySQLEndpoint(ep) : OpenMySQLEndpoint(ep);
    if (!my.ok()) return record(my.status());
    h.mysql = *my;
  }
  Database* source = into_sqlite ? h.mysql.get() : h.sqlite.get();
  Database* target = into_sqlite ? h.sqlite.get() : h.mysql.get();
  // Checked on every step, not only at connect. A match is refused without being recorded in
  // LastError.
  if (!into_sqlite) {
    Result<bool> active = IsActiveMySQL(cfg.get(), target);
    if (!active.ok()) return record(active.status());
    if (*active) return {std::nullopt, Error(kTargetIsActive)};
  }

  Result<StepResult> r = def.ID == "prepare"    ? RunPrepare(target, s, !into_sqlite)
                         : def.ID == "finalize" ? RunFinalize(target, &s, !into_sqlite)
                                                : RunDataStep(source, target, s, def);
  if (!r.ok()) return record(r.status());

  // Completed gets each id once, but TotalRows adds the rows on every run, so running a data step
  // again adds its rows again. StepResults keeps the latest count.
  if (!s.HasCompleted(def.ID)) s.Completed.push_back(def.ID);
  s.LastStep = def.ID;
  s.LastMessage = r->message;
  s.LastError.clear();
  s.LastRows = r->rows;
  s.TotalRows += r->rows;
  s.StepResults[def.ID] = r->rows;
  // The save result is the outcome's status, so a failed save returns the updated session together
  // with that error.
  Status saved = saveDBMigrateSessionUnlocked(&s);
  return {s, saved};
}

}  // namespace tq::setup
