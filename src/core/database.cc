// Row values, the connection pool, the query routines shared by both engines,
// and the published handle with its lock.
#include "core/database.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <shared_mutex>

#include "core/config.h"
#include "core/dialect.h"
#include "core/strutil.h"

namespace tq {
namespace {

using Clock = std::chrono::steady_clock;

bool IsAsciiBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

int64_t LeadingInt64(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && IsAsciiBlank(s[i])) ++i;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    neg = s[i] == '-';
    ++i;
  }
  size_t start = i;
  // Accumulate as a negative number so that the minimum value fits.
  int64_t acc = 0;
  const int64_t kMin = std::numeric_limits<int64_t>::min();
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    int d = s[i] - '0';
    // The next step, acc * 10 - d, must stay at or above kMin. Division truncates toward zero, so
    // (kMin + d) / 10 is the smallest acc for which it does. For example, the digits of
    // "9223372036854775808" reach exactly kMin, and one more digit fails here.
    if (acc < (kMin + d) / 10) return 0;  // out of range
    acc = acc * 10 - d;
  }
  if (i == start) return 0;
  if (neg) return acc;
  // kMin has no positive counterpart. So "9223372036854775808" without a minus sign is out of
  // range and gives 0, while "-9223372036854775808" was already returned as kMin above.
  if (acc == kMin) return 0;
  return -acc;
}

// Formats a double for ToString. to_chars without a precision writes the shortest text that reads
// back the same value. Zero and magnitudes in [1e-4, 1e21) use fixed notation, and the rest use
// scientific. Examples: 2.5 gives "2.5", 1e21 gives "1e+21", 0.00001 gives "1e-05".
std::string FormatDouble(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  double a = std::fabs(v);
  std::to_chars_result r;
  if (a == 0 || (a >= 1e-4 && a < 1e21)) {
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  } else {
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  }
  return std::string(buf, r.ptr);
}

// The NULL value that Column returns by reference for a missing column. It is allocated once and
// never freed, so the reference stays valid even during static destruction.
const DBValue& NullValue() {
  static const DBValue* v = new DBValue();
  return *v;
}

const DBValue& Column(const DBRow& row, std::string_view column) {
  auto it = row.find(column);
  return it == row.end() ? NullValue() : it->second;
}

// Pairs names with values by position and stops at the shorter list. Values are moved out, which
// leaves `values` holding moved-from entries. Because insert_or_assign is used, a later column
// with a repeated name replaces the earlier one.
DBRow MakeRow(const std::vector<std::string>& columns, std::vector<DBValue>& values) {
  DBRow row;
  for (size_t i = 0; i < columns.size() && i < values.size(); ++i) {
    row.insert_or_assign(columns[i], std::move(values[i]));
  }
  return row;
}

// The published handle and its lock.
struct HandleState {
  std::shared_mutex mu;
  // GetDB copies this shared_ptr under a shared lock, so a handle a reader holds stays alive after
  // it is replaced or cleared here.
  std::shared_ptr<Database> db;  // guarded by mu
};

HandleState& Handle() {
  static HandleState* state = new HandleState();  // never destroyed: readers may outlive main
  return *state;
}

Status ClosedError() { return Status(Code::kUnavailable, "sql: database is closed"); }

}  // namespace

// ---- Row values ----

int64_t ToInt64(const DBValue& v) {
  const DBValue::Variant& raw = v.raw();
  if (const int64_t* i = std::get_if<int64_t>(&raw)) return *i;
  if (const double* d = std::get_if<double>(&raw)) {
    // The bounds are -2^63 and 2^63. Casting NaN, or a double outside that range, to int64 is
    // undefined behaviour, so those cases give 0. Example: 1e19 gives 0, and -2.7 truncates to -2.
    if (std::isnan(*d) || *d >= 9223372036854775808.0 || *d < -9223372036854775808.0) return 0;
    return static_cast<int64_t>(*d);
  }
  if (const std::string* s = std::get_if<std::string>(&raw)) return LeadingInt64(*s);
  return 0;
}

std::string ToString(const DBValue& v) {
  const DBValue::Variant& raw = v.raw();
  if (const int64_t* i = std::get_if<int64_t>(&raw)) return std::to_string(*i);
  if (const double* d = std::get_if<double>(&raw)) return FormatDouble(*d);
  if (const std::string* s = std::get_if<std::string>(&raw)) return *s;
  return "";
}

