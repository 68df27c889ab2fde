// MySQLDatabase: the database handle over a MySQL or MariaDB server through
// MariaDB Connector/C. Statements with arguments run as server-side prepared
// statements; statements without arguments run as plain queries. Each pooled
// connection speaks TCP with 5-second connect, read and write time-outs, the
// configured character set and collation, and lives at most 300 s (60 s idle).
#include <mysql.h>

#include <charconv>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/database.h"
#include "core/log.h"
#include "core/strutil.h"

namespace tq {
namespace {

// One value serves as the connect, read and write time-out alike.
constexpr unsigned int kNetTimeoutSeconds = 5;
// Pool sizes, clamped by ClampPool: a size at or below zero gets the default, and a size above the
// cap gets the cap.
constexpr int kDefaultMaxOpen = 10;
constexpr int kMaxOpenCap = 50;
constexpr int kDefaultMaxIdle = 5;
constexpr int kMaxIdleCap = 10;
// Applied to every pooled connection. The pool closes a connection past either limit the next time
// it touches it.
constexpr std::chrono::seconds kConnMaxLifetime{300};
constexpr std::chrono::seconds kConnMaxIdleTime{60};

// Client error numbers after which a connection is unusable.
bool IsConnectionLost(unsigned int err) {
  // A connection that hit one of these is marked broken, so the pool closes it on return instead
  // of reusing it. Automatic reconnect is off.
  return err == 2006 /* server has gone away */ || err == 2013 /* lost connection */ ||
         err == 2055 /* lost connection (system error) */ || err == 2026 /* TLS error */;
}

// The one translation of MariaDB client errors into a Status:
// "Error <number> (<sqlstate>): <message>".
Status MySQLError(unsigned int err, const char* sqlstate, const char* message) {
  // Example: err 2013 with an empty sqlstate and a null message gives "Error 2013: unknown error"
  // with kUnavailable. The number stays in the text, and isUnknownMySQLDatabaseError searches for
  // "1049" there.
  std::string msg = "Error " + std::to_string(err);
  if (sqlstate != nullptr && *sqlstate != '\0') msg += " (" + std::string(sqlstate) + ")";
  msg += ": ";
  msg += (message != nullptr && *message != '\0') ? message : "unknown error";
  Code code = Code::kInternal;
  switch (err) {
    case 1062:  // duplicate entry
    case 1007:  // database exists
    case 1050:  // table exists
      code = Code::kAlreadyExists;
      break;
    case 1044:  // access denied to database
    case 1045:  // access denied for user
    case 1142:  // command denied
      code = Code::kPermissionDenied;
      break;
    case 1049:  // unknown database
    case 1146:  // no such table
      code = Code::kNotFound;
      break;
    case 1064:  // syntax
    case 1054:  // unknown column
    case 1210:  // wrong arguments
      code = Code::kInvalidArgument;
      break;
    default:
      // Numbers 2000 to 2999 are the client library's own errors, so unlisted connection failures
      // become kUnavailable. Any other server error stays kInternal.
      if (err >= 2000 && err < 3000) code = Code::kUnavailable;  // client and network errors
      break;
  }
  return Status(code, msg);
}

Status MySQLStatus(MYSQL* m) { return MySQLError(mysql_errno(m), mysql_sqlstate(m), mysql_error(m)); }
Status MySQLStatus(MYSQL_STMT* s) {
  return MySQLError(mysql_stmt_errno(s), mysql_stmt_sqlstate(s), mysql_stmt_error(s));
}

bool IsIdentChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Also true for an empty string. Callers reject empty names or fill defaults before relying on
// this.
bool IsIdent(std::string_view s) {
  for (char c : s) {
    if (!IsIdentChar(c)) return false;
  }
  return true;
}

bool IsIntegerType(enum_field_types t) {
  return t == MYSQL_TYPE_TINY || t == MYSQL_TYPE_SHORT || t == MYSQL_TYPE_LONG ||
         t == MYSQL_TYPE_INT24 || t == MYSQL_TYPE_LONGLONG || t == MYSQL_TYPE_YEAR;
}

bool IsFloatType(enum_field_types t) { return t == MYSQL_TYPE_FLOAT || t == MYSQL_TYPE_DOUBLE; }

// A value of the text protocol, typed by its column: integers and floats as
// numbers, everything else (bytes included) as text.
DBValue TextValue(const char* data, unsigned long len, const MYSQL_FIELD& field) {
  if (data == nullptr) return DBValue();
  std::string_view s(data, len);
  if (IsIntegerType(field.type)) {
    int64_t v = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    // Only a parse of the whole text counts. An UNSIGNED BIGINT above the int64 range overflows
    // from_chars and falls through to text.
    if (r.ec == std::errc() && r.ptr == s.data() + s.size()) return DBValue(v);
  } else if (IsFloatType(field.type)) {
    // strtod needs a NUL-terminated buffer, so the bytes are copied. The whole text must parse;
    // otherwise the value stays text.
    std::string tmp(s);
    char* end = nullptr;
    double d = std::strtod(tmp.c_str(), &end);
    if (end != nullptr && *end == '\0' && !tmp.empty()) return DBValue(d);
  }
  return DBValue(std::string(s));
}

// mysql_library_init must run once, before the first mysql_init, when the program has threads.
// call_once guards it across the pool threads.
std::once_flag g_library_once;

// What one connection needs; the password is never logged.
struct ConnParams {
  std::string host, user, password, database, charset, collation;
  // Replaced by Connect with the parsed port before any connection opens.
  unsigned int port = 3306;
};

class MySQLConn final : public DBConn {
 public:
  explicit MySQLConn(MYSQL* m) : m_(m) {}
  ~MySQLConn() override { mysql_close(m_); }
  MySQLConn(const MySQLConn&) = delete;
  MySQLConn& operator=(const MySQLConn&) = delete;

