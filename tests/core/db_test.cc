/*
 * Tests the database layer. It covers DBValue conversions, the table prefix rule, DBPool driven by
 * a fake connection, open-time refusals for MySQL and SQLite, and the SQLite WAL setup with its
 * reader connections and checkpoint thread. It also covers the dialect SQL builders and behaviour
 * shared by both engines. DBFixture runs the parameterised suites once per engine and skips MySQL
 * when TQ_TEST_MYSQL_HOST is unset. Several tests change the working directory or the global
 * dialect and restore them in TearDown.
 */
#include "core/database.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/config.h"
#include "core/dialect.h"
#include "core/internal/wal_checkpointer.h"
#include "core/strutil.h"
#include "db_fixture.h"

namespace tq {
namespace {

using testing_db::DBFixture;

// ---- Row values ----

TEST(DBValue, ToInt64ReadsEveryKind) {
  // Floats truncate toward zero (7.9→7, -7.9→-7), and a float outside int64 range gives 0. Text is
  // read as leading blanks, a sign and digits, and the rest is ignored ("12abc"→12, "7.9"→7). Text
  // one past INT64_MAX gives 0 rather than being clamped.
  const struct {
    DBValue in;
    int64_t want;
    const char* what;
  } kCases[] = {
      {DBValue(), 0, "null"},
      {DBValue(42), 42, "int 42"},
      {DBValue(int64_t{-9}), -9, "int -9"},
      {DBValue(7.9), 7, "float 7.9"},
      {DBValue(-7.9), -7, "float -7.9"},
      {DBValue(1e300), 0, "float out of range"},
      {DBValue("42"), 42, "text 42"},
      {DBValue("7.9"), 7, "text 7.9"},
      {DBValue("-7.9"), -7, "text -7.9"},
      {DBValue("12abc"), 12, "text 12abc"},
      {DBValue("  +5"), 5, "text with blanks and sign"},
      {DBValue("abc"), 0, "text without digits"},
      {DBValue(""), 0, "empty text"},
      {DBValue("-9223372036854775808"), INT64_MIN, "text minimum"},
      {DBValue("9223372036854775808"), 0, "text above maximum"},
      {DBValue(true), 1, "bool binds as 1"},
  };
  for (const auto& c : kCases) EXPECT_EQ(ToInt64(c.in), c.want) << c.what;
}

TEST(DBValue, ToStringReadsEveryKind) {
  // The three-byte string with an embedded NUL checks that ToString keeps the bytes after the NUL.
  const std::string bytes("a\0b", 3);
  // Doubles print in shortest form: 0.1 stays "0.1", 100.0 drops its fraction, and 1e21 switches
  // to exponent form.
  const struct {
    DBValue in;
    std::string want;
  } kCases[] = {
      {DBValue(), ""},           {DBValue(42), "42"},     {DBValue(-3), "-3"},
      {DBValue("text"), "text"}, {DBValue(2.5), "2.5"},   {DBValue(0.1), "0.1"},
      {DBValue(1e21), "1e+21"},  {DBValue(100.0), "100"}, {DBValue(bytes), bytes},
  };
  for (const auto& c : kCases) EXPECT_EQ(ToString(c.in), c.want) << c.want;
}

TEST(DBValue, RowReadersTreatMissingColumnsAsNull) {
  // A column missing from the row reads as null, so ToInt64 gives 0 and ToString gives "".
  DBRow row{{"id", DBValue(7)}, {"name", DBValue("x")}};
  EXPECT_EQ(ToInt64(row, "id"), 7);
  EXPECT_EQ(ToString(row, "name"), "x");
  EXPECT_EQ(ToInt64(row, "missing"), 0);
  EXPECT_EQ(ToString(row, "missing"), "");
}

// ---- Prefixes and table names ----

TEST(DBTablePrefix, AcceptsOnlyLettersDigitsUnderscore) {
  // The empty prefix is valid. Anything else outside ASCII letters, digits and underscore is
  // refused, including a trailing space or a non-ASCII letter, because the prefix is glued onto
  // table names as GetTableName shows.
  const struct {
    const char* prefix;
    bool ok;
  } kCases[] = {
      {"", true},      {"tq_", true},     {"Site_2_", true}, {"a-b_", false},
      {"tq_ ", false}, {"x;drop", false}, {"t.q_", false},   {"é_", false},
  };
  for (const auto& c : kCases) EXPECT_EQ(ValidTablePrefix(c.prefix), c.ok) << c.prefix;
}

// ---- The pool ----

class FakeConn : public DBConn {
 public:
  // The statement text "break" marks the connection broken and fails, so pool tests can watch a
  // broken connection being discarded. Any other text succeeds with an empty result.
  Result<DBResult> Run(std::string_view sql, const DBArgs&, size_t) override {
    if (sql == "break") {
      broken_ = true;
      return Status(Code::kUnavailable, "connection lost");
    }
    return DBResult{};
  }
  Status Ping() override { return Status::OK(); }
  bool Broken() const override { return broken_; }