int64_t ToInt64(const DBRow& row, std::string_view column) { return ToInt64(Column(row, column)); }

std::string ToString(const DBRow& row, std::string_view column) {
  return ToString(Column(row, column));
}

// ---- DBPool ----

DBPool::Lease::Lease(DBPool* pool, std::unique_ptr<DBConn> conn, Clock::time_point born)
    : pool_(pool), conn_(std::move(conn)), born_(born) {}

// Moving leaves other.conn_ null, so only the new lease gives the connection back.
DBPool::Lease::Lease(Lease&& other) noexcept
    : pool_(other.pool_), conn_(std::move(other.conn_)), born_(other.born_) {}

// A moved-from lease holds null and releases nothing. Otherwise the connection returns with its
// original creation time, so its lifetime keeps counting from when it was opened.
DBPool::Lease::~Lease() {
  if (conn_ != nullptr) pool_->Release(std::move(conn_), born_);
}

DBPool::DBPool(DBPoolLimits limits, DBConnFactory factory)
    : limits_([&] {
        if (limits.max_open < 1) limits.max_open = 1;
        if (limits.max_idle < 0) limits.max_idle = 0;
        if (limits.max_idle > limits.max_open) limits.max_idle = limits.max_open;
        return limits;
      }()),
      factory_(std::move(factory)) {}

DBPool::~DBPool() { (void)Close(); }

// `born` is measured against max_lifetime, and `since` (when the connection was last put back)
// against max_idle_time. A zero limit disables its own test. Example: with max_lifetime 300 s, a
// connection opened 301 s ago is expired even after one second idle.
bool DBPool::Expired(Clock::time_point born, Clock::time_point since, Clock::time_point now) const {
  if (limits_.max_lifetime.count() > 0 && now - born >= limits_.max_lifetime) return true;
  if (limits_.max_idle_time.count() > 0 && now - since >= limits_.max_idle_time) return true;
  return false;
}

// Removes expired entries in place. The index advances only when nothing was erased, so the entry
// shifted into slot i is also checked. Each removal also leaves open_, which frees a place.
// Connections are only moved into `out`; the caller destroys them, and so closes them, after
// dropping mu_.
void DBPool::SweepLocked(Clock::time_point now, std::vector<std::unique_ptr<DBConn>>* out) {
  for (size_t i = 0; i < idle_.size();) {
    if (Expired(idle_[i].born, idle_[i].since, now)) {
      out->push_back(std::move(idle_[i].conn));
      idle_.erase(idle_.begin() + static_cast<std::ptrdiff_t>(i));
      --open_;
    } else {
      ++i;
    }
  }
}

Result<DBPool::Lease> DBPool::Acquire() {
  // Declared before the lock, so on every return the lock is released first and only then are
  // these connections destroyed and closed.
  std::vector<std::unique_ptr<DBConn>> retired;  // closed outside the lock
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (closed_) return ClosedError();
    Clock::time_point now = Clock::now();
    SweepLocked(now, &retired);
    if (!idle_.empty()) {
      // Taking from the back reuses the most recently returned connection. Older idle ones are
      // left to age out and be swept.
      Idle item = std::move(idle_.back());  // the most recently used
      idle_.pop_back();
      return Lease(this, std::move(item.conn), item.born);
    }
    // The slot is counted before unlocking. This keeps concurrent callers from exceeding max_open
    // while the factory, which may block on the network, runs without the lock.
    if (open_ < limits_.max_open) {
      ++open_;
      lock.unlock();
      // Closes the swept connections now that mu_ is no longer held.
      retired.clear();
      Result<std::unique_ptr<DBConn>> made = factory_();
      if (!made.ok() || *made == nullptr) {
        // The reserved slot is returned, and all waiters are woken because any one of them can now
        // try to open a connection itself.
        lock.lock();
        --open_;
        cv_.notify_all();
        if (!made.ok()) return made.status();
        return Error("sql: driver gave no connection");
      }
      return Lease(this, std::move(*made), Clock::now());
    }
    // There is no deadline. The caller waits for a notify from Release, Close or a failed open,
    // then loops to recheck closed_, sweep and retry.
    cv_.wait(lock);
  }
}

