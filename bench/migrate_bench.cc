// Data migration throughput: rows per second of the copy steps for a site of
// 10,000 documents (with their views, likes, statistics and jobs), from
// SQLite to MariaDB and back into a new SQLite file, through the same steps
// the console runs. Needs the MariaDB of scripts/mariadb-test.sh
// (TQ_TEST_MYSQL_HOST and friends); prints a notice and exits 0 without it.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/config.h"
#include "core/database.h"
#include "core/schema.h"
#include "setup/db_migrate.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kDocuments = 10000;

// Returns the variable's value, or `fallback` when the variable is unset or set to an empty
// string.
std::string Env(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v == nullptr || *v == '\0' ? fallback : v;
}

// Prints the failing status under the label `what` and returns false, so callers can stop with a
// plain return or chain checks with &&.
bool Check(const tq::Status& s, const char* what) {
  if (s.ok()) return true;
  std::printf("migrate bench: %s: %s\n", what, s.message().c_str());
  return false;
}

// A SQLite site of kDocuments documents of about 3 KB of text each.
bool FillSite(tq::Database* db) {
  // The install schema is applied from the source tree before EnsureSchema; every insert below
  // depends on these tables.
  if (!Check(tq::ApplyInstallSchema(db, "sqlite3", TQ_SOURCE_DIR "/install"), "schema")) return false;
  tq::EnsureSchema(db);
  // The body grows to at least 3000 bytes of mixed ASCII and multi-byte UTF-8 text; each document
  // then appends its own number, so no two content texts are equal.
  std::string body;
  while (body.size() < 3000) body += "Lorem ipsum dolor sit amet, 文档内容 consectetur adipiscing elit. ";
  // All inserts run in one transaction, committed at the end; only the document inserts, BEGIN and
  // COMMIT are checked, the others are ignored.
  if (!Check(db->Exec("BEGIN"), "begin")) return false;
  (void)db->Exec("INSERT INTO tq_admins (username, password_hash) VALUES ('root', 'x')");
  // Twenty directories. Documents point at directory_id i % 20 + 1 and use "dir" + i % 20 in their
  // URL, so document 45 gets directory_id 6 and url "dir5/page-45".
  for (int d = 0; d < 20; ++d) {
    (void)db->Exec("INSERT INTO tq_directories (slug) VALUES (?)", {"dir" + std::to_string(d)});
  }
  for (int i = 0; i < kDocuments; ++i) {
    const std::string n = std::to_string(i);
    const std::string url = "dir" + std::to_string(i % 20) + "/page-" + n;
    // Each document also gets one stats row and two engagement events, so 10,000 documents give
    // 10,000 stats rows and 20,000 events.
    if (!Check(db->Exec("INSERT INTO tq_documents (directory_id, rel_path, url_path, title, description, "
                        "content_text, content_hash, file_mtime, file_size) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                        {int64_t{i % 20 + 1}, "page-" + n + ".md", url, "Page " + n, "About page " + n,
                         body + n, "h" + n, int64_t{1700000000 + i}, int64_t{3000}}),
               "document")) {
      return false;
    }
    (void)db->Exec("INSERT INTO tq_doc_stats (url_path, view_count, like_count) VALUES (?, ?, ?)",
                   {url, int64_t{i % 97}, int64_t{i % 13}});
    (void)db->Exec("INSERT INTO tq_doc_engagement_events (url_path, event_type, created_at) VALUES (?, 'view', ?)",
                   {url, int64_t{1700000000 + i}});
    (void)db->Exec("INSERT INTO tq_doc_engagement_events (url_path, event_type, created_at) VALUES (?, 'like', ?)",
                   {url, int64_t{1700000000 + i}});
  }
  // Two hundred finished index jobs give the ops step rows to copy.
  for (int j = 0; j < 200; ++j) {
    (void)db->Exec("INSERT INTO tq_index_jobs (scope, status, added, message) VALUES ('all', 'done', ?, 'ok')",
                   {int64_t{j}});
  }
  return Check(db->Exec("COMMIT"), "commit");
}