 private:
  bool broken_ = false;
};

TEST(DBPool, KeepsOpenAndIdleConnectionsWithinLimits) {
  int made = 0;
  // The limits are max_open 4 and max_idle 2, with zero durations. The factory counts the
  // connections it creates so that reuse can be checked through `made`.
  DBPool pool({/*max_open=*/4, /*max_idle=*/2, std::chrono::seconds(0), std::chrono::seconds(0)},
              [&made]() -> Result<std::unique_ptr<DBConn>> {
                ++made;
                return std::unique_ptr<DBConn>(new FakeConn());
              });
  {
    // Four leases take every open slot. When the vector is destroyed at the end of the scope, all
    // four come back and the two beyond max_idle are closed, leaving 2 open and 2 idle.
    std::vector<DBPool::Lease> leases;
    for (int i = 0; i < 4; ++i) {
      Result<DBPool::Lease> l = pool.Acquire();
      ASSERT_TRUE(l.ok()) << i;
      leases.push_back(std::move(*l));
    }
    EXPECT_EQ(pool.Stats().open, 4);
    EXPECT_EQ(pool.Stats().idle, 0);
  }
  EXPECT_EQ(pool.Stats().open, 2) << "idle connections beyond max_idle are closed";
  EXPECT_EQ(pool.Stats().idle, 2);
  // Exec borrows one of the idle connections, so no new connection is made and `made` stays 4.
  ASSERT_TRUE(pool.Exec("SELECT 1").ok());
  EXPECT_EQ(made, 4) << "an idle connection is reused";

  // The "break" run marks its connection broken. On return it is dropped instead of pooled, so
  // open falls from 2 to 1.
  EXPECT_FALSE(pool.Exec("break").ok());
  EXPECT_EQ(pool.Stats().open, 1) << "a broken connection is dropped";

  ASSERT_TRUE(pool.Close().ok());
  EXPECT_EQ(pool.Stats().open, 0);
  // After Close, work fails with a fixed message, and a second Close still succeeds.
  Status after = pool.Exec("SELECT 1");
  EXPECT_EQ(after.message(), "sql: database is closed");
  EXPECT_TRUE(pool.Close().ok()) << "closing twice is fine";
}

TEST(DBPool, CallerWaitsForAReleasedConnection) {
  // There is a single slot. The main thread holds the only lease, so the waiter's Exec can finish
  // only after held.reset() hands the connection back. Whichever thread gets there first, the pool
  // ends with one open connection.
  DBPool pool({1, 1, std::chrono::seconds(0), std::chrono::seconds(0)},
              []() -> Result<std::unique_ptr<DBConn>> { return std::unique_ptr<DBConn>(new FakeConn()); });
  Status other;
  std::optional<DBPool::Lease> held;
  {
    Result<DBPool::Lease> l = pool.Acquire();
    ASSERT_TRUE(l.ok());
    held.emplace(std::move(*l));
  }
  std::thread waiter([&] { other = pool.Exec("SELECT 1"); });
  held.reset();  // the waiter gets this connection
  waiter.join();
  EXPECT_TRUE(other.ok()) << other.message();
  EXPECT_EQ(pool.Stats().open, 1);
}

TEST(DBPool, FactoryFailureFreesItsSlot) {
  bool fail = true;
  // The factory's error comes back as the Ping error and the slot it held is freed. Open stays 0,
  // and a later Ping can create a connection in that slot.
  DBPool pool({1, 1, std::chrono::seconds(0), std::chrono::seconds(0)},
              [&fail]() -> Result<std::unique_ptr<DBConn>> {
                if (fail) return Status(Code::kUnavailable, "refused");
                return std::unique_ptr<DBConn>(new FakeConn());
              });
  EXPECT_EQ(pool.Ping().message(), "refused");
  EXPECT_EQ(pool.Stats().open, 0);
  fail = false;
  EXPECT_TRUE(pool.Ping().ok());
}

// ---- The published handle ----

TEST(DBPublished, NoneBeforeInitAndCloseIsHarmless) {
  // CloseDB runs first so that a handle published by an earlier test cannot leak in. Closing with
  // nothing published succeeds.
  ASSERT_TRUE(CloseDB().ok());
  EXPECT_EQ(GetDB(), nullptr);
  EXPECT_TRUE(CloseDB().ok());
}

// ---- Opens refused before connecting ----

TEST(DBOpenMySQL, RefusesBadSettingsBeforeConnecting) {
  // 65 characters is one past MySQL's 64-character identifier limit.
  const std::string long_name(65, 'a');
  // Each case has a single bad field, so every open is refused during validation and port "1" is
  // never dialed. A name that is blank after trimming counts as missing.
  const struct {
    const char* prefix;
    const char* user;
    std::string database;
    const char* charset;
    const char* want;
  } kCases[] = {
      {"bad-", "u", "db", "", "invalid table prefix \"bad-\": only ASCII letters, digits and underscore are allowed"},
      {"tq_", "u", "", "", "mysql database name is required"},
      {"tq_", "u", "   ", "", "mysql database name is required"},
      {"tq_", " ", "db", "", "mysql user is required"},
      {"tq_", "u", "my-db", "", "invalid database name \"my-db\" (use letters, digits, underscore only)"},
      {"tq_", "u", long_name, "", "database name too long"},
      {"tq_", "u", "db", "utf8mb4;x", "invalid charset"},
  };
  for (const auto& c : kCases) {
    MySQLEndpoint ep;
    ep.prefix = c.prefix;
    ep.host = "127.0.0.1";
    ep.port = "1";  // never reached
    ep.user = c.user;
    ep.database = c.database;
    ep.charset = c.charset;
    Result<std::shared_ptr<Database>> db = OpenMySQLEndpoint(ep);
    ASSERT_FALSE(db.ok()) << c.want;
    EXPECT_EQ(db.status().message(), c.want);
  }
}

TEST(DBOpenMySQL, TrimsTheNameAndWrapsConnectFailures) {
  MySQLEndpoint ep;
  ep.host = "127.0.0.1";
  ep.port = "1";  // nothing listens there
  ep.user = "u";
  ep.password = "secret-password";
  // The padded name is trimmed and passes validation, so the open really tries to connect. The
  // failure is wrapped with "ping mysql: " and never echoes the password.
  ep.database = "  padded_name  ";
  Result<std::shared_ptr<Database>> db = OpenMySQLEndpoint(ep);
  ASSERT_FALSE(db.ok());
  EXPECT_EQ(db.status().message().rfind("ping mysql: ", 0), 0u) << db.status().message();
  EXPECT_EQ(db.status().message().find("secret-password"), std::string::npos);

  // A port that is not a number is refused inside the open, but it is still reported under the
  // same ping prefix.
  ep.port = "not-a-port";
  db = OpenMySQLEndpoint(ep);
  ASSERT_FALSE(db.ok());
  EXPECT_EQ(db.status().message(), "ping mysql: open mysql: invalid port \"not-a-port\"");
}

// Gives each SQLite open test its own temporary folder as the working directory. Relative default
// paths such as data/tolvanic.db then land inside it and are removed afterwards.
class DBSQLiteOpen : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tq-db-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    old_cwd_ = std::filesystem::current_path().string();
    std::filesystem::current_path(dir_);
  }
  void TearDown() override {
    std::filesystem::current_path(old_cwd_);
    std::filesystem::remove_all(dir_);
  }
  std::string dir_, old_cwd_;
};

