// Numbered schema migrations: the SQL files of the "migrations" folder (one per
// change and engine), the bookkeeping table schema_migrations of the versions
// applied, the state shown to the console, stamping without running, and the
// application of pending files in order under one process-wide lock. Safe
// from any thread; only ApplyPendingSchemaMigrations takes the lock.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/database.h"
#include "core/json.h"
#include "core/status.h"

namespace tq {

// The folder of the migration files, under the working directory. A file is
// named <4 digits>_<name>.<mysql|sqlite>.sql, the name of lower-case letters,
// digits and "_"; "__PREFIX__" in its text stands for the table prefix, and no
// statement in it may hold a ";" of its own.
inline constexpr const char* kSchemaMigrationsDir = "migrations";

// One migration file.
struct SchemaMigrationMeta {
  int Version = 0;       // version: the four digits, at least 1
  std::string Name;      // name
  std::string Dialect;   // dialect: "mysql" or "sqlite"
  std::string Filename;  // filename
  std::string Path;      // not written: the folder joined with the file name
  bool operator==(const SchemaMigrationMeta&) const = default;
};

// The migration state of the published database.
struct SchemaMigrateStatus {
  int Current = 0;                          // schema_current: highest applied, 0 when none
  int Target = 0;                           // schema_target: highest file version, 0 when none
  std::vector<SchemaMigrationMeta> Pending;  // pending: files not applied, ascending
  std::vector<int> Applied;                 // applied: applied versions, ascending
};

// {"version","name","dialect","filename"}.
Json ToJSON(const SchemaMigrationMeta& m);
// {"schema_current","schema_target","pending","applied"}; an empty list is null.
Json ToJSON(const SchemaMigrateStatus& s);

// Fills `out` from a file name of the migration pattern; false for any other
// name (a version of 0000 included).
bool ParseSchemaMigrationFilename(std::string_view filename, SchemaMigrationMeta* out);

// "sqlite" when the published handle is a SQLite handle, else "mysql" (also
// when none is published).
std::string schemaDialectName();

// The start-up step: with a published handle, creates the bookkeeping table
// when missing and, when it records no version and the install lock exists,
// stamps every migration file as applied ("[schema] baseline stamped to %d (%d
// files)"). No handle: nothing, no error. Failures are the engine's or the
// folder's errors.
Status EnsureSchemaMigrationsReady();

// The migration files of the current dialect, ascending by version; of two
// files with one version the first in file-name order wins. A missing folder
// gives an empty list; other read failures are returned.
Result<std::vector<SchemaMigrationMeta>> ListSchemaMigrations();

// The state of the published database. Failure: "数据库未连接" without a
// handle; else the first table, folder or query error.
Result<SchemaMigrateStatus> GetSchemaMigrateStatus();

// Records each migration as applied (one time for all) without running it; a
// version already recorded is skipped. Failure: "数据库未连接", or the first
// other engine error (the rows before it stay).
Status StampSchemaMigrations(const std::vector<SchemaMigrationMeta>& migrations);

// ListSchemaMigrations, then StampSchemaMigrations of the result.
Status StampAllSchemaMigrations();

// Applies the pending migrations in ascending version under the migration
// lock, each with "__PREFIX__" replaced by the configured prefix ("tq_" when
// none), and records each. `applied` (required) receives the versions applied
// by this call, also on failure. Failures: "数据库未连接"; "读取 <file>:
// <cause>"; "迁移 %04d (<name>) 失败: <cause>" (the statements of that file
// before the failing one stay applied, the file stays pending); "记录迁移 %04d
// 失败: <cause>"; "无底层连接"; an invalid configured prefix; table and folder
// errors unchanged.
Status ApplyPendingSchemaMigrations(std::vector<int>* applied);

}  // namespace tq
