// SQLite3Database: the database handle over one SQLite file through the SQLite
// C API. Each pooled connection enforces foreign keys and waits up to 5 s for a
// lock held by another connection.
#include <sqlite3.h>

#include <algorithm>
#include <mutex>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>

#include "core/database.h"
#include "core/fsutil.h"
#include "core/internal/wal_checkpointer.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/strutil.h"

namespace tq {
namespace {

constexpr const char* kDefaultSQLiteFile = "./data/tolvanic.db";
constexpr int kBusyTimeoutMs = 5000;

// Read connections beside the writer: two per core, 4 to 32 (fewer leave
// the handlers queueing for them). Each keeps a small page cache of its
// own; the system's file cache holds the rest.
int ReaderConnections() {
  const unsigned cores = std::thread::hardware_concurrency();
  return static_cast<int>(std::clamp(cores * 2, 4u, 32u));
}
constexpr const char* kReaderCache = "PRAGMA cache_size = -512";         // KiB
constexpr const char* kNewFilePageSize = "PRAGMA page_size = 8192";

// The library counts every allocation under one process-wide lock unless told
// not to; nothing here reads those counts, and with many readers the lock
// queues them on every step of a statement. Only possible before the library
// starts, so done before the first connection (later calls change nothing).
void LeaveMemoryUncounted() {
  static std::once_flag once;
  std::call_once(once, [] { (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
}

// The one translation of SQLite result codes into a Status: the connection's
// message when it has one for this code, else the library's text for it.
Status SQLiteStatus(sqlite3* db, int rc) {
  std::string msg;
  if (db != nullptr && (sqlite3_extended_errcode(db) & 0xff) == (rc & 0xff)) {
    msg = sqlite3_errmsg(db);
  } else {
    msg = sqlite3_errstr(rc);
  }
  Code code = Code::kInternal;
  switch (rc & 0xff) {
    case SQLITE_CONSTRAINT:
      code = (rc == SQLITE_CONSTRAINT_UNIQUE || rc == SQLITE_CONSTRAINT_PRIMARYKEY)
                 ? Code::kAlreadyExists
                 : Code::kInvalidArgument;
      break;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      code = Code::kUnavailable;
      break;
    case SQLITE_CANTOPEN:
      code = Code::kNotFound;
      break;
    case SQLITE_PERM:
    case SQLITE_READONLY:
    case SQLITE_AUTH:
      code = Code::kPermissionDenied;
      break;
    case SQLITE_ERROR:
    case SQLITE_RANGE:
    case SQLITE_MISMATCH:
    case SQLITE_TOOBIG:
      code = Code::kInvalidArgument;
      break;
    default:
      break;
  }
  return Status(code, msg);
}

struct StmtCloser {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtCloser>;

class SQLiteConn final : public DBConn {
 public:
  explicit SQLiteConn(sqlite3* db) : db_(db) {}
  ~SQLiteConn() override {
    cache_.clear();
    sqlite3_close_v2(db_);
  }
  SQLiteConn(const SQLiteConn&) = delete;
  SQLiteConn& operator=(const SQLiteConn&) = delete;

  // Opens the file (creating it) and switches foreign keys on; fails when
  // the library cannot enforce them. A reader refuses every write. A writer
  // leaves its checkpoints to `checkpointer` when one is given.
  static Result<std::unique_ptr<DBConn>> Open(
      const std::string& path, bool reader = false,
      std::shared_ptr<internal::WalCheckpointer> checkpointer = nullptr) {
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &raw,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                             nullptr);
    auto conn = std::make_unique<SQLiteConn>(raw);  // closes `raw` on every path
    if (rc != SQLITE_OK) return SQLiteStatus(raw, rc);
    sqlite3_extended_result_codes(raw, 1);
    sqlite3_busy_timeout(raw, kBusyTimeoutMs);
    Result<DBResult> on = conn->Run("PRAGMA foreign_keys = ON", {}, 0);
    if (!on.ok()) return on.status();
    Result<DBResult> check = conn->Run("PRAGMA foreign_keys", {}, 1);
    if (!check.ok()) return check.status();
    if (check->rows.empty() || ToInt64(check->rows[0][0]) != 1) {
      return Error("sqlite: foreign keys cannot be enforced by this library");
    }
    // In WAL mode a commit is lost to a crash of the process only if it was
    // never written; NORMAL skips the sync of every commit, not the write.
    Result<DBResult> sync = conn->Run("PRAGMA synchronous = NORMAL", {}, 0);
    if (!sync.ok()) return sync.status();
    if (reader) {
      for (const char* pragma : {"PRAGMA query_only = ON", kReaderCache}) {
        Result<DBResult> r = conn->Run(pragma, {}, 0);
        if (!r.ok()) return r.status();
      }
    } else if (checkpointer != nullptr) {
      checkpointer->Attach(raw);
      conn->checkpointer_ = std::move(checkpointer);
    }
    return std::unique_ptr<DBConn>(std::move(conn));
  }

  Result<DBResult> Run(std::string_view sql, const DBArgs& args, size_t max_rows) override {
    Result<sqlite3_stmt*> prepared = Prepare(sql);
    if (!prepared.ok()) return prepared.status();
    DBResult out;
    if (*prepared == nullptr) return out;  // blank text or comments only
    // The statement stays cached; it is reset for the next use on every path.
    struct Reset {
      sqlite3_stmt* s;
      sqlite3_stmt* get() const { return s; }
      ~Reset() {
        sqlite3_reset(s);
        sqlite3_clear_bindings(s);
      }
    } stmt{*prepared};
    if (Status s = Bind(stmt.get(), args); !s.ok()) return s;

    const int ncol = sqlite3_column_count(stmt.get());
    out.columns.reserve(static_cast<size_t>(ncol));
    for (int i = 0; i < ncol; ++i) {
      const char* name = sqlite3_column_name(stmt.get(), i);
      out.columns.emplace_back(name == nullptr ? "" : name);
    }
    while (max_rows == 0 || out.rows.size() < max_rows) {
      int rc = sqlite3_step(stmt.get());
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) return SQLiteStatus(db_, rc);
      std::vector<DBValue> row;
      row.reserve(static_cast<size_t>(ncol));
      for (int i = 0; i < ncol; ++i) row.push_back(ReadColumn(stmt.get(), i));
      out.rows.push_back(std::move(row));
    }
    if (ncol == 0) {
      out.affected_rows = sqlite3_changes64(db_);
      out.last_insert_id = sqlite3_last_insert_rowid(db_);
    }
    return out;
  }

  // Reads the schema, so that a file that is not a database fails here.
  Status Ping() override {
    Result<DBResult> r = Run("SELECT count(*) FROM sqlite_master", {}, 1);
    return r.ok() ? Status::OK() : r.status();
  }

 private:
  // The prepared statement for `sql`, from the connection's cache or newly
  // prepared and cached (null for a text without a statement).
  Result<sqlite3_stmt*> Prepare(std::string_view sql) {
    std::string key(sql);
    if (auto it = cache_.find(key); it != cache_.end()) return it->second.get();
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &raw, &tail);
    if (rc != SQLITE_OK) return SQLiteStatus(db_, rc);
    Stmt stmt(raw);
    if (stmt == nullptr) return static_cast<sqlite3_stmt*>(nullptr);
    if (Status s = RefuseSecondStatement(tail, sql.data() + sql.size()); !s.ok()) return s;
    if (cache_.size() >= kStatementCacheSize) cache_.clear();
    return cache_.emplace(std::move(key), std::move(stmt)).first->second.get();
  }

  static constexpr size_t kStatementCacheSize = 128;
  std::unordered_map<std::string, Stmt> cache_;  // this connection's statements

  // A text may hold one statement; what follows it must be blanks or comments.
  Status RefuseSecondStatement(const char* tail, const char* end) {
    while (tail < end && (IsSpace(*tail) || *tail == ';')) ++tail;
    if (tail >= end) return Status::OK();
    sqlite3_stmt* raw = nullptr;
    int rc = sqlite3_prepare_v2(db_, tail, static_cast<int>(end - tail), &raw, nullptr);
    Stmt next(raw);
    if (rc != SQLITE_OK) return SQLiteStatus(db_, rc);
    if (next != nullptr) return InvalidArgument("sqlite: more than one statement in one text");
    return Status::OK();
  }

  static bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  }

  Status Bind(sqlite3_stmt* stmt, const DBArgs& args) {
    const int want = sqlite3_bind_parameter_count(stmt);
    if (static_cast<size_t>(want) != args.size()) {
      return InvalidArgument("sql: expected " + std::to_string(want) + " arguments, got " +
                             std::to_string(args.size()));
    }
    for (size_t i = 0; i < args.size(); ++i) {
      const int pos = static_cast<int>(i) + 1;
      const DBValue::Variant& v = args[i].raw();
      int rc = SQLITE_OK;
      if (const int64_t* n = std::get_if<int64_t>(&v)) {
        rc = sqlite3_bind_int64(stmt, pos, *n);
      } else if (const double* d = std::get_if<double>(&v)) {
        rc = sqlite3_bind_double(stmt, pos, *d);
      } else if (const std::string* s = std::get_if<std::string>(&v)) {
        rc = sqlite3_bind_text64(stmt, pos, s->data(), s->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
      } else {
        rc = sqlite3_bind_null(stmt, pos);
      }
      if (rc != SQLITE_OK) return SQLiteStatus(db_, rc);
    }
    return Status::OK();
  }

  static DBValue ReadColumn(sqlite3_stmt* stmt, int i) {
    switch (sqlite3_column_type(stmt, i)) {
      case SQLITE_INTEGER:
        return DBValue(static_cast<int64_t>(sqlite3_column_int64(stmt, i)));
      case SQLITE_FLOAT:
        return DBValue(sqlite3_column_double(stmt, i));
      case SQLITE_TEXT:
      case SQLITE_BLOB: {
        // Bytes become text of the same bytes.
        const void* p = sqlite3_column_blob(stmt, i);
        int n = sqlite3_column_bytes(stmt, i);
        if (p == nullptr || n <= 0) return DBValue(std::string());
        return DBValue(std::string(static_cast<const char*>(p), static_cast<size_t>(n)));
      }
      default:
        return DBValue();
    }
  }

  sqlite3* const db_;
  // Outlives db_ (members go after the destructor's body): its hook is db_'s.
  std::shared_ptr<internal::WalCheckpointer> checkpointer_;
};

}  // namespace

Result<std::shared_ptr<Database>> initSQLite3FromPath(std::string_view prefix, std::string_view path,
                                                      int64_t max_open_conns,
                                                      int64_t max_idle_conns) {
  if (!ValidTablePrefix(prefix)) {
    return InvalidArgument("invalid table prefix \"" + std::string(prefix) +
                           "\": only ASCII letters, digits and underscore are allowed");
  }
  std::string file = TrimSpaceCopy(path);
  if (file.empty()) file = kDefaultSQLiteFile;
  const std::string dir = DirName(file);
  if (!dir.empty() && dir != ".") {
    if (Status s = MakeDirs(dir, 0755); !s.ok()) return s.Wrap("create db dir");
  }
  Result<std::string> abs = AbsPath(file);
  if (!abs.ok()) return abs.status();
  if (!sqlite3_threadsafe()) return Error("open sqlite: library built without thread support");
  LeaveMemoryUncounted();

  DBPoolLimits limits;
  limits.max_open = max_open_conns <= 0 ? 1 : static_cast<int>(std::min<int64_t>(max_open_conns, 1024));
  limits.max_idle = 0;  // idle connections are kept; only the open limit applies
  (void)max_idle_conns;
  const std::string abs_path = *abs;
  // The writers' checkpoints run on a thread of their own (the hook acts in
  // WAL mode only). The writers share it and keep it: it ends, with its
  // connection, when the last of them is closed, as when the pool closes.
  struct Shared {
    std::mutex mu;
    std::weak_ptr<internal::WalCheckpointer> current;
  };
  auto shared = std::make_shared<Shared>();
  auto pool = std::make_shared<DBPool>(limits, [abs_path, shared] {
    std::shared_ptr<internal::WalCheckpointer> checkpointer;
    {
      std::lock_guard<std::mutex> lock(shared->mu);
      checkpointer = shared->current.lock();
      if (checkpointer == nullptr) {
        checkpointer = std::make_shared<internal::WalCheckpointer>(abs_path);
        shared->current = checkpointer;
      }
    }
    return SQLiteConn::Open(abs_path, false, std::move(checkpointer));
  });
  if (Status s = pool->Ping(); !s.ok()) {
    (void)pool->Close();
    return s.Wrap("ping sqlite");
  }
  // Write-ahead logging: readers work beside the one writer on their own
  // connections. Where the file system cannot share the log's index, the
  // file keeps its journal and every statement runs on the pool above.
  std::shared_ptr<DBPool> readers;
  // A new file gets pages of 8 KiB: a document's text and its full-text copy
  // then take fewer pages, so a commit writes fewer frames to the log. An
  // existing file keeps its size (the setting then changes nothing).
  (void)pool->Run(kNewFilePageSize, {}, 0);
  Result<DBResult> mode = pool->Run("PRAGMA journal_mode = WAL", {}, 1);
  if (mode.ok() && !mode->rows.empty() && mode->rows[0].size() == 1 &&
      AsciiLower(ToString(mode->rows[0][0])) == "wal") {
    DBPoolLimits rl;
    rl.max_open = ReaderConnections();
    rl.max_idle = 0;
    readers = std::make_shared<DBPool>(rl, [abs_path] { return SQLiteConn::Open(abs_path, true); });
    if (Status s = readers->Ping(); !s.ok()) {
      Logf("SQLite readers unavailable, reading on the writer: {}", s.message());
      (void)readers->Close();
      readers = nullptr;
    }
  } else {
    Logf("SQLite: write-ahead log unavailable ({}), one connection for everything",
         mode.ok() ? "journal kept" : mode.status().message());
  }
  const std::string pfx = prefix.empty() ? "tq_" : std::string(prefix);
  Logf("SQLite connected: {} (prefix={})", abs_path, pfx);
  return std::shared_ptr<Database>(
      std::make_shared<SQLite3Database>(std::move(pool), pfx, std::move(readers)));
}

}  // namespace tq