TEST_F(DBSQLiteOpen, BlankPathOpensTheDefaultFileAndCreatesItsFolder) {
  // A blank path and prefix fall back to "tq_" and to data/tolvanic.db under the working
  // directory, whose folder is created. A max_open of 0 becomes 1.
  Result<std::shared_ptr<Database>> db = initSQLite3FromPath("", "  ", 0, 0);
  ASSERT_TRUE(db.ok()) << db.status().message();
  EXPECT_EQ((*db)->Prefix(), "tq_");
  EXPECT_EQ((*db)->Engine(), DBEngine::kSQLite);
  EXPECT_EQ((*db)->GetDB()->Limits().max_open, 1);
  EXPECT_TRUE(IsRegularFile(dir_ + "/data/tolvanic.db"));
  EXPECT_TRUE((*db)->Close().ok());
}

TEST_F(DBSQLiteOpen, ReportsEachFailure) {
  { std::ofstream(dir_ + "/not_a_db") << "this is plain text, not a database file, long enough.......";
    std::ofstream(dir_ + "/plain") << "x"; }
  const struct {
    const char* prefix;
    std::string path;
    const char* want_prefix;
  } kCases[] = {
      {"x y", "a.db", "invalid table prefix \"x y\""},
      {"tq_", dir_ + "/plain/sub/a.db", "create db dir: "},
      {"tq_", dir_ + "/not_a_db", "ping sqlite: file is not a database"},
      {"tq_", dir_, "ping sqlite: "},
  };
  for (const auto& c : kCases) {
    Result<std::shared_ptr<Database>> db = initSQLite3FromPath(c.prefix, c.path, 1, 1);
    ASSERT_FALSE(db.ok()) << c.path;
    EXPECT_EQ(db.status().message().rfind(c.want_prefix, 0), 0u)
        << c.path << ": " << db.status().message();
  }
}

TEST_F(DBSQLiteOpen, PoolKeepsItsOpenLimit) {
  const struct {
    int64_t open;
    int want;
  } kCases[] = {{0, 1}, {-3, 1}, {1, 1}, {4, 4}};
  for (const auto& c : kCases) {
    Result<std::shared_ptr<Database>> db = initSQLite3FromPath("tq_", dir_ + "/limits.db", c.open, 0);
    ASSERT_TRUE(db.ok()) << db.status().message();
    EXPECT_EQ((*db)->GetDB()->Limits().max_open, c.want) << c.open;
    (void)(*db)->Close();
  }
}

// Reads run on their own connections beside the one writer: each sees every
// commit made before it, and none of them can write.
TEST_F(DBSQLiteOpen, ReadersSeeEveryCommitAndNeverWrite) {
  // With max_open 1 and idle 0, the handle has one writer plus a separate reader pool. The journal
  // is WAL, so readers and the writer work side by side.
  Result<std::shared_ptr<Database>> db = initSQLite3FromPath("tq_", dir_ + "/wal.db", 1, 0);
  ASSERT_TRUE(db.ok()) << db.status().message();
  Database& d = **db;
  ASSERT_NE(d.Readers(), nullptr);
  EXPECT_EQ(ToString(*d.GetOnePrepared("PRAGMA journal_mode")), "wal");
  ASSERT_TRUE(d.Exec("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)").ok());
  // Each round reads right after a commit, so a read served by a reader connection must already
  // see that commit.
  for (int i = 1; i <= 20; ++i) {
    ASSERT_TRUE(d.InsertPrepared("INSERT INTO t (v) VALUES (?)", {"v" + std::to_string(i)}).ok());
    EXPECT_EQ(ToInt64(*d.GetOnePrepared("SELECT COUNT(*) FROM t")), i) << "a read after a commit";
    ASSERT_TRUE(d.UpdatePrepared("UPDATE t SET v = ? WHERE id = ?", {"w", i}).ok());
    EXPECT_EQ(ToString(*d.GetOnePrepared("select v from t where id = ?", {i})), "w");
  }
  // A write that reaches a reader is refused there, never run.
  Result<DBResult> w = d.Readers()->Run("DELETE FROM t", {}, 0);
  EXPECT_FALSE(w.ok());
  // Statements are routed by kind: DELETE ... RETURNING is not a SELECT, so it runs on the writer.
  // It removes row 1 and leaves 19.
  Result<std::vector<DBRow>> returning =
      d.GetAllPrepared("DELETE FROM t WHERE id = ? RETURNING id", {1});
  ASSERT_TRUE(returning.ok()) << returning.status().message() << ": not a SELECT, so the writer";
  EXPECT_EQ(ToInt64(*d.GetOnePrepared("SELECT COUNT(*) FROM t")), 19);
  (void)d.Close();
}