void DBPool::Release(std::unique_ptr<DBConn> conn, Clock::time_point born) {
  std::vector<std::unique_ptr<DBConn>> retired;
  {
    std::lock_guard<std::mutex> lock(mu_);
    Clock::time_point now = Clock::now();
    // Passing `now` as `since` makes the idle time zero, so only the lifetime is tested here. A
    // connection that comes back after Close, or that is marked broken, is retired instead of
    // kept.
    bool keep = !closed_ && !conn->Broken() && !Expired(born, now, now);
    // With max_idle 2 and two connections already idle, a third returning connection is closed and
    // its slot freed. max_idle 0 skips this cap.
    if (keep && limits_.max_idle > 0 && static_cast<int>(idle_.size()) >= limits_.max_idle) {
      keep = false;
    }
    if (keep) {
      idle_.push_back(Idle{std::move(conn), born, now});
    } else {
      retired.push_back(std::move(conn));
      --open_;
    }
    // `retired` outlives the lock_guard's block, so its connections close after mu_ is released.
    SweepLocked(now, &retired);
    // One connection or one free place came back: one waiter can take it.
    cv_.notify_one();
  }
}

Result<DBResult> DBPool::Run(std::string_view sql, const DBArgs& args, size_t max_rows) {
  Result<Lease> lease = Acquire();
  if (!lease.ok()) return lease.status();
  // The lease lives until this full expression ends, so the connection returns to the pool only
  // after the result has been built.
  return (*lease)->Run(sql, args, max_rows);
}

Status DBPool::Exec(std::string_view sql, const DBArgs& args) {
  // max_rows 0: any result set is read completely and then discarded.
  Result<DBResult> r = Run(sql, args, 0);
  return r.ok() ? Status::OK() : r.status();
}

Status DBPool::Ping() {
  Result<Lease> lease = Acquire();
  if (!lease.ok()) return lease.status();
  return (*lease)->Ping();
}

Status DBPool::Close() {
  std::vector<Idle> idle;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return Status::OK();
    closed_ = true;
    // Only idle connections leave here. Leased ones still count in open_ until Release retires
    // them.
    idle.swap(idle_);
    open_ -= static_cast<int>(idle.size());
    cv_.notify_all();
  }
  return Status::OK();  // `idle` closes its connections here, outside the lock
}

DBPoolStats DBPool::Stats() const {
  std::lock_guard<std::mutex> lock(mu_);
  return DBPoolStats{open_, static_cast<int>(idle_.size())};
}

// ---- Database ----

Status Database::Close() {
  // When a readers_ pool is set, it is closed first, and its result is ignored. Only the main
  // pool's Close result is returned.
  if (readers_ != nullptr) (void)readers_->Close();
  return db_->Close();
}

// Chooses the pool for read calls. When readers_ is set, a trimmed text that starts with SELECT
// (any case) followed by a space, tab, newline or CR goes to readers_. Everything else goes to the
// main pool. Example: " select\tid from t" uses readers_, while "SELECT*FROM t" uses the main
// pool.
DBPool* Database::ReadPool(std::string_view sql) const {
  if (readers_ == nullptr) return db_.get();
  std::string_view text = TrimSpace(sql);
  if (text.size() > 6 && EqualFoldAscii(text.substr(0, 6), "SELECT") &&
      (text[6] == ' ' || text[6] == '\n' || text[6] == '\t' || text[6] == '\r')) {
    return readers_.get();
  }
  return db_.get();
}

Result<int64_t> Database::DeletePrepared(std::string_view sql, const DBArgs& args) {
  // Deletes and updates both report the statement's affected row count.
  return UpdatePrepared(sql, args);
}

Status Database::Exec(std::string_view sql, const DBArgs& args) { return db_->Exec(sql, args); }

Result<std::vector<DBRow>> Database::GetAllPrepared(std::string_view sql, const DBArgs& args) {
  Result<DBResult> r = ReadPool(sql)->Run(sql, args, 0);
  if (!r.ok()) return r.status();
  std::vector<DBRow> rows;
  rows.reserve(r->rows.size());
  for (std::vector<DBValue>& values : r->rows) rows.push_back(MakeRow(r->columns, values));
  return rows;
}

Result<DBValue> Database::GetOnePrepared(std::string_view sql, const DBArgs& args) {
  // max_rows 1 makes the engine stop collecting rows after the first.
  Result<DBResult> r = ReadPool(sql)->Run(sql, args, 1);
  if (!r.ok()) return r.status();
  // A first row with no columns also reads as NULL.
  if (r->rows.empty() || r->rows[0].empty()) return DBValue();
  return std::move(r->rows[0][0]);
}