  static Result<std::unique_ptr<DBConn>> Open(const ConnParams& p) {
    std::call_once(g_library_once, [] { mysql_library_init(0, nullptr, nullptr); });
    MYSQL* m = mysql_init(nullptr);
    if (m == nullptr) return Error("mysql: out of memory");
    auto conn = std::make_unique<MySQLConn>(m);  // closes `m` on every path
    const unsigned int timeout = kNetTimeoutSeconds;
    const unsigned int protocol = MYSQL_PROTOCOL_TCP;
    const unsigned int no_infile = 0;
    // With reconnect off, a dropped connection surfaces as an error and sets broken_, so the pool
    // discards it instead of the library silently reconnecting.
    const my_bool no_reconnect = 0;
    mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
    mysql_options(m, MYSQL_OPT_READ_TIMEOUT, &timeout);
    mysql_options(m, MYSQL_OPT_WRITE_TIMEOUT, &timeout);
    mysql_options(m, MYSQL_OPT_PROTOCOL, &protocol);
    // LOAD DATA LOCAL INFILE is disabled on every connection.
    mysql_options(m, MYSQL_OPT_LOCAL_INFILE, &no_infile);
    mysql_options(m, MYSQL_OPT_RECONNECT, &no_reconnect);
    // Charset and collation are checked identifiers (see CheckCharsetAndCollation).
    if (!p.charset.empty()) {
      mysql_options(m, MYSQL_SET_CHARSET_NAME, p.charset.c_str());
      std::string names = "SET NAMES " + p.charset;
      if (!p.collation.empty()) names += " COLLATE " + p.collation;
      // The init command runs after each connect, so every pooled connection starts with the same
      // charset and collation.
      mysql_options(m, MYSQL_INIT_COMMAND, names.c_str());
    }
    // The client flags are 0, so multi-statement texts are not enabled. An empty database name
    // connects with no default database, which ensureMySQLDatabase relies on.
    if (mysql_real_connect(m, p.host.c_str(), p.user.c_str(), p.password.c_str(),
                           p.database.empty() ? nullptr : p.database.c_str(), p.port, nullptr,
                           0) == nullptr) {
      // `conn` is destroyed on this return, which closes `m`.
      return MySQLStatus(m);
    }
    return std::unique_ptr<DBConn>(std::move(conn));
  }