// Runs every step after connect; gives rows per second of the data steps.
double RunSteps(const char* direction) {
  // Prepare and finalize are timed but left out of both `seconds` and `rows`, so the rate covers
  // only the data steps. Any failed step returns 0, which main reads as failure because it
  // requires a rate above zero.
  double seconds = 0;
  int64_t rows = 0;
  for (const char* step : {"prepare", "accounts", "directories", "documents", "engagement", "ops", "finalize"}) {
    auto start = Clock::now();
    tq::setup::MigrateStepOutcome out = tq::setup::RunMigrateStep(step);
    double took = std::chrono::duration<double>(Clock::now() - start).count();
    if (!out.status.ok()) {
      std::printf("migrate bench: %s %s: %s\n", direction, step, out.status.message().c_str());
      return 0;
    }
    // With TQ_BENCH_VERBOSE set, each step's time is printed, including prepare and finalize.
    if (std::getenv("TQ_BENCH_VERBOSE") != nullptr) std::printf("  %s %.2f s\n", step, took);
    if (std::string(step) != "prepare" && std::string(step) != "finalize") {
      seconds += took;
      rows += out.session->LastRows;
    }
  }
  std::printf("migration %-16s %7lld rows in %6.2f s: %9.0f rows/s\n", direction,
              static_cast<long long>(rows), seconds, rows / seconds);
  return rows / seconds;
}

}  // namespace

int main() {
  if (std::getenv("TQ_TEST_MYSQL_HOST") == nullptr) {
    std::printf("migration: skipped (no MariaDB: eval \"$(bash scripts/mariadb-test.sh)\")\n");
    return 0;
  }
  // mkdtemp replaces the XXXXXX with a fresh name. The working directory moves into it, so the
  // relative paths used below (data/tolvanic.db, config.json, install, ./data/back.db) all resolve
  // inside the temporary directory.
  char tmpl[] = "/tmp/tq-migrate-bench-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  fs::current_path(dir);
  fs::create_directory_symlink(TQ_SOURCE_DIR "/install", "install");
  tq::MySQLEndpoint ep;
  ep.host = Env("TQ_TEST_MYSQL_HOST", "127.0.0.1");
  ep.port = Env("TQ_TEST_MYSQL_PORT", "3306");
  ep.user = Env("TQ_TEST_MYSQL_USER", "root");
  ep.password = Env("TQ_TEST_MYSQL_PASSWORD", "");
  // The process id in the database name keeps runs that happen at the same time from sharing one
  // MariaDB database.
  ep.database = "tq_migrate_bench_" + std::to_string(getpid());

  int rc = 1;
  {
    // The site is filled and closed before InitDB opens it again through the configuration written
    // below.
    auto site = tq::initSQLite3FromPath("tq_", "data/tolvanic.db", 1, 1);
    if (!site.ok() || !FillSite(site->get())) return 1;
    (void)(*site)->Close();
    tq::Config cfg = tq::DefaultConfig();
    cfg.Database.Type = "sqlite3";
    cfg.Database.SQLite3.Database = "./data/tolvanic.db";
    // The configuration is written as deployment JSON and read back with LoadConfig, so InitDB
    // gets a config as loaded from a file.
    std::ofstream("config.json") << tq::EncodeJSON(tq::DeploymentConfigJSON(cfg));
    auto loaded = tq::LoadConfig("config.json");
    if (!loaded.ok() || !Check(tq::InitDB(**loaded), "init db")) return 1;

    tq::setup::SQLiteToMySQLParams p;
    p.Host = ep.host;
    p.Port = ep.port;
    p.User = ep.user;
    p.Password = ep.password;
    p.Database = ep.database;
    std::printf("migration benchmark: %d documents, SQLite file and MariaDB on loopback\n", kDocuments);
    // The reverse migration into ./data/back.db runs only after the forward migration succeeds; rc
    // becomes 0 only when both directions report a rate.
    auto to_mysql = tq::setup::SaveMigrateConnect("", "sqlite_to_mysql", p);
    if (Check(to_mysql.ok() ? tq::Status::OK() : to_mysql.status(), "connect") &&
        RunSteps("sqlite_to_mysql") > 0) {
      auto back = tq::setup::SaveMigrateConnect("./data/back.db", "mysql_to_sqlite", p);
      if (Check(back.ok() ? tq::Status::OK() : back.status(), "connect back") &&
          RunSteps("mysql_to_sqlite") > 0) {
        rc = 0;
      }
    }
    (void)tq::CloseDB();
  }
  // The bench database is dropped whatever rc is, so failed runs do not leave databases on the
  // server.
  if (auto db = tq::OpenExistingMySQLEndpoint(ep); db.ok()) {
    (void)(*db)->Exec("DROP DATABASE IF EXISTS `" + ep.database + "`");
    (void)(*db)->Close();
  }
  // The working directory leaves the temporary directory before the directory is removed.
  fs::current_path("/");
  fs::remove_all(dir);
  return rc;
}
