// The SQL dialect of the published database handle and the small builders that
// hide the differences callers share (insert-if-absent, substring, the name of
// the installation SQL file). The current dialect sits behind its own
// read-write lock; every function is safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tq {

// Stores the current dialect, trimmed and in lower case ("mysql" or
// "sqlite3"). InitDB calls it before it opens the engine.
void setCurrentDBType(std::string_view type);

// The current dialect as stored; empty before the first InitDB.
std::string CurrentDBType();

// True when the current dialect is exactly "mysql".
bool IsMySQL();
// True when the current dialect is empty, "sqlite3" or "sqlite"; so before the
// first InitDB IsSQLite is true and IsMySQL false.
bool IsSQLite();

// "INSERT IGNORE INTO " (MySQL) or "INSERT OR IGNORE INTO " (otherwise), the
// table, " (", the columns joined by ", ", ") VALUES (", one "?" per column
// joined by ", ", and ")". `table` is the full name, prefix applied; the caller
// binds one argument per column. A row whose key exists is left untouched.
std::string InsertIgnoreSQL(std::string_view table, const std::vector<std::string>& columns);

// "SUBSTRING(expr, start, length)" (MySQL) or "substr(expr, start, length)",
// start and length written as decimal numbers.
std::string SubstrSQL(std::string_view expr, int64_t start, int64_t length);

// The installation SQL file of an engine: "mysql.sql" when `type`, trimmed and
// in lower case, is "mysql"; "sqlite3.sql" for every other name. Looks only
// at its argument.
std::string SchemaSQLFile(std::string_view type);

}  // namespace tq