  Result<DBResult> Run(std::string_view sql, const DBArgs& args, size_t max_rows) override {
    // Statements without arguments use the text protocol. Statements with arguments become
    // server-side prepared statements.
    Result<DBResult> r = args.empty() ? RunText(sql, max_rows) : RunPrepared(sql, args, max_rows);
    // mysql_errno reports the connection's last error. Lost-connection numbers mark it for the
    // pool to drop.
    if (!r.ok() && IsConnectionLost(mysql_errno(m_))) broken_ = true;
    return r;
  }

  Status Ping() override {
    if (mysql_ping(m_) != 0) {
      broken_ = true;
      return MySQLStatus(m_);
    }
    return Status::OK();
  }

  bool Broken() const override { return broken_; }

 private:
  struct ResultCloser {
    void operator()(MYSQL_RES* r) const { mysql_free_result(r); }
  };
  struct StmtCloser {
    void operator()(MYSQL_STMT* s) const { mysql_stmt_close(s); }
  };

  Result<DBResult> RunText(std::string_view sql, size_t max_rows) {
    if (mysql_real_query(m_, sql.data(), sql.size()) != 0) return MySQLStatus(m_);
    DBResult out;
    // mysql_store_result reads the whole result into client memory. Rows beyond max_rows stay
    // there and are freed with `res`.
    std::unique_ptr<MYSQL_RES, ResultCloser> res(mysql_store_result(m_));
    if (res == nullptr) {
      // A null result with a nonzero field count means reading the result failed. With zero
      // fields, the statement had no result set, so its counts are reported instead.
      if (mysql_field_count(m_) != 0) return MySQLStatus(m_);
      out.affected_rows = static_cast<int64_t>(mysql_affected_rows(m_));
      out.last_insert_id = static_cast<int64_t>(mysql_insert_id(m_));
      return out;
    }
    const unsigned int ncol = mysql_num_fields(res.get());
    MYSQL_FIELD* fields = mysql_fetch_fields(res.get());
    for (unsigned int i = 0; i < ncol; ++i) out.columns.emplace_back(fields[i].name);
    // max_rows 0 reads every row.
    while (max_rows == 0 || out.rows.size() < max_rows) {
      MYSQL_ROW row = mysql_fetch_row(res.get());
      if (row == nullptr) break;
      unsigned long* lens = mysql_fetch_lengths(res.get());
      std::vector<DBValue> values;
      values.reserve(ncol);
      for (unsigned int i = 0; i < ncol; ++i) values.push_back(TextValue(row[i], lens[i], fields[i]));
      out.rows.push_back(std::move(values));
    }
    return out;
  }

  // One bound output column of a prepared statement.
  struct OutColumn {
    enum Kind { kInt, kDouble, kText } kind = kText;
    bool is_unsigned = false;
    int64_t i = 0;
    double d = 0;
    // Starts at 256 bytes. A longer value is fetched again at its full size.
    std::vector<char> buf;
    // The fetch sets this to the value's full length, which can exceed buf.size().
    unsigned long length = 0;
    my_bool is_null = 0;
    my_bool error = 0;
  };

