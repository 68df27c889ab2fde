// Database layer overhead: single-row primary-key reads and inserts per
// second through the Database interface, beside the same statements on the
// engines' C APIs (prepared, bound and run per call in both cases).
// SQLite always; MariaDB when TQ_TEST_MYSQL_HOST and friends are set.
#include <mysql.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "core/database.h"

using Clock = std::chrono::steady_clock;

namespace {

// Each run inserts ids 0 to kRows-1 and then reads the same ids back, so every read finds exactly
// one row.
constexpr int kRows = 5000;

// Calls fn once with each of 0 to n-1 and divides the count by the wall time, so the work inside
// the lambda, such as building the name string, counts too. For example, 5000 calls in 0.25 s give
// 20000/s.
double PerSecond(int n, const std::function<void(int)>& fn) {
  auto start = Clock::now();
  for (int i = 0; i < n; ++i) fn(i);
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  return n / secs;
}

// The overhead is the share by which our rate falls short of the C API's. For example, direct
// 20000/s and ours 18000/s print 10.0%. It turns negative when the layer comes out faster.
void Report(const char* engine, const char* op, double ours, double direct) {
  std::printf("%-8s %-7s ours %10.0f/s   C API %10.0f/s   overhead %5.1f%%\n", engine, op, ours,
              direct, 100.0 * (direct - ours) / direct);
}

void BenchSQLite() {
  // mkdtemp rewrites the XXXXXX in place, so the template has to be a writable array, not a
  // literal.
  char tmpl[] = "/tmp/tq-dbbench-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  auto db = tq::initSQLite3FromPath("b_", dir + "/ours.db", 1, 1);
  if (!db.ok()) {
    std::printf("sqlite: %s\n", db.status().message().c_str());
    return;
  }
  (void)(*db)->Exec("CREATE TABLE b_t (id INTEGER PRIMARY KEY, name TEXT)");
  (void)(*db)->Exec("PRAGMA synchronous=OFF");
  // The (void) casts drop each result, so a failing statement still counts toward the rate.
  double ins = PerSecond(kRows, [&](int i) {
    (void)(*db)->InsertPrepared("INSERT INTO b_t (id, name) VALUES (?, ?)",
                                {int64_t{i}, "row" + std::to_string(i)});
  });
  double get = PerSecond(kRows, [&](int i) {
    (void)(*db)->GetOnePrepared("SELECT name FROM b_t WHERE id = ?", {int64_t{i}});
  });
  (void)(*db)->Close();

  sqlite3* raw = nullptr;
  // A second file in the same directory, so the C API run starts from an empty table rather than
  // the one the layer filled.
  sqlite3_open((dir + "/direct.db").c_str(), &raw);
  // The journal the server's handle uses (write-ahead log), so that only the
  // layer's own cost differs.
  sqlite3_exec(raw,
               "PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON; PRAGMA synchronous=OFF; "
               "CREATE TABLE b_t (id INTEGER PRIMARY KEY, name TEXT)",
               nullptr, nullptr, nullptr);
  double ins_raw = PerSecond(kRows, [&](int i) {
    sqlite3_stmt* st = nullptr;
    // Each call prepares, binds, steps and finalizes its own statement, the same per-call cost the
    // layer pays.
    sqlite3_prepare_v2(raw, "INSERT INTO b_t (id, name) VALUES (?, ?)", -1, &st, nullptr);
    std::string name = "row" + std::to_string(i);
    sqlite3_bind_int64(st, 1, i);
    // SQLITE_TRANSIENT makes SQLite copy the text, because name is destroyed when the lambda
    // returns. The -1 length means it reads up to the terminating NUL.
    sqlite3_bind_text(st, 2, name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(st);
    sqlite3_finalize(st);
  });
  double get_raw = PerSecond(kRows, [&](int i) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(raw, "SELECT name FROM b_t WHERE id = ?", -1, &st, nullptr);
    sqlite3_bind_int64(st, 1, i);
    if (sqlite3_step(st) == SQLITE_ROW) {
      // Copies the column out, so the read pays for taking the value and not only for stepping.
      std::string v(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    }
    sqlite3_finalize(st);
  });
  sqlite3_close(raw);
  Report("sqlite", "insert", ins, ins_raw);
  Report("sqlite", "read", get, get_raw);
  // Removing the whole directory also takes any side files the write-ahead journal leaves beside
  // each database.
  std::string rm = "rm -rf " + dir;
  (void)std::system(rm.c_str());
}

void BenchMySQL() {
  const char* host = std::getenv("TQ_TEST_MYSQL_HOST");
  if (host == nullptr) {
    std::printf("mysql    skipped (no test server)\n");
    return;
  }
  tq::MySQLEndpoint ep;
  ep.prefix = "b_";
  ep.host = host;
  ep.port = std::getenv("TQ_TEST_MYSQL_PORT");
  ep.user = std::getenv("TQ_TEST_MYSQL_USER");
  ep.password = std::getenv("TQ_TEST_MYSQL_PASSWORD");
  ep.database = "tq_bench";
  // One open and one idle connection keep every statement on a single connection, like the single
  // direct connection below.
  ep.max_open_conns = 1;
  ep.max_idle_conns = 1;
  auto db = tq::OpenMySQLEndpoint(ep);
  if (!db.ok()) {
    std::printf("mysql: %s\n", db.status().message().c_str());
    return;
  }
  (void)(*db)->Exec("DROP TABLE IF EXISTS b_t");
  (void)(*db)->Exec("DROP TABLE IF EXISTS b_raw");
  (void)(*db)->Exec("CREATE TABLE b_t (id BIGINT PRIMARY KEY, name VARCHAR(64))");
  (void)(*db)->Exec("CREATE TABLE b_raw (id BIGINT PRIMARY KEY, name VARCHAR(64))");
  // The layer writes b_t and the C API writes b_raw, so the second run does not hit the same
  // primary keys.
  double ins = PerSecond(kRows, [&](int i) {
    (void)(*db)->InsertPrepared("INSERT INTO b_t (id, name) VALUES (?, ?)",
                                {int64_t{i}, "row" + std::to_string(i)});
  });
  double get = PerSecond(kRows, [&](int i) {
    (void)(*db)->GetOnePrepared("SELECT name FROM b_t WHERE id = ?", {int64_t{i}});
  });

  MYSQL* m = mysql_init(nullptr);
  if (!mysql_real_connect(m, ep.host.c_str(), ep.user.c_str(), ep.password.c_str(), "tq_bench",
                          static_cast<unsigned>(std::atoi(ep.port.c_str())), nullptr, 0)) {
    std::printf("mysql direct: %s\n", mysql_error(m));
    return;
  }
  // Runs one statement per call: init, prepare, bind, execute, optionally fetch one row, then
  // close. When name is null only b[0] is filled, which matches the one placeholder of the SELECT.
  auto run = [&](const char* sql, long long id, const std::string* name, bool fetch) {
    MYSQL_STMT* st = mysql_stmt_init(m);
    mysql_stmt_prepare(st, sql, std::strlen(sql));
    MYSQL_BIND b[2];
    // Zeroing leaves the fields not set below, such as b[0].length and is_null, as null pointers.
    std::memset(b, 0, sizeof b);
    b[0].buffer_type = MYSQL_TYPE_LONGLONG;
    b[0].buffer = &id;
    // b[1].length points at len, so len has to live until execute has run.
    unsigned long len = name ? name->size() : 0;
    if (name) {
      b[1].buffer_type = MYSQL_TYPE_STRING;
      b[1].buffer = const_cast<char*>(name->data());
      b[1].buffer_length = len;
      b[1].length = &len;
    }
    mysql_stmt_bind_param(st, b);
    mysql_stmt_execute(st);
    if (fetch) {
      // A 64-byte buffer is as wide as the VARCHAR(64) column. r.length receives the length
      // actually fetched.
      char out[64];
      unsigned long out_len = 0;
      MYSQL_BIND r;
      std::memset(&r, 0, sizeof r);
      r.buffer_type = MYSQL_TYPE_STRING;
      r.buffer = out;
      r.buffer_length = sizeof out;
      r.length = &out_len;
      mysql_stmt_bind_result(st, &r);
      mysql_stmt_fetch(st);
    }
    mysql_stmt_close(st);
  };
  double ins_raw = PerSecond(kRows, [&](int i) {
    std::string name = "row" + std::to_string(i);
    run("INSERT INTO b_raw (id, name) VALUES (?, ?)", i, &name, false);
  });
  double get_raw = PerSecond(kRows, [&](int i) {
    run("SELECT name FROM b_raw WHERE id = ?", i, nullptr, true);
  });
  mysql_close(m);
  (void)(*db)->Exec("DROP DATABASE tq_bench");
  (void)(*db)->Close();
  Report("mariadb", "insert", ins, ins_raw);
  Report("mariadb", "read", get, get_raw);
}

}  // namespace

int main() {
  std::printf("Database layer: %d single-row statements each, one connection\n", kRows);
  BenchSQLite();
  BenchMySQL();
  return 0;
}
