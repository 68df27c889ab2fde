// The current dialect and the dialect builders.
#include "core/dialect.h"

#include <mutex>
#include <shared_mutex>

#include "core/strutil.h"

namespace tq {
namespace {

// Many readers may hold the shared lock at once, while setCurrentDBType takes it alone.
struct DialectState {
  std::shared_mutex mu;
  std::string type;  // guarded by mu
};

DialectState& State() {
  // Allocated once and never freed, so calls made while static objects are destroyed at exit still
  // find a live mutex and string.
  static DialectState* state = new DialectState();  // never destroyed
  return *state;
}

}  // namespace

void setCurrentDBType(std::string_view type) {
  // Normalised before the lock is taken, so the lock covers only the move: " MySQL " is stored as
  // "mysql".
  std::string t = AsciiLower(TrimSpace(type));
  DialectState& s = State();
  std::unique_lock<std::shared_mutex> lock(s.mu);
  s.type = std::move(t);
}

std::string CurrentDBType() {
  DialectState& s = State();
  std::shared_lock<std::shared_mutex> lock(s.mu);
  // A copy is returned under the shared lock, so a concurrent set never changes the string a
  // caller holds.
  return s.type;
}

bool IsMySQL() { return CurrentDBType() == "mysql"; }

bool IsSQLite() {
  std::string t = CurrentDBType();
  return t.empty() || t == "sqlite3" || t == "sqlite";
}

std::string InsertIgnoreSQL(std::string_view table, const std::vector<std::string>& columns) {
  // With columns {"a","b"} and table "t" under SQLite this gives "INSERT OR IGNORE INTO t (a, b)
  // VALUES (?, ?)".
  std::string sql = IsMySQL() ? "INSERT IGNORE INTO " : "INSERT OR IGNORE INTO ";
  sql += table;
  sql += " (";
  std::string marks;
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) {
      sql += ", ";
      marks += ", ";
    }
    sql += columns[i];
    marks += "?";
  }
  sql += ") VALUES (";
  sql += marks;
  sql += ")";
  return sql;
}

std::string SubstrSQL(std::string_view expr, int64_t start, int64_t length) {
  std::string sql = IsMySQL() ? "SUBSTRING(" : "substr(";
  sql += expr;
  // SubstrSQL("name", 1, 10) under MySQL gives "SUBSTRING(name, 1, 10)".
  sql += ", " + std::to_string(start) + ", " + std::to_string(length) + ")";
  return sql;
}

std::string SchemaSQLFile(std::string_view type) {
  return AsciiLower(TrimSpace(type)) == "mysql" ? "mysql.sql" : "sqlite3.sql";
}

}  // namespace tq
