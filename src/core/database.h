// The database layer: one interface, Database, over SQLite (one file) and
// MySQL/MariaDB, its connection pool, the row values and their two readers,
// and the one process-wide handle that InitDB publishes and GetDB hands out.
// Everything here is safe from any thread; a handle's pool serialises access
// to its connections.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/status.h"

namespace tq {

struct Config;
struct DatabaseConfig;

// ---- Row values ----

// One value of a result row or one statement argument: SQL NULL, a 64-bit
// integer, a 64-bit float or text. Bytes from the engine (blobs, MySQL text
// columns) arrive as text of the same bytes. Callers read values only through
// ToInt64 and ToString; raw() is for the engines' binders.
class DBValue {
 public:
  using Variant = std::variant<std::monostate, int64_t, double, std::string>;

  DBValue() = default;  // NULL
  DBValue(std::nullptr_t) {}
  template <typename I, std::enable_if_t<std::is_integral_v<I>, int> = 0>
  DBValue(I v) : v_(static_cast<int64_t>(v)) {}  // bool binds as 0 or 1
  DBValue(double v) : v_(v) {}
  DBValue(float v) : v_(static_cast<double>(v)) {}
  DBValue(std::string v) : v_(std::move(v)) {}
  DBValue(std::string_view v) : v_(std::string(v)) {}
  DBValue(const char* v) : v_(std::string(v == nullptr ? "" : v)) {}

  bool IsNull() const { return std::holds_alternative<std::monostate>(v_); }
  const Variant& raw() const { return v_; }

 private:
  Variant v_;
};

// Positional arguments for the "?" placeholders of one statement.
using DBArgs = std::vector<DBValue>;

// One result row: column name to value; of two columns with one name the
// later wins.
using DBRow = std::map<std::string, DBValue, std::less<>>;

// NULL -> 0; integer -> itself; float -> truncated toward zero (0 outside the
// 64-bit range); text -> its leading decimal integer (blanks skipped, optional
// sign, reading stops at the first non-digit: "12abc" -> 12, "3.9" -> 3), 0
// when there is none or it is outside the 64-bit range.
int64_t ToInt64(const DBValue& v);
// NULL -> ""; text -> itself; integer -> decimal; float -> shortest form that
// reads back the same value ("2.5", "1e+21").
std::string ToString(const DBValue& v);
// The same for one column of a row; a missing column reads as NULL.
int64_t ToInt64(const DBRow& row, std::string_view column);
std::string ToString(const DBRow& row, std::string_view column);

// ---- Connections and the pool ----

// What one statement gave: its result rows (limited by the caller's max_rows)
// and, for a statement without a result set, the rows it changed and the
// engine's last insert id.
struct DBResult {
  std::vector<std::string> columns;
  std::vector<std::vector<DBValue>> rows;
  int64_t affected_rows = 0;
  int64_t last_insert_id = 0;
};

// One engine connection, used by one thread at a time. Implemented by the
// engines; only the pool creates and calls them.
class DBConn {
 public:
  virtual ~DBConn() = default;
  // Runs the one statement of `sql` with `args` bound positionally to its "?"
  // placeholders and reads at most `max_rows` rows (0: all). A text holding
  // a second statement, or an argument count that differs from the
  // placeholder count ("sql: expected N arguments, got M"), is refused.
  // Errors of the engine come back unchanged.
  virtual Result<DBResult> Run(std::string_view sql, const DBArgs& args, size_t max_rows) = 0;
  // Checks that the connection answers.
  virtual Status Ping() = 0;
  // True once the connection is unusable (lost server); the pool drops it.
  virtual bool Broken() const { return false; }
};

using DBConnFactory = std::function<Result<std::unique_ptr<DBConn>>()>;

// Pool limits. max_open >= 1; idle connections beyond max_idle are closed
// (max_idle 0: no idle limit beyond max_open); a zero duration: no limit.
struct DBPoolLimits {
  int max_open = 1;
  int max_idle = 0;
  std::chrono::seconds max_lifetime{0};
  std::chrono::seconds max_idle_time{0};
};

struct DBPoolStats {
  int open = 0;   // connections that exist, in use or idle
  int idle = 0;
};

// A pool of engine connections: opened on demand up to max_open, callers
// beyond that wait for a free one (no deadline). Expired connections (life or
// idle time) are closed when the pool next touches them. After Close every
// call fails with "sql: database is closed"; connections in use are closed
// when they come back. Safe from any thread.
class DBPool {
 public:
  // A connection taken from the pool; it goes back when the lease ends.
  class Lease {
   public:
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    DBConn* operator->() const { return conn_.get(); }
    DBConn& operator*() const { return *conn_; }

