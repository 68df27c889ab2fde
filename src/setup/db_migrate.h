// The data migration: the site's ten tables copied between the SQLite file
// and a MySQL database, in either direction, one step per request: "connect"
// saves the endpoints, "prepare" readies and empties the target, five data
// steps copy their tables, "finalize" sets the counters and the endpoint.
// The target is never the active database; the source is only read. Steps
// run in the caller's thread under the migration lock; safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.h"
#include "core/database.h"
#include "core/status.h"
#include "setup/migrate_session.h"

namespace tq::setup {

// One step of the wizard and the tables it copies, in order.
struct MigrateStepDef {
  std::string ID;
  std::vector<std::string> Tables;
};

// "connect", "prepare", "accounts", "directories", "documents",
// "engagement", "ops", "finalize".
const std::vector<MigrateStepDef>& migrateSteps();
// The 0-based position of a step id (exact), or -1.
int MigrateStepIndex(std::string_view id);
// The ten migrated tables, in copy order.
const std::vector<std::string>& migrateAllTables();
// The six tables whose MySQL auto-increment counter "finalize" sets.
const std::vector<std::string>& migrateAutoIncrementTables();

// Per-table row counts (table base name to rows) and their sums per step
// with tables (step id to rows).
using TableCounts = std::map<std::string, int64_t>;

// Opens the source of a session without creating anything: the MySQL
// database (direction "mysql_to_sqlite", 10 and 5 connections) or the SQLite
// file (the session's, else the configured path). The caller closes it.
// Failures: "no migration session", "sqlite source path missing", "sqlite
// file missing: <cause>", the open errors.
Result<std::shared_ptr<Database>> OpenMigrateSourceDB(const DBMigrateSession* s);

// The "connect" step, under the migration lock: checks the endpoints
// (probe, login-ready source, target not the active database) and replaces
// the session with a new one. The SQLite path is resolved by
// ResolveMigrateSQLitePath and kept in the session (never written into
// "config.json" here); the MySQL endpoint is written into "config.json"
// unless that would change the endpoint of the active MySQL database.
// Nothing is created on either side. Failures (the session file untouched):
// "config not loaded", "reindex job is running; wait until it finishes", the
// path refusal, "mysql database name required", "mysql user required",
// "invalid table prefix %q: only ASCII letters, digits and underscore are
// allowed", "mysql source probe failed: %s", "mysql source data incomplete:
// %s", "sqlite target: %s", the probe's block reason, "sqlite source data
// incomplete: %s", "the migration target is the active database; choose
// another database", "save mysql config: <cause>", the session's save error.
Result<DBMigrateSession> SaveMigrateConnect(std::string_view sqlite_path, std::string_view direction,
                                            SQLiteToMySQLParams params);

// What a step gave: the session (when it was loaded) and the failure. On a
// failure after the session was loaded and checked, its LastError holds the
// text for the administrator and it was saved.
struct MigrateStepOutcome {
  std::optional<DBMigrateSession> session;
  Status status;
};

// Runs one step after "connect" under the migration lock. Refusals that
// leave the file untouched: "use SaveMigrateConnect for connect step", the
// load error, "no migration session; start from connect step", "reindex job
// is running; wait until it finishes", "mysql source: %s", "sqlite target:
// <cause>", the probe's block reason, "previous step %q not completed", "the
// migration target is the active database; choose another database".
// Recorded in LastError: the open errors, "ensure database: ", "schema: ",
// "truncate %s: ", "clear %s: " with their causes, "clear <table>: <cause>"
// and "<table>: <cause>" of a data step, "full-text index: <cause>", "save
// config: <cause>".
MigrateStepOutcome RunMigrateStep(std::string_view step);

// Row counts of the ten tables (a missing table counts 0); any other error
// fails the count.
Result<TableCounts> tableStatsFromDB(Database* db, std::string_view prefix);
// The counts of a SQLite file (never created: "sqlite file missing: <cause>")
// and of a MySQL database (never created).
Result<TableCounts> SQLiteSourceStats(std::string_view path, std::string_view prefix);
Result<TableCounts> MySQLSourceStats(const MySQLEndpoint& ep);
// Per-step sums of the SQLite file's counts.
Result<TableCounts> CategoryStats(std::string_view path, std::string_view prefix);
// Per-step sums of the source side of `direction`.
Result<TableCounts> CategoryStatsForDirection(std::string_view direction, std::string_view path,
                                              std::string_view prefix, const MySQLDBConfig& mysql);

// Empties the ten tables of the target, last to first, with the foreign-key
// checks off on the one connection used; a missing table is skipped. On
// SQLite also the sqlite_sequence counters of those ten tables (and of no
// other table). Failures: "truncate %s: <cause>", "clear %s: <cause>".
Status truncateMySQLTables(Database* target, std::string_view prefix);
Status truncateSQLiteTables(Database* target, std::string_view prefix);

// Copies every row of one table from the source pool to the target, in
// pages ordered by the table's key, each page inserted in one transaction.
// Column names come from the source and must be plain identifiers (letters,
// digits, "_"); they are written quoted. A table the source lacks copies 0
// rows. Gives the rows copied; on a failure the rows copied before it stay.
Result<int64_t> copyTableRows(DBPool* source, Database* target, std::string_view prefix,
                              std::string_view table);

// Sets the MySQL auto-increment counter of one table to its largest id + 1.
Status resetMySQLAutoIncrement(Database* target, std::string_view prefix, std::string_view table);

#ifdef TQ_TEST_HOOKS
// Test builds: when the environment variable TQ_TEST_MIGRATE_STALL names a
// point ("<step>" for prepare and finalize, "<step>:<rows>" for a data step
// after that many rows, "switch" after the configuration was saved), the
// process writes "cache/test_migrate_stalled" there and waits to be killed.
void TestMigratePoint(std::string_view step, int64_t rows);
#endif

}  // namespace tq::setup