Result<std::optional<DBRow>> Database::GetRowPrepared(std::string_view sql, const DBArgs& args) {
  // The upper-cased copy is used only for the suffix test, so the text that is sent keeps its
  // case. Example: "select * from t limit 1" is sent unchanged, and "SELECT 1" becomes "SELECT 1
  // LIMIT 1".
  std::string text(TrimSpace(sql));
  std::string upper = text;
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (!EndsWith(upper, "LIMIT 1")) text += " LIMIT 1";
  Result<std::vector<DBRow>> rows = GetAllPrepared(text, args);
  if (!rows.ok()) return rows.status();
  if (rows->empty()) return std::optional<DBRow>();
  return std::optional<DBRow>(std::move(rows->front()));
}

Result<int64_t> Database::InsertPrepared(std::string_view sql, const DBArgs& args) {
  // Writes always run on the main pool and bypass ReadPool.
  Result<DBResult> r = db_->Run(sql, args, 0);
  if (!r.ok()) return r.status();
  return r->last_insert_id;
}

Result<int64_t> Database::UpdatePrepared(std::string_view sql, const DBArgs& args) {
  Result<DBResult> r = db_->Run(sql, args, 0);
  if (!r.ok()) return r.status();
  return r->affected_rows;
}

// ---- Opening and the published handle ----

bool ValidTablePrefix(std::string_view prefix) {
  // The check is byte-wise, so any non-ASCII byte fails. An empty prefix passes.
  for (char c : prefix) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

Status InitDB(const Config& cfg) {
  HandleState& h = Handle();
  // The write lock is held for the whole open, so GetDB callers block until the new handle is
  // published or the open fails.
  std::unique_lock<std::shared_mutex> lock(h.mu);
  DatabaseConfig section = cfg.Database;
  NormalizeDatabaseConfig(&section);
  const std::string type = section.ActiveDatabaseType();
  Result<std::shared_ptr<Database>> opened =
      type == "mysql" ? OpenMySQL(section)
                      : initSQLite3FromPath(section.Prefix, section.SQLitePath(),
                                            section.SQLite3.MaxOpenConns,
                                            section.SQLite3.MaxIdleConns);
  // A failed open leaves the published handle and its dialect as they were.
  if (!opened.ok()) return opened.status();
  // The previous handle is replaced without being closed. Its pool closes when the last holder of
  // its shared_ptr lets go.
  h.db = std::move(*opened);
  // The dialect changes only here, after a successful open, and under the same lock as the handle.
  setCurrentDBType(type);
  return Status::OK();
}

std::shared_ptr<Database> GetDB() {
  HandleState& h = Handle();
  std::shared_lock<std::shared_mutex> lock(h.mu);
  // Returning a copy keeps the handle alive for the caller even if it is cleared or replaced
  // afterwards.
  return h.db;
}

Status CloseDB() {
  HandleState& h = Handle();
  std::unique_lock<std::shared_mutex> lock(h.mu);
  if (h.db == nullptr) return Status::OK();
  // The pool closes under the write lock. Callers still holding this handle from GetDB then get
  // "sql: database is closed".
  Status s = h.db->Close();
  h.db.reset();
  return s;
}

std::shared_ptr<Database> PublishDB(std::shared_ptr<Database> db) {
  if (db == nullptr) return nullptr;
  const char* type = db->Engine() == DBEngine::kMySQL ? "mysql" : "sqlite3";
  HandleState& h = Handle();
  std::unique_lock<std::shared_mutex> lock(h.mu);
  // After the swap, `db` holds the previous handle, which goes back to the caller unclosed.
  std::swap(h.db, db);
  setCurrentDBType(type);
  return db;
}

// Example: with configured prefix "blog_", "users" gives "blog_users". An invalid configured
// prefix such as "blog-" is skipped in favour of the handle's prefix. With neither, the result is
// "tq_users".
std::string GetTableName(std::string_view base) {
  std::shared_ptr<const Config> cfg = GetConfig();
  if (cfg != nullptr && !cfg->Database.Prefix.empty() && ValidTablePrefix(cfg->Database.Prefix)) {
    return cfg->Database.Prefix + std::string(base);
  }
  std::shared_ptr<Database> db = GetDB();
  if (db != nullptr && !db->Prefix().empty()) return db->Prefix() + std::string(base);
  return "tq_" + std::string(base);
}

}  // namespace tq