   private:
    friend class DBPool;
    Lease(DBPool* pool, std::unique_ptr<DBConn> conn, std::chrono::steady_clock::time_point born);
    DBPool* pool_;
    std::unique_ptr<DBConn> conn_;
    std::chrono::steady_clock::time_point born_;
  };

  DBPool(DBPoolLimits limits, DBConnFactory factory);
  ~DBPool();
  DBPool(const DBPool&) = delete;
  DBPool& operator=(const DBPool&) = delete;

  // A free connection, a new one when none is idle and fewer than max_open
  // exist, else the next one released. Failure: the factory's error, or the
  // closed error.
  Result<Lease> Acquire();
  // Runs one statement on a pooled connection (see DBConn::Run).
  Result<DBResult> Run(std::string_view sql, const DBArgs& args = {}, size_t max_rows = 0);
  Status Exec(std::string_view sql, const DBArgs& args = {});
  // Takes a connection (opening one when none is idle) and pings it.
  Status Ping();
  // Closes the idle connections and refuses further work. Idempotent.
  Status Close();

  const DBPoolLimits& Limits() const { return limits_; }
  DBPoolStats Stats() const;

 private:
  struct Idle {
    std::unique_ptr<DBConn> conn;
    std::chrono::steady_clock::time_point born;
    std::chrono::steady_clock::time_point since;
  };
  void Release(std::unique_ptr<DBConn> conn, std::chrono::steady_clock::time_point born);
  bool Expired(std::chrono::steady_clock::time_point born,
               std::chrono::steady_clock::time_point since,
               std::chrono::steady_clock::time_point now) const;
  // Requires mu_. Moves expired idle connections into `out` for closing
  // outside the lock.
  void SweepLocked(std::chrono::steady_clock::time_point now,
                   std::vector<std::unique_ptr<DBConn>>* out);

  // Constant after construction.
  const DBPoolLimits limits_;
  const DBConnFactory factory_;

  // Guarded by mu_.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Idle> idle_;
  int open_ = 0;
  bool closed_ = false;
};

// ---- The interface ----

enum class DBEngine { kSQLite, kMySQL };

// A database handle: a connection pool and the table prefix. Every SQL text
// uses "?" placeholders with positional arguments; no call takes a deadline
// (MySQL exchanges are bounded by 5-second network time-outs). Errors of the
// engine come back unchanged.
class Database {
 public:
  Database(std::shared_ptr<DBPool> db, std::string prefix)
      : db_(std::move(db)), prefix_(std::move(prefix)) {}
  virtual ~Database() = default;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  virtual DBEngine Engine() const = 0;

  // Closes the connection pool.
  Status Close();
  // The rows the statement deleted.
  Result<int64_t> DeletePrepared(std::string_view sql, const DBArgs& args = {});
  // Runs a statement and discards its result.
  Status Exec(std::string_view sql, const DBArgs& args = {});
  // Every row; an empty list when there is none.
  Result<std::vector<DBRow>> GetAllPrepared(std::string_view sql, const DBArgs& args = {});
  // The connection pool itself, for callers that run statements on it directly.
  DBPool* GetDB() const { return db_.get(); }
  // The first column of the first row; NULL when there is no row.
  Result<DBValue> GetOnePrepared(std::string_view sql, const DBArgs& args = {});
  // The first row, or none. The text is trimmed and gets " LIMIT 1" appended
  // unless it already ends (in any case) with "LIMIT 1"; a text ending in
  // another limit is then refused by the engine, so pass such texts to
  // GetAllPrepared.
  Result<std::optional<DBRow>> GetRowPrepared(std::string_view sql, const DBArgs& args = {});
  // The engine's last insert id.
  Result<int64_t> InsertPrepared(std::string_view sql, const DBArgs& args = {});
  // The table prefix of this handle (never empty).
  const std::string& Prefix() const { return prefix_; }
  // The rows the statement changed.
  Result<int64_t> UpdatePrepared(std::string_view sql, const DBArgs& args = {});

