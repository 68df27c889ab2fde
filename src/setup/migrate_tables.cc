// The table operations of the data migration: the step table, row counts,
// emptying, copying and the MySQL counters.
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <thread>

#include "core/fsutil.h"
#include "core/log.h"
#include "core/strutil.h"
#include "setup/db_migrate.h"
#include "setup/internal/migrate_tables.h"

namespace tq::setup {

using internal::ExecOn;

// The order of this table is relied on. The API's run check rejects index 0, the next step is the
// following entry, and progress is the position over the count. Tables are base names, without the
// prefix.
const std::vector<MigrateStepDef>& migrateSteps() {
  static const std::vector<MigrateStepDef>* steps = new std::vector<MigrateStepDef>{
      {"connect", {}},
      {"prepare", {}},
      {"accounts", {"admins"}},
      {"directories", {"directories"}},
      {"documents", {"documents"}},
      {"engagement", {"doc_stats", "doc_engagement_events"}},
      {"ops", {"index_jobs", "directory_stats", "ai_usage", "ai_access_log", "announcements"}},
      {"finalize", {}},
  };
  return *steps;
}

// -1 for an id not in the table.
int MigrateStepIndex(std::string_view id) {
  const std::vector<MigrateStepDef>& steps = migrateSteps();
  for (size_t i = 0; i < steps.size(); ++i) {
    if (steps[i].ID == id) return static_cast<int>(i);
  }
  return -1;
}

// Every table the migration touches, as base names. TruncateAll empties them from last to first.
const std::vector<std::string>& migrateAllTables() {
  static const std::vector<std::string>* tables = new std::vector<std::string>{
      "admins",     "directories",     "documents", "doc_stats",     "doc_engagement_events",
      "index_jobs", "directory_stats", "ai_usage",  "ai_access_log", "announcements",
  };
  return *tables;
}

const std::vector<std::string>& migrateAutoIncrementTables() {
  static const std::vector<std::string>* tables = new std::vector<std::string>{
      "admins", "directories", "documents", "doc_engagement_events", "index_jobs", "ai_access_log",
  };
  return *tables;
}

// Each table is counted with its own query. A missing table counts 0, and any other error stops
// the count. The prefix is checked because it is pasted into the SQL.
Result<TableCounts> tableStatsFromDB(Database* db, std::string_view prefix) {
  if (db == nullptr) return Error("database is nil");
  if (!ValidTablePrefix(prefix)) return InvalidArgument("invalid table prefix");
  TableCounts out;
  for (const std::string& t : migrateAllTables()) {
    Result<DBValue> v = db->GetOnePrepared("SELECT COUNT(1) FROM " + std::string(prefix) + t);
    if (!v.ok()) {
      if (!internal::IsMissingTableError(v.status())) return v.status();
      out[t] = 0;
      continue;
    }
    out[t] = ToInt64(*v);
  }
  return out;
}

Result<TableCounts> SQLiteSourceStats(std::string_view path, std::string_view prefix) {
  const std::string p(path);
  struct stat st{};
  // The path is checked before opening, so a missing file or a folder is reported as such instead
  // of being handed to the SQLite open.
  if (stat(p.c_str(), &st) != 0) return NotFoundError("sqlite file missing: " + ErrnoText(errno));
  if (S_ISDIR(st.st_mode)) return InvalidArgument("sqlite path is a directory");
  Result<std::shared_ptr<Database>> db = initSQLite3FromPath(prefix, p, 1, 1);
  if (!db.ok()) return db.status();
  // Counts with the prefix the opened database reports, not the argument.
  Result<TableCounts> counts = tableStatsFromDB(db->get(), (*db)->Prefix());
  (void)(*db)->Close();
  return counts;
}

Result<TableCounts> MySQLSourceStats(const MySQLEndpoint& ep) {
  Result<std::shared_ptr<Database>> db = OpenExistingMySQLEndpoint(ep);
  if (!db.ok()) return db.status();
  Result<TableCounts> counts = tableStatsFromDB(db->get(), (*db)->Prefix());
  (void)(*db)->Close();
  return counts;
}

namespace {

// Steps with no tables are left out, and a table absent from `tables` adds 0. Example: doc_stats 5
// and doc_engagement_events 7 give engagement 12.
TableCounts SumPerStep(const TableCounts& tables) {
  TableCounts out;
  for (const MigrateStepDef& s : migrateSteps()) {
    if (s.Tables.empty()) continue;
    int64_t sum = 0;
    for (const std::string& t : s.Tables) {
      auto it = tables.find(t);
      if (it != tables.end()) sum += it->second;
    }
    out[s.ID] = sum;
  }
  return out;
}

// Runs `fn` on one leased connection of `target` with its foreign-key
// checks off, switching them on again afterwards whatever `fn` gave.
Status WithChecksOff(Database* target, const std::function<Status(DBPool::Lease&)>& fn) {
  Result<DBPool::Lease> lease = target->GetDB()->Acquire();
  if (!lease.ok()) return lease.status();
  DBPool::Lease& conn = *lease;
  (void)ExecOn(conn, internal::ForeignKeysOff(target->Engine()));
  Status s = fn(conn);
  (void)ExecOn(conn, internal::ForeignKeysOn(target->Engine()));
  return s;
}

Status TruncateAll(Database* target, std::string_view prefix, const char* wrap) {
  if (target == nullptr) return Error("database is nil");
  if (!ValidTablePrefix(prefix)) return InvalidArgument("invalid table prefix");
  const std::string pfx(prefix);
  return WithChecksOff(target, [&](DBPool::Lease& conn) -> Status {
    const std::vector<std::string>& tables = migrateAllTables();
    // Reverse order of migrateAllTables. The first failure stops the loop and is reported as, for
    // example, "truncate documents: <error>".
    for (auto it = tables.rbegin(); it != tables.rend(); ++it) {
      Status s = internal::EmptyTableOn(conn, target->Engine(), pfx + *it);
      if (!s.ok()) return Status(s.code(), std::string(wrap) + " " + *it + ": " + s.message());
    }
    if (target->Engine() == DBEngine::kSQLite) {
      // Only the counters of the emptied tables start again; every other
      // table of the file keeps its own.
      std::string sql = "DELETE FROM sqlite_sequence WHERE name IN (";
      DBArgs names;
      // One placeholder per table, for example "IN (?, ?, ?)" for three tables, each bound to the
      // prefixed name.
      for (const std::string& t : tables) {
        sql += names.empty() ? "?" : ", ?";
        names.emplace_back(pfx + t);
      }
      sql += ")";
      (void)ExecOn(conn, sql, names);
    }
    return Status::OK();
  });
}

}  // namespace

Result<TableCounts> CategoryStats(std::string_view path, std::string_view prefix) {
  Result<TableCounts> t = SQLiteSourceStats(path, prefix);
  if (!t.ok()) return t.status();
  return SumPerStep(*t);
}

Result<TableCounts> CategoryStatsForDirection(std::string_view direction, std::string_view path,
                                              std::string_view prefix, const MySQLDBConfig& mysql) {
  // Any direction other than mysql_to_sqlite, a blank one included, counts the SQLite file.
  if (NormalizeMigrateDirection(direction) != kDirMySQLToSQLite) return CategoryStats(path, prefix);
  MySQLEndpoint ep;
  ep.prefix = std::string(prefix);
  ep.host = mysql.Host;
  ep.port = mysql.Port;
  ep.user = mysql.User;
  ep.password = mysql.Password;
  ep.database = mysql.Database;
  ep.charset = mysql.Charset;
  ep.collation = mysql.Collation;
  ep.max_open_conns = mysql.MaxOpenConns;
  ep.max_idle_conns = mysql.MaxIdleConns;
  Result<TableCounts> t = MySQLSourceStats(ep);
  if (!t.ok()) return t.status();
  return SumPerStep(*t);
}

Status truncateMySQLTables(Database* target, std::string_view prefix) {
  return TruncateAll(target, prefix, "truncate");
}

Status truncateSQLiteTables(Database* target, std::string_view prefix) {
  return TruncateAll(target, prefix, "clear");
}

Result<int64_t> copyTableRows(DBPool* source, Database* target, std::string_view prefix,
                              std::string_view table) {
  if (source == nullptr || target == nullptr) return Error("database is nil");
  if (!ValidTablePrefix(prefix)) return InvalidArgument("invalid table prefix");
  Result<DBPool::Lease> lease = target->GetDB()->Acquire();
  if (!lease.ok()) return lease.status();
  // The target lease is held for the whole copy, and no progress callback is passed.
  return internal::CopyTableOn(source, *lease, target->Engine(),
                               std::string(prefix) + std::string(table), table, nullptr);
}

Status resetMySQLAutoIncrement(Database* target, std::string_view prefix, std::string_view table) {
  if (target == nullptr) return Error("database is nil");
  // Both parts are pasted into the SQL, so each must pass its own check.
  if (!ValidTablePrefix(prefix) || !internal::PlainIdentifier(table)) {
    return InvalidArgument("invalid table name");
  }
  const std::string name = std::string(prefix) + std::string(table);
  Result<DBValue> max = target->GetOnePrepared("SELECT COALESCE(MAX(id),0) FROM " + name);
  if (!max.ok()) return max.status();
  int64_t m = ToInt64(*max);
  // A max of 41 gives 42, an empty table (COALESCE gives 0) gives 1. A negative max or the largest
  // int64 gives 1, which avoids overflowing m + 1.
  int64_t next = (m < 0 || m == std::numeric_limits<int64_t>::max()) ? 1 : m + 1;
  return target->Exec("ALTER TABLE " + name + " AUTO_INCREMENT = " + std::to_string(next));
}

#ifdef TQ_TEST_HOOKS
// The spec is read once from the environment. "documents:500" stalls the first time documents
// reports at least 500 rows, and "documents" alone (at -1) stalls on any call for that step.
void TestMigratePoint(std::string_view step, int64_t rows) {
  static const std::string* spec = [] {
    const char* v = std::getenv("TQ_TEST_MIGRATE_STALL");
    return new std::string(v == nullptr ? "" : v);
  }();
  if (spec->empty()) return;
  std::string want = *spec;
  int64_t at = -1;
  if (size_t colon = want.find(':'); colon != std::string::npos) {
    at = std::atoll(want.c_str() + colon + 1);
    want.resize(colon);
  }
  if (want != step || rows < at) return;
  (void)WriteFileAtomic("cache/test_migrate_stalled", std::string(step), 0644, true);
  Logf("[test] migration stalled at {} ({} rows)", step, rows);
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}
#endif

}  // namespace tq::setup