// A process killed outright loses none of the commits it reported, also
// while the log is being folded into the file beside its commits.
TEST_F(DBSQLiteOpen, KilledProcessKeepsEveryCommit) {
  // The second case commits kInlineFrames rows of 10000 bytes each, each spanning several pages,
  // so the log passes the checkpoint thresholds while the kill can land.
  const struct {
    const char* name;
    int64_t commits;  // reported before the kill
    size_t bytes;     // of each row's text
  } kCases[] = {
      {"small rows", 300, 1},
      {"rows of pages, past several checkpoints", internal::WalCheckpointer::kInlineFrames, 10000},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_ + "/killed-" + std::to_string(c.bytes) + ".db";
    {
      Result<std::shared_ptr<Database>> db = initSQLite3FromPath("tq_", path, 1, 0);
      ASSERT_TRUE(db.ok());
      ASSERT_TRUE((*db)->Exec("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)").ok());
      (void)(*db)->Close();
    }
    // The child writes each id into the pipe only after InsertPrepared returns ok, so every id the
    // parent reads was reported committed.
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // In the child, exit codes 2 to 4 mark a failed open, insert or pipe write. The loop never
    // ends, so a healthy child stops only by the kill.
    if (child == 0) {
      close(report[0]);
      Result<std::shared_ptr<Database>> db = initSQLite3FromPath("tq_", path, 1, 0);
      if (!db.ok()) _exit(2);
      const std::string text(c.bytes, 'x');
      for (int64_t i = 1;; ++i) {
        if (!(*db)->InsertPrepared("INSERT INTO t (id, v) VALUES (?, ?)", {i, text}).ok()) _exit(3);
        if (write(report[1], &i, sizeof i) != sizeof i) _exit(4);
      }
    }
    close(report[1]);
    int64_t committed = 0, n = 0;
    while (committed < c.commits && read(report[0], &n, sizeof n) == sizeof n) committed = n;
    kill(child, SIGKILL);
    while (read(report[0], &n, sizeof n) == sizeof n) committed = n;  // reported before it died
    close(report[0]);
    int status = 0;
    waitpid(child, &status, 0);
    // WIFSIGNALED tells the expected kill apart from an early _exit with one of the codes above.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer failed early: " << status;
    Result<std::shared_ptr<Database>> db = initSQLite3FromPath("tq_", path, 1, 0);
    ASSERT_TRUE(db.ok());
    // Rows may have been committed without being reported yet, hence GE: every reported row must
    // survive, and the file must pass integrity_check.
    EXPECT_GE(ToInt64(*(*db)->GetOnePrepared("SELECT COUNT(*) FROM t")), committed);
    EXPECT_EQ(ToString(*(*db)->GetOnePrepared("PRAGMA integrity_check")), "ok");
    (void)(*db)->Close();
  }
}

namespace {

int64_t FileSize(const std::string& path) {
  std::error_code ec;
  const auto n = std::filesystem::file_size(path, ec);
  // An error reads as size 0, so the polling loop below treats a missing file as empty.
  return ec ? 0 : static_cast<int64_t>(n);
}

// Commits `rows` rows of at least a page each, one transaction per row.
void CommitPageRows(Database& db, int64_t first, int64_t rows) {
  const std::string text(10000, 'p');
  for (int64_t i = first; i < first + rows; ++i) {
    ASSERT_TRUE(db.InsertPrepared("INSERT INTO t (id, v) VALUES (?, ?)", {i, text}).ok()) << i;
  }
}

}  // namespace