 private:
  const std::shared_ptr<DBPool> db_;
  const std::string prefix_;
};

class SQLite3Database final : public Database {
 public:
  using Database::Database;
  DBEngine Engine() const override { return DBEngine::kSQLite; }
};

class MySQLDatabase final : public Database {
 public:
  using Database::Database;
  DBEngine Engine() const override { return DBEngine::kMySQL; }
};

// ---- Opening ----

// True for a prefix of ASCII letters, digits and "_" only (empty included).
bool ValidTablePrefix(std::string_view prefix);

// Normalises a copy of the `database` section of `cfg` (`cfg` is unchanged),
// sets the current dialect to its active type, opens that engine and, on
// success, publishes the handle in place of the previous one (which is not
// closed). Holds the database lock for writing throughout. On failure the
// published handle stays, the dialect stays at the engine tried, and the open
// error is returned (see initSQLite3FromPath and OpenMySQLEndpoint).
Status InitDB(const Config& cfg);

// The published handle, or null before the first successful InitDB and after
// CloseDB.
std::shared_ptr<Database> GetDB();

// Closes and clears the published handle and returns the close error; no
// error when none is published.
Status CloseDB();

// Publishes `db`, a handle the caller opened and checked, in place of the
// current one and sets the current dialect to its engine, both under the
// database lock held for writing, so GetDB never gives an empty handle on
// the way. Returns the replaced handle (null when there was none), which is
// not closed: its pool closes when its last user lets go. A null `db` changes
// nothing and gives null.
std::shared_ptr<Database> PublishDB(std::shared_ptr<Database> db);

// The full name of a table: the configured prefix (published configuration)
// when non-empty and valid, else the published handle's prefix, else "tq_",
// followed by `base`.
std::string GetTableName(std::string_view base);

// A MySQL server and database, for opens that do not publish.
struct MySQLEndpoint {
  std::string prefix;  // "" means "tq_"
  std::string host;    // "" means 127.0.0.1
  std::string port;    // "" means 3306
  std::string user;
  std::string password;
  std::string database;
  std::string charset;    // "" means utf8mb4
  std::string collation;  // "" means utf8mb4_unicode_ci
  int64_t max_open_conns = 0;  // <= 0 means 10; at most 50
  int64_t max_idle_conns = 0;  // <= 0 means 5; at most 10
};

// Opens MySQL over TCP (5-second connect, read and write time-outs; pool
// connections live at most 300 s and 60 s idle). A database the server lacks
// is created with the charset and collation, and the open tried once more.
// The handle belongs to the caller. Failures, in the order they can occur:
// an invalid prefix ("invalid table prefix %q: ..."), "mysql database name is
// required", "mysql user is required", "empty database name", "database name
// too long", "invalid database name %q (use letters, digits, underscore
// only)", "invalid charset", "invalid collation", "ping mysql: <cause>",
// "create mysql database %q: <cause> (original: <first error>)", "ping mysql
// after create: <cause>".
Result<std::shared_ptr<Database>> OpenMySQLEndpoint(const MySQLEndpoint& ep);
// The same from a `database` section (a normalised copy of it).
Result<std::shared_ptr<Database>> OpenMySQL(const DatabaseConfig& section);
// OpenMySQLEndpoint without creating a missing database: the server's
// unknown-database error comes back as "ping mysql: <cause>".
Result<std::shared_ptr<Database>> OpenExistingMySQLEndpoint(const MySQLEndpoint& ep);
// True for the server's unknown-database error: its text, in lower case,
// holds "unknown database" or "1049", or both "schema" and "does not exist".
bool IsUnknownMySQLDatabaseError(const Status& s);

// Creates the database of `ep` when the server lacks it (the pool sizes are
// not used); true when it created it. Failures: the name errors above, "mysql
// user is required", "ping mysql server: <cause>", "invalid charset",
// "invalid collation", and the engine's errors unchanged.
Result<bool> EnsureMySQLDatabaseExists(const MySQLEndpoint& ep);

// Opens a SQLite file ("./data/tolvanic.db" when `path` is blank), creating
// its folder (0755), with foreign keys enforced on every connection and at
// most `max_open_conns` connections (1 when <= 0). The handle belongs to the
// caller. Failures: an invalid prefix, "create db dir: <cause>", "open
// sqlite: <cause>", "ping sqlite: <cause>".
Result<std::shared_ptr<Database>> initSQLite3FromPath(std::string_view prefix, std::string_view path,
                                                      int64_t max_open_conns,
                                                      int64_t max_idle_conns);

}  // namespace tq
