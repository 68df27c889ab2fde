// The saved state of a data migration between the SQLite file and a MySQL
// database: the session record, its file "./cache/db_migrate_session.json"
// (0600, replaced whole so a killed process leaves the old or the new state,
// never half of one), the process-wide migration lock that serialises
// connect, steps, switch and reset, and the check of the SQLite path an
// administrator enters. Safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.h"
#include "core/json.h"
#include "core/status.h"

namespace tq::setup {

inline constexpr const char* kDBMigrateSessionPath = "./cache/db_migrate_session.json";
inline constexpr const char* kDirSQLiteToMySQL = "sqlite_to_mysql";
inline constexpr const char* kDirMySQLToSQLite = "mysql_to_sqlite";
inline constexpr const char* kDefaultMigrateSQLitePath = "./data/tolvanic.db";
// The folder below the working folder that holds every SQLite file an
// administrator may name.
inline constexpr const char* kMigrateSQLiteArea = "data";

// The MySQL endpoint and table prefix of a migration (both directions).
struct SQLiteToMySQLParams {
  std::string Host;       // host
  std::string Port;       // port
  std::string User;       // user
  std::string Password;   // password
  std::string Database;   // database
  std::string Prefix;     // prefix, the same on both sides
  std::string Charset;    // charset
  std::string Collation;  // collation
  bool Overwrite = false; // overwrite, true once saved
  bool operator==(const SQLiteToMySQLParams&) const = default;
};

struct DBMigrateSession {
  std::string Direction;                     // direction
  SQLiteToMySQLParams Params;                // params
  std::string SqlitePath;                    // sqlite_path
  std::vector<std::string> Completed;        // completed, in order of first completion
  std::string LastStep;                      // last_step
  std::string LastMessage;                   // last_message
  std::string LastError;                     // last_error
  int64_t LastRows = 0;                      // last_rows
  int64_t TotalRows = 0;                     // total_rows
  std::map<std::string, int64_t> StepResults;  // step_results
  bool ConfigUpdated = false;                // config_updated
  int64_t UpdatedAt = 0;                     // updated_at, Unix seconds of the last save

  bool HasCompleted(std::string_view step) const;
  bool operator==(const DBMigrateSession&) const = default;
};

Json ToJSON(const SQLiteToMySQLParams& p);
Json ToJSON(const DBMigrateSession& s);
// Decodes a session file's text; a missing step_results gives an empty map and
// an empty direction "sqlite_to_mysql". Failures: the JSON error, or
// "parse db migrate session: <field>: ..." for a value of the wrong type.
Result<DBMigrateSession> ParseDBMigrateSession(std::string_view text);

// "mysql_to_sqlite" when `v`, trimmed and lower-cased, is that; else
// "sqlite_to_mysql".
std::string NormalizeMigrateDirection(std::string_view v);

// The migration lock: held by connect, by a step from before it loads the
// session until after it saved it, by the switch of the active database and
// by reset. Taken before the reindex job's state is read and before the
// configuration is saved, never after.
std::mutex& MigrationLock();

// The session file, or none when it does not exist. Takes only the short
// lock of the file (never the migration lock), so the page and the progress
// API do not wait for a running step. Failures: the read error, the parse
// error.
Result<std::optional<DBMigrateSession>> LoadDBMigrateSession();
// Writes the session whole (2-space indent, mode 0600, folder 0755), with
// UpdatedAt set to now and a missing StepResults kept empty. Takes the
// migration lock. Failures: "nil session", the write error.
Status SaveDBMigrateSession(DBMigrateSession* s);
// Deletes the file; never fails. Takes the migration lock.
void ClearDBMigrateSession();
// The same without the migration lock, for callers that hold it.
Result<std::optional<DBMigrateSession>> loadDBMigrateSessionUnlocked();
Status saveDBMigrateSessionUnlocked(DBMigrateSession* s);
void clearDBMigrateSessionUnlocked();

// The SQLite file of a migration from what the administrator entered.
// Blank: the configured SQLite path (`cfg`, else "./data/tolvanic.db").
// Otherwise the path must name a file inside the working folder's "data"
// area ("data/x.db", "./data/sub/x.db" or the same as an absolute path; no
// symbolic link of the area may lead out of it) and comes back as
// "./data/<path below it>"; the configured path itself is accepted as it is.
// Failure: "sqlite path must name a file in the data folder: %q".
Result<std::string> ResolveMigrateSQLitePath(std::string_view entered, const Config* cfg);

}  // namespace tq::setup