  Result<DBResult> RunPrepared(std::string_view sql, const DBArgs& args, size_t max_rows) {
    std::unique_ptr<MYSQL_STMT, StmtCloser> stmt(mysql_stmt_init(m_));
    if (stmt == nullptr) return MySQLStatus(m_);
    if (mysql_stmt_prepare(stmt.get(), sql.data(), sql.size()) != 0) return MySQLStatus(stmt.get());
    // Example: "SELECT ? + ?" with one argument fails with "sql: expected 2 arguments, got 1"
    // before anything executes.
    const unsigned long want = mysql_stmt_param_count(stmt.get());
    if (want != args.size()) {
      return InvalidArgument("sql: expected " + std::to_string(want) + " arguments, got " +
                             std::to_string(args.size()));
    }

    // in_len is sized once, so &in_len[k] stays valid. The input buffers point into `args`, which
    // outlive the call.
    std::vector<MYSQL_BIND> in(args.size());
    std::vector<unsigned long> in_len(args.size());
    for (size_t k = 0; k < args.size(); ++k) {
      MYSQL_BIND& b = in[k];
      std::memset(&b, 0, sizeof b);
      const DBValue::Variant& v = args[k].raw();
      if (const int64_t* n = std::get_if<int64_t>(&v)) {
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        // MYSQL_BIND takes non-const pointers, hence the const_cast. The library only reads input
        // buffers.
        b.buffer = const_cast<int64_t*>(n);
      } else if (const double* d = std::get_if<double>(&v)) {
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = const_cast<double*>(d);
      } else if (const std::string* s = std::get_if<std::string>(&v)) {
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = const_cast<char*>(s->data());
        b.buffer_length = s->size();
        in_len[k] = s->size();
        b.length = &in_len[k];
      } else {
        // A NULL argument (monostate) binds as MYSQL_TYPE_NULL with no buffer.
        b.buffer_type = MYSQL_TYPE_NULL;
      }
    }
    if (!in.empty() && mysql_stmt_bind_param(stmt.get(), in.data()) != 0) {
      return MySQLStatus(stmt.get());
    }
    if (mysql_stmt_execute(stmt.get()) != 0) return MySQLStatus(stmt.get());

    DBResult out;
    std::unique_ptr<MYSQL_RES, ResultCloser> meta(mysql_stmt_result_metadata(stmt.get()));
    if (meta == nullptr) {
      if (mysql_stmt_field_count(stmt.get()) != 0) return MySQLStatus(stmt.get());
      out.affected_rows = static_cast<int64_t>(mysql_stmt_affected_rows(stmt.get()));
      out.last_insert_id = static_cast<int64_t>(mysql_stmt_insert_id(stmt.get()));
      return out;
    }
    const unsigned int ncol = mysql_num_fields(meta.get());
    MYSQL_FIELD* fields = mysql_fetch_fields(meta.get());
    // Both vectors are sized once and never resized, so the addresses bound below (&c.i, &c.d,
    // c.buf.data(), &c.length) stay valid across every fetch.
    std::vector<OutColumn> cols(ncol);
    std::vector<MYSQL_BIND> outb(ncol);
    for (unsigned int i = 0; i < ncol; ++i) {
      out.columns.emplace_back(fields[i].name);
      OutColumn& c = cols[i];
      MYSQL_BIND& b = outb[i];
      std::memset(&b, 0, sizeof b);
      if (IsIntegerType(fields[i].type)) {
        c.kind = OutColumn::kInt;
        // With is_unsigned set, the library stores unsigned values into c.i as raw 64-bit
        // patterns.
        c.is_unsigned = (fields[i].flags & UNSIGNED_FLAG) != 0;
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &c.i;
        b.is_unsigned = c.is_unsigned ? 1 : 0;
      } else if (IsFloatType(fields[i].type)) {
        c.kind = OutColumn::kDouble;
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = &c.d;
      } else {
        c.kind = OutColumn::kText;
        c.buf.resize(256);
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = c.buf.data();
        b.buffer_length = c.buf.size();
      }
      b.length = &c.length;
      b.is_null = &c.is_null;
      b.error = &c.error;
    }
    if (mysql_stmt_bind_result(stmt.get(), outb.data()) != 0) return MySQLStatus(stmt.get());
    // This buffers the whole result on the client, which mysql_stmt_fetch_column needs in order to
    // fetch a truncated column again.
    if (mysql_stmt_store_result(stmt.get()) != 0) return MySQLStatus(stmt.get());

    while (max_rows == 0 || out.rows.size() < max_rows) {
      int rc = mysql_stmt_fetch(stmt.get());
      if (rc == MYSQL_NO_DATA) break;
      // Only 1 is an error. MYSQL_DATA_TRUNCATED, returned when a text column overflowed its
      // buffer, still yields a row, and the text case below handles it.
      if (rc == 1) return MySQLStatus(stmt.get());
      std::vector<DBValue> values;
      values.reserve(ncol);
      for (unsigned int i = 0; i < ncol; ++i) {
        OutColumn& c = cols[i];
        if (c.is_null) {
          values.emplace_back();
          continue;
        }
        switch (c.kind) {
          case OutColumn::kInt:
            // Example: an UNSIGNED BIGINT 18446744073709551615 arrives as the bit pattern of -1
            // and is returned as the text "18446744073709551615". Smaller unsigned values stay
            // integers.
            if (c.is_unsigned && static_cast<uint64_t>(c.i) > static_cast<uint64_t>(INT64_MAX)) {
              values.emplace_back(std::to_string(static_cast<uint64_t>(c.i)));
            } else {
              values.emplace_back(c.i);
            }
            break;
          case OutColumn::kDouble:
            values.emplace_back(c.d);
            break;
          case OutColumn::kText: {
            // c.length holds the full length, so a value no longer than the buffer arrived whole.
            if (c.length <= c.buf.size()) {
              values.emplace_back(std::string(c.buf.data(), c.length));
              break;
            }
            // Truncated: read the whole value into a buffer of its size.
            std::string whole(c.length, '\0');
            MYSQL_BIND b;
            std::memset(&b, 0, sizeof b);
            unsigned long got = 0;
            b.buffer_type = MYSQL_TYPE_STRING;
            b.buffer = whole.data();
            b.buffer_length = whole.size();
            b.length = &got;
            // Offset 0 fetches column i of the current row again, from its first byte.
            if (mysql_stmt_fetch_column(stmt.get(), &b, i, 0) != 0) return MySQLStatus(stmt.get());
            // Never keeps more bytes than the buffer could hold.
            whole.resize(std::min<unsigned long>(got, whole.size()));
            values.emplace_back(std::move(whole));
            break;
          }
        }
      }
      out.rows.push_back(std::move(values));
    }
    return out;
  }