// The writer leaves the log to the checkpoint thread: commits that stay
// below the writer's own limit still reach the database file, and nothing of
// it stays open once the handle is closed.
TEST_F(DBSQLiteOpen, CommitsReachTheFileBelowTheWritersLimit) {
  const std::string path = dir_ + "/folded.db";
  Result<std::shared_ptr<Database>> db = initSQLite3FromPath("tq_", path, 1, 0);
  ASSERT_TRUE(db.ok()) << db.status().message();
  Database& d = **db;
  ASSERT_TRUE(d.Exec("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)").ok());
  // A few log frames a commit: past the wake, short of the writer's limit.
  const int64_t rows = internal::WalCheckpointer::kWakeFrames / 2;
  CommitPageRows(d, 1, rows);
  // The database file must grow to at least the raw text size, 10000 bytes per row. That happens
  // only after the checkpoint copies the logged pages in. Polling waits up to 2000 × 10 ms.
  const int64_t want = rows * 10000;
  for (int i = 0; i < 2000 && FileSize(path) < want; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GE(FileSize(path), want) << "the log was not folded into the file";
  EXPECT_EQ(ToInt64(*d.GetOnePrepared("SELECT COUNT(*) FROM t")), rows);
  // Closing the handle closes the checkpoint's connection too: the last
  // connection to go folds the log in and removes it.
  (void)d.Close();
  // The -wal file being gone shows that the checkpoint connection was closed along with the
  // handle.
  EXPECT_FALSE(std::filesystem::exists(path + "-wal"));
}

// However fast the writer commits, the log stays within the writer's limit
// and one checkpoint's worth of commits, and readers beside it see every
// commit.
TEST_F(DBSQLiteOpen, LogStaysBoundedUnderConstantCommits) {
  const std::string path = dir_ + "/bounded.db";
  Result<std::shared_ptr<Database>> db = initSQLite3FromPath("tq_", path, 1, 0);
  ASSERT_TRUE(db.ok()) << db.status().message();
  Database& d = **db;
  ASSERT_TRUE(d.Exec("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)").ok());
  std::atomic<bool> done{false};
  // The reader thread counts every time MAX(id) goes down. A failed read yields -1, which is below
  // any earlier value, so failures are counted as well.
  std::atomic<int64_t> backwards{0};
  std::thread reader([&] {
    int64_t last = 0;
    while (!done) {
      Result<DBValue> top = d.GetOnePrepared("SELECT MAX(id) FROM t");
      const int64_t n = top.ok() ? ToInt64(*top) : -1;
      if (n < last) ++backwards;
      last = n;
    }
  });
  // Twice kInlineFrames commits of page-sized rows push the log past the inline limit more than
  // once.
  const int64_t rows = 2 * internal::WalCheckpointer::kInlineFrames;
  CommitPageRows(d, 1, rows);
  done = true;
  reader.join();
  EXPECT_EQ(backwards, 0);
  EXPECT_EQ(ToInt64(*d.GetOnePrepared("SELECT COUNT(*) FROM t")), rows);
  // A WAL frame is one page plus a 24-byte frame header. With 4096-byte pages, the bound is
  // (kInlineFrames + 1000) × 4120 bytes.
  const int64_t frame = ToInt64(*d.GetOnePrepared("PRAGMA page_size")) + 24;
  EXPECT_LE(FileSize(path + "-wal"), (internal::WalCheckpointer::kInlineFrames + 1000) * frame);
  EXPECT_EQ(ToString(*d.GetOnePrepared("PRAGMA integrity_check")), "ok");
  (void)d.Close();
}

// ---- Dialect ----

class DBDialect : public ::testing::Test {
 protected:
  // Resets the global dialect so that later tests start from the default.
  void TearDown() override { setCurrentDBType(""); }
};

TEST_F(DBDialect, TestsFollowTheCurrentType) {
  // Type names are trimmed and compared without case. Empty counts as SQLite, and an unknown name
  // like "postgres" is neither engine.
  const struct {
    const char* type;
    bool mysql, sqlite;
  } kCases[] = {
      {"", false, true},        {"mysql", true, false},   {" MySQL ", true, false},
      {"sqlite3", false, true}, {"sqlite", false, true},  {"postgres", false, false},
  };
  for (const auto& c : kCases) {
    setCurrentDBType(c.type);
    EXPECT_EQ(IsMySQL(), c.mysql) << c.type;
    EXPECT_EQ(IsSQLite(), c.sqlite) << c.type;
  }
}

TEST_F(DBDialect, BuildersWriteTheEngineForm) {
  const std::vector<std::string> cols = {"url_path", "view_count", "like_count", "updated_at"};
  // The builders read the global type, so each case sets it before calling them.
  const struct {
    const char* type;
    const char* insert;
    const char* substr;
  } kCases[] = {
      {"mysql",
       "INSERT IGNORE INTO tq_doc_stats (url_path, view_count, like_count, updated_at) VALUES (?, ?, ?, ?)",
       "SUBSTRING(content_text, 1, 400)"},
      {"sqlite3",
       "INSERT OR IGNORE INTO tq_doc_stats (url_path, view_count, like_count, updated_at) VALUES (?, ?, ?, ?)",
       "substr(content_text, 1, 400)"},
  };
  for (const auto& c : kCases) {
    setCurrentDBType(c.type);
    EXPECT_EQ(InsertIgnoreSQL("tq_doc_stats", cols), c.insert) << c.type;
    EXPECT_EQ(SubstrSQL("content_text", 1, 400), c.substr) << c.type;
  }
}

TEST(DBDialectSchemaFile, LooksOnlyAtItsArgument) {
  // The global is set to mysql first to show that SchemaSQLFile decides from its argument alone; a
  // blank argument maps to sqlite3.sql.
  setCurrentDBType("mysql");
  const struct {
    const char* type;
    const char* want;
  } kCases[] = {{" MYSQL ", "mysql.sql"}, {"mysql", "mysql.sql"}, {"sqlite", "sqlite3.sql"},
                {"", "sqlite3.sql"},       {"sqlite3", "sqlite3.sql"}};
  for (const auto& c : kCases) EXPECT_EQ(SchemaSQLFile(c.type), c.want) << c.type;
  setCurrentDBType("");
}

// ---- Both engines ----

class DBTest : public DBFixture {};
// Cases that only the MySQL engine has.
class DBMySQLTest : public DBFixture {};

TEST_P(DBTest, RoundTripsValuesThroughPlaceholders) {
  // The column types differ per engine but hold the same kinds: integer, double, text, blob and an
  // unsigned integer.
  ASSERT_TRUE(db_->Exec(mysql() ? "CREATE TABLE t (id BIGINT AUTO_INCREMENT PRIMARY KEY, n BIGINT, "
                                  "r DOUBLE, s TEXT, b BLOB, u BIGINT UNSIGNED)"
                                : "CREATE TABLE t (id INTEGER PRIMARY KEY AUTOINCREMENT, n INTEGER, "
                                  "r REAL, s TEXT, b BLOB, u INTEGER)")
                  .ok());
  // The text carries a quote, a second statement and a comment. It is bound as a value, so the
  // table still existing at the end shows it never ran as SQL.
  const std::string hostile = "x'); DROP TABLE t; --";
  const std::string long_text(10000, 'L');
  // The NUL and 0xff bytes check that a blob makes the round trip byte for byte.
  const std::string bytes("a\0b\xff", 4);
  Result<int64_t> id1 = db_->InsertPrepared("INSERT INTO t (n, r, s, b, u) VALUES (?, ?, ?, ?, ?)",
                                            {-42, 2.5, hostile, bytes, 7});
  ASSERT_TRUE(id1.ok()) << id1.status().message();
  // nullptr and a default DBValue both bind as NULL, and a NULL blob reads back as "".
  Result<int64_t> id2 = db_->InsertPrepared("INSERT INTO t (n, r, s, b, u) VALUES (?, ?, ?, ?, ?)",
                                            {nullptr, DBValue(), long_text, DBValue(), DBValue()});
  ASSERT_TRUE(id2.ok()) << id2.status().message();
  EXPECT_EQ(*id1, 1);
  EXPECT_EQ(*id2, 2);

  // With arguments (prepared) and without (plain query), the same values.
  for (const char* sql : {"SELECT id, n, r, s, b, u FROM t WHERE id > ? ORDER BY id",
                          "SELECT id, n, r, s, b, u FROM t ORDER BY id"}) {
    DBArgs args;
    // Only the first query has a placeholder. The second has no arguments and takes the plain
    // query path, so both paths must decode the values alike.
    if (std::string_view(sql).find('?') != std::string_view::npos) args.push_back(0);
    Result<std::vector<DBRow>> rows = db_->GetAllPrepared(sql, args);
    ASSERT_TRUE(rows.ok()) << rows.status().message();
    ASSERT_EQ(rows->size(), 2u) << sql;
    const DBRow& a = (*rows)[0];
    EXPECT_EQ(ToInt64(a, "id"), 1) << sql;
    EXPECT_EQ(ToInt64(a, "n"), -42) << sql;
    EXPECT_EQ(ToString(a, "r"), "2.5") << sql;
    EXPECT_EQ(ToString(a, "s"), hostile) << sql;
    EXPECT_EQ(ToString(a, "b"), bytes) << sql;
    EXPECT_EQ(ToInt64(a, "u"), 7) << sql;
    const DBRow& b = (*rows)[1];
    EXPECT_TRUE(b.at("n").IsNull()) << sql;
    EXPECT_TRUE(b.at("r").IsNull()) << sql;
    EXPECT_EQ(ToString(b, "s"), long_text) << sql;
    EXPECT_EQ(ToString(b, "b"), "") << sql;
  }
  EXPECT_TRUE(TableExists(db_.get(), "t")) << "the hostile text stayed a value";
}

TEST_P(DBTest, CountsChangedAndDeletedRows) {
  ASSERT_TRUE(db_->Exec("CREATE TABLE c (k INTEGER NOT NULL, v INTEGER NOT NULL)").ok());
  for (int k = 1; k <= 5; ++k) ASSERT_TRUE(db_->Exec("INSERT INTO c (k, v) VALUES (?, 0)", {k}).ok());
  Result<int64_t> up = db_->UpdatePrepared("UPDATE c SET v = ? WHERE k <= ?", {9, 3});
  ASSERT_TRUE(up.ok()) << up.status().message();
  // k 1..3 match, so the update reports 3. The delete then removes those same 3, leaving 2.
  EXPECT_EQ(*up, 3);
  Result<int64_t> del = db_->DeletePrepared("DELETE FROM c WHERE v = ?", {9});
  ASSERT_TRUE(del.ok()) << del.status().message();
  EXPECT_EQ(*del, 3);
  Result<DBValue> left = db_->GetOnePrepared("SELECT COUNT(*) FROM c");
  ASSERT_TRUE(left.ok());
  EXPECT_EQ(ToInt64(*left), 2);
}

TEST_P(DBTest, GetRowAndGetOneTreatNoRowAsEmpty) {
  ASSERT_TRUE(db_->Exec("CREATE TABLE g (id INTEGER NOT NULL, name VARCHAR(16) NOT NULL)").ok());
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(db_->Exec("INSERT INTO g (id, name) VALUES (?, ?)", {i, "n" + std::to_string(i)}).ok());
  }
  // Per the cases, GetRowPrepared adds " LIMIT 1" unless the trimmed query already ends in limit
  // 1, in any case. A query with its own LIMIT 10 becomes invalid and fails. No matching row gives
  // an empty optional, not an error.
  const struct {
    const char* sql;
    bool ok;
    const char* name;  // "" for no row
  } kCases[] = {
      {"SELECT id, name FROM g ORDER BY id DESC", true, "n3"},
      {"  SELECT id, name FROM g ORDER BY id limit 1  ", true, "n1"},
      {"SELECT id, name FROM g WHERE id > 10", true, ""},
      {"SELECT id, name FROM g ORDER BY id LIMIT 10", false, ""},  // " LIMIT 1" appended
      {"SELECT id, name FROM missing_table", false, ""},
  };
  for (const auto& c : kCases) {
    Result<std::optional<DBRow>> row = db_->GetRowPrepared(c.sql);
    ASSERT_EQ(row.ok(), c.ok) << c.sql << ": " << row.status().message();
    if (!c.ok) continue;
    if (*c.name == '\0') {
      EXPECT_FALSE(row->has_value()) << c.sql;
    } else {
      ASSERT_TRUE(row->has_value()) << c.sql;
      EXPECT_EQ(ToString(**row, "name"), c.name) << c.sql;
    }
  }
  Result<DBValue> one = db_->GetOnePrepared("SELECT name FROM g WHERE id = ?", {2});
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(ToString(*one), "n2");
  // No matching row gives a null value with an ok status.
  one = db_->GetOnePrepared("SELECT name FROM g WHERE id = ?", {99});
  ASSERT_TRUE(one.ok());
  EXPECT_TRUE(one->IsNull());
  // Two columns with the same name fold into one entry of the row, which keeps the later value.
  Result<std::vector<DBRow>> same = db_->GetAllPrepared("SELECT 1 AS a, 2 AS a");
  ASSERT_TRUE(same.ok()) << same.status().message();
  EXPECT_EQ(ToInt64(same->at(0), "a"), 2) << "the later of two equal names wins";
}