  // Owned by this object and closed in the destructor.
  MYSQL* const m_;
  // Set by Run and Ping, and read by the pool when the connection is released.
  bool broken_ = false;
};

// Parses a TCP port; "open mysql: ..." when it is not one.
Result<unsigned int> ParsePort(const std::string& port) {
  unsigned int v = 0;
  // from_chars accepts no sign and no blanks. Example: "3306" gives 3306, while "", "0", "65536"
  // and "33a" are refused.
  auto r = std::from_chars(port.data(), port.data() + port.size(), v);
  if (port.empty() || r.ec != std::errc() || r.ptr != port.data() + port.size() || v == 0 ||
      v > 65535) {
    return InvalidArgument("open mysql: invalid port \"" + port + "\"");
  }
  return v;
}

// Example: with default 10 and cap 50, a value of 0 gives 10, 100 gives 50, and 20 stays 20.
int ClampPool(int64_t v, int def, int cap) {
  if (v <= 0) return def;
  if (v > cap) return cap;
  return static_cast<int>(v);
}

// Opens a pool and pings it; a failed ping closes the pool and gives the ping
// error unchanged; a port that is not one gives "open mysql: ...".
Result<std::shared_ptr<DBPool>> Connect(const ConnParams& params_in, const std::string& port,
                                        DBPoolLimits limits) {
  Result<unsigned int> p = ParsePort(port);
  if (!p.ok()) return p.status();
  ConnParams params = params_in;
  params.port = *p;
  // The factory captures a copy of the parameters with the parsed port, so each connection the
  // pool opens later uses the same settings.
  auto pool = std::make_shared<DBPool>(limits, [params] { return MySQLConn::Open(params); });
  // Ping opens the first connection, so connect errors such as an unknown database surface here.
  if (Status s = pool->Ping(); !s.ok()) {
    (void)pool->Close();
    return s;
  }
  return pool;
}

DBPoolLimits PoolLimits(int64_t max_open, int64_t max_idle) {
  DBPoolLimits l;
  l.max_open = ClampPool(max_open, kDefaultMaxOpen, kMaxOpenCap);
  l.max_idle = ClampPool(max_idle, kDefaultMaxIdle, kMaxIdleCap);
  l.max_lifetime = kConnMaxLifetime;
  l.max_idle_time = kConnMaxIdleTime;
  return l;
}

// The trimmed name, or why it cannot name a database.
Result<std::string> sanitizeMySQLDatabaseName(std::string_view name) {
  // Example: "  shop_1 " gives "shop_1", while "my-db" is refused. The 64 limit counts bytes.
  std::string n = TrimSpaceCopy(name);
  if (n.empty()) return InvalidArgument("empty database name");
  if (n.size() > 64) return InvalidArgument("database name too long");
  if (!IsIdent(n)) {
    return InvalidArgument("invalid database name \"" + n +
                           "\" (use letters, digits, underscore only)");
  }
  return n;
}

Status CheckCharsetAndCollation(const std::string& charset, const std::string& collation) {
  // Both names are pasted into SET NAMES and CREATE DATABASE text, so only letters, digits and
  // underscore pass.
  if (!IsIdent(charset)) return InvalidArgument("invalid charset");
  if (!IsIdent(collation)) return InvalidArgument("invalid collation");
  return Status::OK();
}

bool isUnknownMySQLDatabaseError(const Status& s) {
  // Matches on message text. The number comes from the "Error 1049" prefix that MySQLError writes.
  std::string m = AsciiLower(s.message());
  return Contains(m, "unknown database") || Contains(m, "1049") ||
         (Contains(m, "schema") && Contains(m, "does not exist"));
}

// Creates `name` on the server when it lacks it; true when created. Requires:
// the name is sanitised and defaults are filled.
Result<bool> ensureMySQLDatabase(const std::string& user, const std::string& password,
                                 const std::string& host, const std::string& port,
                                 const std::string& name, const std::string& charset,
                                 const std::string& collation) {
  // With no database, the connection has no default schema, since the target may not exist yet.
  // With an empty charset, Open skips SET NAMES.
  ConnParams server{host, user, password, "", "", ""};
  DBPoolLimits one;
  one.max_open = 1;
  one.max_idle = 1;
  Result<std::shared_ptr<DBPool>> pool = Connect(server, port, one);
  if (!pool.ok()) return pool.status().Wrap("ping mysql server");
  // The server connection closes when `pool` goes out of scope.
  Result<DBResult> count = (*pool)->Run(
      "SELECT COUNT(1) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = ?", {name}, 1);
  if (!count.ok()) return count.status();
  // A count above zero means the database already exists, so nothing is created and the result is
  // false.
  if (!count->rows.empty() && !count->rows[0].empty() && ToInt64(count->rows[0][0]) > 0) {
    return false;
  }
  if (Status s = CheckCharsetAndCollation(charset, collation); !s.ok()) return s;
  // Name, charset and collation are checked identifiers.
  Status s = (*pool)->Exec("CREATE DATABASE `" + name + "` DEFAULT CHARACTER SET " + charset +
                           " COLLATE " + collation);
  if (!s.ok()) return s;
  return true;
}

// The one MySQL open behind InitDB, OpenMySQL and OpenMySQLEndpoint.
Result<std::shared_ptr<Database>> initMySQLFromEndpointOpts(const MySQLEndpoint& ep,
                                                            bool allow_create) {
  // The prefix is checked before anything else, so an invalid prefix fails even when the other
  // fields are also wrong.
  if (!ValidTablePrefix(ep.prefix)) {
    return InvalidArgument("invalid table prefix \"" + ep.prefix +
                           "\": only ASCII letters, digits and underscore are allowed");
  }
  std::string host = TrimSpaceCopy(ep.host);
  std::string port = TrimSpaceCopy(ep.port);
  std::string database = TrimSpaceCopy(ep.database);
  std::string charset = TrimSpaceCopy(ep.charset);
  std::string collation = TrimSpaceCopy(ep.collation);
  // The two required fields are tested on trimmed text before the name is sanitised.
  if (database.empty()) return InvalidArgument("mysql database name is required");
  if (TrimSpace(ep.user).empty()) return InvalidArgument("mysql user is required");
  Result<std::string> name = sanitizeMySQLDatabaseName(database);
  if (!name.ok()) return name.status();
  database = *name;
  if (host.empty()) host = "127.0.0.1";
  if (port.empty()) port = "3306";
  if (charset.empty()) charset = "utf8mb4";
  if (collation.empty()) collation = "utf8mb4_unicode_ci";
  const std::string prefix = ep.prefix.empty() ? "tq_" : ep.prefix;
  if (Status s = CheckCharsetAndCollation(charset, collation); !s.ok()) return s;

  const ConnParams params{host, ep.user, ep.password, database, charset, collation};
  const DBPoolLimits limits = PoolLimits(ep.max_open_conns, ep.max_idle_conns);
  Result<std::shared_ptr<DBPool>> pool = Connect(params, port, limits);
  if (!pool.ok()) {
    const Status first = pool.status();
    // Creation is tried only for an unknown-database error when allowed. Any other failure, and
    // every failure in OpenExistingMySQLEndpoint, returns the first ping error wrapped.
    if (!allow_create || !isUnknownMySQLDatabaseError(first)) return first.Wrap("ping mysql");
    Result<bool> created =
        ensureMySQLDatabase(ep.user, ep.password, host, port, database, charset, collation);
    if (!created.ok()) {
      // Keeps the code of the create failure, and appends the first connect error's message for
      // context.
      return Status(created.status().code(), "create mysql database \"" + database +
                                                 "\": " + created.status().message() +
                                                 " (original: " + first.message() + ")");
    }
    // One retry after the create step. This also happens when ensure found the database already
    // present (false), but then no creation is logged.
    pool = Connect(params, port, limits);
    if (!pool.ok()) return pool.status().Wrap("ping mysql after create");
    if (*created) {
      Logf("MySQL database created: {} (charset={} collation={})", database, charset, collation);
    }
  }
  // Host, port, database and prefix are logged, never the user or password.
  Logf("MySQL connected: {}:{}/{} (prefix={})", host, port, database, prefix);
  return std::shared_ptr<Database>(std::make_shared<MySQLDatabase>(std::move(*pool), prefix));
}

}  // namespace

Result<std::shared_ptr<Database>> OpenMySQLEndpoint(const MySQLEndpoint& ep) {
  return initMySQLFromEndpointOpts(ep, true);
}

Result<std::shared_ptr<Database>> OpenExistingMySQLEndpoint(const MySQLEndpoint& ep) {
  return initMySQLFromEndpointOpts(ep, false);
}

bool IsUnknownMySQLDatabaseError(const Status& s) { return isUnknownMySQLDatabaseError(s); }

Result<std::shared_ptr<Database>> OpenMySQL(const DatabaseConfig& section) {
  // The section is normalised on a copy, so the caller's configuration is unchanged.
  DatabaseConfig d = section;
  NormalizeDatabaseConfig(&d);
  MySQLEndpoint ep;
  ep.prefix = d.Prefix;
  ep.host = d.MySQL.Host;
  ep.port = d.MySQL.Port;
  ep.user = d.MySQL.User;
  ep.password = d.MySQL.Password;
  ep.database = d.MySQL.Database;
  ep.charset = d.MySQL.Charset;
  ep.collation = d.MySQL.Collation;
  ep.max_open_conns = d.MySQL.MaxOpenConns;
  ep.max_idle_conns = d.MySQL.MaxIdleConns;
  return initMySQLFromEndpointOpts(ep, true);
}

// Unlike the open path, the name is checked before the user. The prefix and pool sizes are
// ignored.
Result<bool> EnsureMySQLDatabaseExists(const MySQLEndpoint& ep) {
  std::string host = TrimSpaceCopy(ep.host);
  std::string port = TrimSpaceCopy(ep.port);
  std::string charset = TrimSpaceCopy(ep.charset);
  std::string collation = TrimSpaceCopy(ep.collation);
  Result<std::string> name = sanitizeMySQLDatabaseName(ep.database);
  if (!name.ok()) return name.status();
  if (TrimSpace(ep.user).empty()) return InvalidArgument("mysql user is required");
  if (host.empty()) host = "127.0.0.1";
  if (port.empty()) port = "3306";
  if (charset.empty()) charset = "utf8mb4";
  if (collation.empty()) collation = "utf8mb4_unicode_ci";
  return ensureMySQLDatabase(ep.user, ep.password, host, port, *name, charset, collation);
}

}  // namespace tq