TEST_P(DBTest, PassesEngineErrorsThrough) {
  ASSERT_TRUE(db_->Exec("CREATE TABLE e (id INTEGER NOT NULL PRIMARY KEY)").ok());
  ASSERT_TRUE(db_->Exec("INSERT INTO e (id) VALUES (?)", {1}).ok());
  // A duplicate key maps to kAlreadyExists on both engines, and the engine's own wording is kept
  // in the message.
  Status dup = db_->Exec("INSERT INTO e (id) VALUES (?)", {1});
  EXPECT_EQ(dup.code(), Code::kAlreadyExists) << dup.message();
  const std::string dup_text = AsciiLower(dup.message());
  EXPECT_TRUE(dup_text.find(mysql() ? "duplicate" : "unique") != std::string::npos) << dup.message();

  Status missing = db_->Exec("SELECT * FROM no_such_table");
  EXPECT_FALSE(missing.ok());
  EXPECT_NE(AsciiLower(missing.message()).find("no_such_table"), std::string::npos) << missing.message();

  Status args = db_->Exec("INSERT INTO e (id) VALUES (?)");
  EXPECT_FALSE(args.ok()) << "no arguments for one placeholder";
  // One argument too many is refused with a count message naming both numbers.
  args = db_->Exec("INSERT INTO e (id) VALUES (?)", {2, 3});
  EXPECT_EQ(args.message(), "sql: expected 1 arguments, got 2");

  // Two statements in one text are refused and neither insert runs, so no id of 5 or above exists.
  Status two = db_->Exec("INSERT INTO e (id) VALUES (5); INSERT INTO e (id) VALUES (6)");
  EXPECT_FALSE(two.ok()) << "one statement per text";
  Result<DBValue> n = db_->GetOnePrepared("SELECT COUNT(*) FROM e WHERE id >= 5");
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(ToInt64(*n), 0);
}

TEST_P(DBTest, EnforcesForeignKeys) {
  // InnoDB is named on MySQL so that foreign keys are enforced. On SQLite, this case passes only
  // if the open turned foreign key checks on.
  const char* parent = mysql() ? "CREATE TABLE p (id BIGINT PRIMARY KEY) ENGINE=InnoDB"
                               : "CREATE TABLE p (id INTEGER PRIMARY KEY)";
  const char* child = mysql() ? "CREATE TABLE ch (id BIGINT PRIMARY KEY, pid BIGINT NOT NULL, "
                                "FOREIGN KEY (pid) REFERENCES p(id)) ENGINE=InnoDB"
                              : "CREATE TABLE ch (id INTEGER PRIMARY KEY, pid INTEGER NOT NULL "
                                "REFERENCES p(id))";
  ASSERT_TRUE(db_->Exec(parent).ok());
  ASSERT_TRUE(db_->Exec(child).ok());
  EXPECT_FALSE(db_->Exec("INSERT INTO ch (id, pid) VALUES (?, ?)", {1, 404}).ok());
  ASSERT_TRUE(db_->Exec("INSERT INTO p (id) VALUES (?)", {404}).ok());
  EXPECT_TRUE(db_->Exec("INSERT INTO ch (id, pid) VALUES (?, ?)", {1, 404}).ok());
}

TEST_P(DBTest, ServesConcurrentCallers) {
  ASSERT_TRUE(db_->Exec("CREATE TABLE cc (id INTEGER NOT NULL)").ok());
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  // Four threads share one handle. 40 rows with no failures shows that no write is lost under
  // concurrent calls.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        if (!db_->Exec("INSERT INTO cc (id) VALUES (?)", {t * 100 + i}).ok()) ++failures;
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  Result<DBValue> n = db_->GetOnePrepared("SELECT COUNT(*) FROM cc");
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(ToInt64(*n), 40);
}

TEST_P(DBTest, ClosedHandleRefusesWork) {
  ASSERT_TRUE(db_->Close().ok());
  Status s = db_->Exec("SELECT 1");
  EXPECT_EQ(s.message(), "sql: database is closed");
}

TEST_P(DBTest, InitDBPublishesAndSetsTheDialect) {
  // InitDB publishes a handle with the configured prefix and sets the global dialect. The cfg
  // passed in stays unchanged.
  Config cfg = TestConfig("site_");
  Publish(cfg);
  std::shared_ptr<Database> db = GetDB();
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(db->Prefix(), "site_");
  EXPECT_EQ(db->Engine(), GetParam());
  EXPECT_EQ(IsMySQL(), mysql());
  EXPECT_EQ(CurrentDBType(), type());
  EXPECT_EQ(cfg.Database.Prefix, "site_") << "the record passed in is not changed";

  // A failed open keeps the published handle and its dialect.
  Config bad = cfg;
  // The bad configuration switches engine and uses an invalid prefix. The failure leaves the
  // earlier handle and its dialect published.
  bad.Database.Type = mysql() ? "sqlite3" : "mysql";
  bad.Database.Prefix = "bad prefix";
  Status s = InitDB(bad);
  EXPECT_FALSE(s.ok());
  EXPECT_EQ(GetDB(), db);
  EXPECT_EQ(IsMySQL(), mysql());

  ASSERT_TRUE(CloseDB().ok());
  EXPECT_EQ(GetDB(), nullptr);
  // The local shared_ptr still holds the handle, but CloseDB has closed its pool.
  EXPECT_FALSE(db->Exec("SELECT 1").ok()) << "CloseDB closed the pool";
}

TEST_P(DBTest, GetTableNamePrefersAValidConfiguredPrefix) {
  // A valid configured prefix wins. An empty or invalid one falls back to the published handle's
  // prefix ("h_"), and with no handle either, the result is "tq_".
  const struct {
    bool config;
    const char* config_prefix;
    bool handle;
    const char* want;
  } kCases[] = {
      {true, "site_", true, "site_admins"},
      {true, "site_", false, "site_admins"},
      {true, "", true, "h_admins"},
      {true, "bad-", true, "h_admins"},
      {true, "", false, "tq_admins"},
      {false, "", false, "tq_admins"},
  };
  for (const auto& c : kCases) {
    // CloseDB at the start of each round, so `handle` alone decides whether a handle is published.
    ASSERT_TRUE(CloseDB().ok());
    Config cfg = TestConfig("h_");
    if (c.handle) Publish(cfg);
    Config shown = cfg;
    shown.Database.Prefix = c.config ? c.config_prefix : "";
    PublishTestConfig(shown);
    EXPECT_EQ(GetTableName("admins"), c.want) << c.config_prefix << " handle=" << c.handle;
  }
}

TEST_P(DBMySQLTest, PoolClampsItsLimits) {
  // max_open of 0 or below becomes 10 and values above 50 become 50. max_idle of 0 becomes 5 and
  // values above 10 become 10. Other values are kept, and the lifetime and idle time counts are
  // fixed at 300 and 60.
  const struct {
    int64_t open, idle;
    int want_open, want_idle;
  } kCases[] = {{0, 0, 10, 5}, {80, 30, 50, 10}, {3, 2, 3, 2}, {-1, 7, 10, 7}};
  for (const auto& c : kCases) {
    MySQLEndpoint ep = testing_db::TestMySQLEndpoint(mysql_db_);
    ep.max_open_conns = c.open;
    ep.max_idle_conns = c.idle;
    Result<std::shared_ptr<Database>> db = OpenMySQLEndpoint(ep);
    ASSERT_TRUE(db.ok()) << db.status().message();
    const DBPoolLimits& l = (*db)->GetDB()->Limits();
    EXPECT_EQ(l.max_open, c.want_open) << c.open;
    EXPECT_EQ(l.max_idle, c.want_idle) << c.idle;
    EXPECT_EQ(l.max_lifetime.count(), 300);
    EXPECT_EQ(l.max_idle_time.count(), 60);
    (void)(*db)->Close();
  }
}

TEST_P(DBMySQLTest, CreatesAMissingDatabaseOnce) {
  const std::string name = testing_db::UniqueMySQLName("tq_new");
  // The padded name checks trimming. The database does not exist yet, so the open creates it with
  // the given charset and collation and logs one line to stderr.
  MySQLEndpoint ep = testing_db::TestMySQLEndpoint("  " + name + " ");
  ep.charset = "utf8mb4";
  ep.collation = "utf8mb4_bin";

  ::testing::internal::CaptureStderr();
  Result<std::shared_ptr<Database>> db = OpenMySQLEndpoint(ep);
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(db.ok()) << db.status().message();
  EXPECT_NE(log.find("MySQL database created: " + name + " (charset=utf8mb4 collation=utf8mb4_bin)"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find(ep.password.empty() ? "\x01" : ep.password), std::string::npos);
  Result<std::optional<DBRow>> schema = (*db)->GetRowPrepared(
      "SELECT DEFAULT_CHARACTER_SET_NAME AS cs, DEFAULT_COLLATION_NAME AS co "
      "FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = ?",
      {name});
  ASSERT_TRUE(schema.ok() && schema->has_value()) << schema.status().message();
  EXPECT_EQ(ToString(**schema, "cs"), "utf8mb4");
  EXPECT_EQ(ToString(**schema, "co"), "utf8mb4_bin");
  // The connection's collation follows ep.collation, not only the database default.
  Result<DBValue> coll = (*db)->GetOnePrepared("SELECT @@collation_connection");
  ASSERT_TRUE(coll.ok());
  EXPECT_EQ(ToString(*coll), "utf8mb4_bin");
  (void)(*db)->Close();

  ::testing::internal::CaptureStderr();
  // A second open finds the database and logs nothing, and EnsureMySQLDatabaseExists then returns
  // false because nothing was created.
  Result<std::shared_ptr<Database>> again = OpenMySQLEndpoint(ep);
  log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(again.ok()) << again.status().message();
  EXPECT_EQ(log.find("MySQL database created"), std::string::npos) << log;
  Result<bool> created = EnsureMySQLDatabaseExists(ep);
  ASSERT_TRUE(created.ok()) << created.status().message();
  EXPECT_FALSE(*created);
  (void)(*again)->Close();
  testing_db::DropMySQLDatabase(name);
}

TEST_P(DBMySQLTest, ReportsRefusedAccountsWithoutThePassword) {
  // The server's access-denied error 1045 is passed through under the ping prefix, and the
  // password is left out.
  MySQLEndpoint ep = testing_db::TestMySQLEndpoint(mysql_db_);
  ep.password = "definitely-wrong-pw";
  Result<std::shared_ptr<Database>> db = OpenMySQLEndpoint(ep);
  ASSERT_FALSE(db.ok());
  EXPECT_EQ(db.status().message().rfind("ping mysql: Error 1045", 0), 0u) << db.status().message();
  EXPECT_EQ(db.status().message().find("definitely-wrong-pw"), std::string::npos);
}

TEST_P(DBMySQLTest, ReadsDatesAndDecimalsAsText) {
  // DATETIME and DECIMAL come back as text on both the prepared and the plain path. "12.50" keeps
  // its trailing zero, and ToInt64 reads 12 from it.
  ASSERT_TRUE(db_->Exec("CREATE TABLE d (id INT, at DATETIME, price DECIMAL(6,2))").ok());
  ASSERT_TRUE(db_->Exec("INSERT INTO d VALUES (?, ?, ?)", {1, "2026-03-07 09:05:00", "12.50"}).ok());
  for (const char* sql : {"SELECT at, price FROM d WHERE id = ?", "SELECT at, price FROM d"}) {
    DBArgs args;
    if (std::string_view(sql).find('?') != std::string_view::npos) args.push_back(1);
    Result<std::optional<DBRow>> row = db_->GetRowPrepared(sql, args);
    ASSERT_TRUE(row.ok() && row->has_value()) << row.status().message();
    EXPECT_EQ(ToString(**row, "at"), "2026-03-07 09:05:00") << sql;
    EXPECT_EQ(ToString(**row, "price"), "12.50") << sql;
    EXPECT_EQ(ToInt64(**row, "price"), 12) << sql;
  }
}

// DBTest runs once per engine. DBMySQLTest is given kMySQL alone, and its fixture skips when no
// server is named.
TQ_INSTANTIATE_DB_TESTS(DBTest);
INSTANTIATE_TEST_SUITE_P(Engines, DBMySQLTest, ::testing::Values(DBEngine::kMySQL),
                         testing_db::EngineName);

}  // namespace
}  // namespace tq

namespace tq {
namespace {

// Statements are cached per connection; a cached statement must follow schema
// changes and come back clean after a failed step.
TEST(SQLiteStatementCache, FollowsSchemaChangesAndResets) {
  char tmpl[] = "/tmp/tq-stmtcache-XXXXXX";
  // With max_open 1, every write reuses one writer connection and its statement cache.
  std::string dir = mkdtemp(tmpl);
  auto db = initSQLite3FromPath("c_", dir + "/c.db", 1, 1);
  ASSERT_TRUE(db.ok()) << db.status().message();
  Database& d = **db;
  ASSERT_TRUE(d.Exec("CREATE TABLE c_t (id INTEGER PRIMARY KEY, v TEXT UNIQUE)").ok());
  const std::string insert = "INSERT INTO c_t (v) VALUES (?)";
  ASSERT_TRUE(d.InsertPrepared(insert, {"a"}).ok());
  // The unique violation leaves the cached insert after a failed step. The next insert succeeds
  // only if that statement was reset.
  EXPECT_FALSE(d.InsertPrepared(insert, {"a"}).ok()) << "unique violation";
  ASSERT_TRUE(d.InsertPrepared(insert, {"b"}).ok()) << "the failed statement was reset";
  const std::string count = "SELECT COUNT(*) FROM c_t";
  EXPECT_EQ(ToInt64(*d.GetOnePrepared(count)), 2);
  // The table is dropped and recreated with other columns, so the cached COUNT must be prepared
  // again and now returns 0.
  ASSERT_TRUE(d.Exec("DROP TABLE c_t").ok());
  ASSERT_TRUE(d.Exec("CREATE TABLE c_t (id INTEGER PRIMARY KEY, v TEXT, w TEXT)").ok());
  EXPECT_EQ(ToInt64(*d.GetOnePrepared(count)), 0);
  ASSERT_TRUE(d.Close().ok());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tq
