// The data migration end to end: the test build of the server in an installed
// working folder with a populated SQLite site; the wizard's forms and APIs,
// the copy to MariaDB and back with every row compared, the switch, browsing,
// search and sign-in on each database, the mid-migration gate, probes that
// create nothing, and a kill -9 at every step. The MariaDB cases need the
// server that `make test` starts (skipped without TQ_TEST_MYSQL_HOST).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <thread>

#include "admin/password.h"
#include "core/database.h"
#include "core/db_fixture.h"
#include "core/json.h"
#include "core/schema.h"
#include "core/urlutil.h"
#include "harness.h"

namespace tq::e2e {
namespace {

namespace fs = std::filesystem;
using testing_db::MySQLAvailable;
using testing_db::TestMySQLEndpoint;
using testing_db::UniqueMySQLName;

// Every administrator in MigrateSite shares this password.
constexpr const char* kPassword = "correct-horse";
constexpr const char* kCode = TQ_TEST_CAPTCHA_CODE;
// This token secret is written into the config for the sessions.
constexpr const char* kSecret = "tq_migrate_e2e_secret";

// The ten migrated tables and the columns that order their rows.
const std::vector<std::pair<std::string, std::string>> kTables = {
    {"admins", "id"},         {"directories", "id"},      {"documents", "id"},
    {"doc_stats", "url_path"}, {"doc_engagement_events", "id"}, {"index_jobs", "id"},
    {"directory_stats", "slug"}, {"ai_usage", "day, feature"}, {"ai_access_log", "id"},
    {"announcements", "id"},
};

using Dump = std::map<std::string, std::vector<std::string>>;

// Every row of the ten tables as "column=value|..." texts, sorted per table.
Dump DumpTables(Database* db) {
  Dump out;
  for (const auto& [table, order] : kTables) {
    // The ORDER BY column (a pair for ai_usage) gives a fixed row order. The sort below makes the
    // comparison independent of engine order anyway.
    auto rows = db->GetAllPrepared("SELECT * FROM tq_" + table + " ORDER BY " + order);
    EXPECT_TRUE(rows.ok()) << table << ": " << rows.status().message();
    // A table that cannot be read fails the test and is left out of the dump, so any later
    // comparison also fails.
    if (!rows.ok()) continue;
    std::vector<std::string>& list = out[table];
    for (const DBRow& r : *rows) {
      std::string line;
      // Columns are joined in the row's own iteration order. Two dumps match only when names,
      // order and ToString renderings agree.
      for (const auto& [col, v] : r) line += col + "=" + ToString(v) + "|";
      list.push_back(line);
    }
    // Sorting turns each table into an ordered set of row texts, so equal contents compare equal
    // whichever database they came from.
    std::sort(list.begin(), list.end());
  }
  return out;
}

int64_t Count(Database* db, const std::string& sql) {
  auto v = db->GetOnePrepared(sql);
  // A failed query gives -1, so it cannot be mistaken for an empty table's 0.
  return v.ok() ? ToInt64(*v) : -1;
}

// Builds a URL-encoded body with one value per key, in the map's key order.
std::string Form(const std::map<std::string, std::string>& f) {
  QueryValues q;
  for (const auto& [k, v] : f) q[k] = {v};
  return EncodeQuery(q);
}

// An installed working folder: the administrator "root", two sections on
// disk, and the ten tables (plus full-text rows and a linked sign-in
// identity) filled on SQLite; the server is started and stopped on demand.
class MigrateSite {
 public:
  // Each site gets its own MariaDB database name, so the runs do not share a target. That database
  // is dropped in the destructor.
  explicit MigrateSite(const std::string& admin_username = "root")
      : mysql_db_(UniqueMySQLName("tq_mig")) {
    // The template, language, install and static folders are symlinked from the source tree
    // instead of copied.
    for (const char* d : {"template", "language", "install", "static"}) {
      fs::create_directory_symlink(std::string(TQ_SOURCE_DIR) + "/" + d, dir_.path() + "/" + d);
    }
    dir_.Write("docbase/guide/intro.md", "# Intro\n\nThe zebrafish swims here.\n");
    dir_.Write("docbase/guide/setup.md", "# Setup\n\nInstall steps.\n");
    dir_.Write("docbase/api/ref.md", "# Reference\n\nCalls and answers.\n");
    dir_.Write("cache/install.lock", "installed\n");
    auto db = Lite();
    // The install schema is applied for sqlite3 from the install folder, then EnsureSchema runs on
    // the same file.
    EXPECT_TRUE(ApplyInstallSchema(db.get(), "sqlite3", std::string(TQ_SOURCE_DIR) + "/install").ok());
    EnsureSchema(db.get());
    const std::string hash = *admin::HashPassword(kPassword);
    // Both administrators share one hash, with created_at 1 and updated_at 2, so their rows can be
    // compared byte for byte.
    for (const char* name : {"root", "ops"}) {
      EXPECT_TRUE(db->InsertPrepared("INSERT INTO tq_admins (username, password_hash, created_at, "
                                     "updated_at) VALUES (?, ?, 1, 2)",
                                     {name, hash})
                      .ok());
    }
    (void)db->Close();
    port_ = FreePort();
    // An empty admin_username writes "username":"" into the config; the gate test depends on that
    // case.
    const std::string admin = ",\"admin\":{\"username\":\"" + admin_username + "\"}";
    WriteConfig(dir_, port_, std::string("\"token\":{\"secret\":\"") + kSecret + "\",\"expire\":3600}" + admin);
  }
  // The server is stopped before the database is dropped. The drop runs only when a MariaDB server
  // is configured.
  ~MigrateSite() {
    server_.reset();
    if (MySQLAvailable()) testing_db::DropMySQLDatabase(mysql_db_);
  }

  // Starts the server; `stall` names a stall point of the test build.
  void Start(const std::string& stall = "") {
    // The stall variable is set only while the child starts, then cleared, so a later Start
    // without a stall point does not inherit it.
    if (stall.empty()) {
      unsetenv("TQ_TEST_MIGRATE_STALL");
    } else {
      setenv("TQ_TEST_MIGRATE_STALL", stall.c_str(), 1);
    }
    server_ = std::make_unique<ServerProcess>(dir_.path(), port_, TQ_TEST_SERVER_BINARY);
    unsetenv("TQ_TEST_MIGRATE_STALL");
    // A failed ASSERT here returns from Start only, and the calling test goes on.
    ASSERT_TRUE(server_->ready()) << server_->Log();
  }
  // Ends the server with SIGKILL.
  void Kill() { server_.reset(); }

  httplib::Client Client() const {
    httplib::Client c = server_->Client();
    c.set_follow_location(false);
    // Migration steps run inside a request, so reads may wait up to 60 seconds.
    c.set_read_timeout(60);
    return c;
  }
  // Once the server has been killed, there is no child and Log gives an empty string.
  std::string Log() const { return server_ ? server_->Log() : ""; }
  const TempDir& dir() const { return dir_; }
  const std::string& mysql_db() const { return mysql_db_; }

  // Paths are relative to the site folder and the table prefix is "tq_". The test opens the file
  // while the server may hold it too.
  std::shared_ptr<Database> Lite(const std::string& file = "data/tolvanic.db") const {
    auto db = initSQLite3FromPath("tq_", dir_.path() + "/" + file, 1, 1);
    EXPECT_TRUE(db.ok()) << db.status().message();
    return *db;
  }
  std::shared_ptr<Database> MySQL() const {
    auto db = OpenExistingMySQLEndpoint(TestMySQLEndpoint(mysql_db_));
    EXPECT_TRUE(db.ok()) << db.status().message();
    // On failure this records a test failure and gives nullptr, so callers must check it before
    // use.
    return db.ok() ? *db : nullptr;
  }

  // Signs in `user` and gives the Cookie header.
  std::string SignIn(const std::string& user = "root") {
    // Each call fetches a fresh captcha key. Every user signs in with kPassword.
    httplib::Client c = Client();
    Json key = JSONBody(c.Get("/api/captcha"));
    Json body{{"username", user}, {"password", kPassword}, {"captcha", kCode},
              {"captcha_key", key["data"]["key"]}};
    auto r = c.Post("/api/admin/login", EncodeJSON(body), "application/json");
    // A failed sign-in only records a failure and still returns what CookiesOf gives, so the
    // calling test goes on.
    EXPECT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");
    return CookiesOf(r);
  }

  // Indexes the documents through the console and adds the rows the other
  // features write: views and likes, statistics, AI usage, announcements and
  // a linked identity.
  void Populate(const std::string& cookie) {
    httplib::Client c = Client();
    httplib::Headers h{{"Cookie", cookie}};
    // The documents get into SQLite through the console's reindex, not by direct inserts.
    auto started = c.Post("/api/admin/reindex", h, "all=1", "application/x-www-form-urlencoded");
    ASSERT_TRUE(started && started->status == 200) << (started ? started->body : "");
    // Waits at most 300 × 20 ms (about 6 seconds). "error" aborts the whole populate step.
    for (int i = 0; i < 300; ++i) {
      std::string status = JSONBody(c.Get("/api/admin/reindex/progress", h))["data"]["status"];
      if (status == "done") break;
      ASSERT_NE(status, "error");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The other rows are written straight into the active SQLite file while the server runs.
    auto db = Lite();
    // The rows cover composite keys (ai_usage), JSON text, non-ASCII and quoted text, and an
    // announcement that sets only three columns so the rest take defaults. They also add one
    // linked identity, which the copy test expects to stay behind.
    const char* kRows[] = {
        "INSERT INTO tq_doc_stats (url_path, view_count, like_count, updated_at) VALUES ('guide/intro', 7, 2, 30)",
        "INSERT INTO tq_doc_stats (url_path, view_count, like_count, updated_at) VALUES ('api/ref', 1, 0, 31)",
        "INSERT INTO tq_doc_engagement_events (url_path, event_type, created_at) VALUES ('guide/intro', 'view', 10)",
        "INSERT INTO tq_doc_engagement_events (url_path, event_type, created_at) VALUES ('guide/intro', 'like', 11)",
        "INSERT INTO tq_directory_stats (slug, file_count, doc_count, md_count, total_size) VALUES ('guide', 2, 2, 2, 120)",
        "INSERT INTO tq_ai_usage (day, feature, calls, errors, updated_at) VALUES (20260101, 'search', 3, 0, 5)",
        "INSERT INTO tq_ai_usage (day, feature, calls, errors, updated_at) VALUES (20260101, 'summary', 1, 1, 5)",
        "INSERT INTO tq_ai_access_log (created_at, feature, action, ok, ip, user_agent, latency_ms, meta) "
        "VALUES (40, 'llms', 'read', 1, '10.0.0.1', 'bot/1.0', 12, '{\"q\":\"x\"}')",
        "INSERT INTO tq_announcements (show_in_nav, status, title, body, published_at, created_at, created_by) "
        "VALUES (1, 1, 'Maintenance — 维护', 'Body with ünïcode and \"quotes\"', 50, 50, 1)",
        "INSERT INTO tq_announcements (status, title, body) VALUES (0, 'Draft', '')",
        "INSERT INTO tq_admin_oauth_identities (provider, subject, admin_id, email_snapshot) "
        "VALUES ('oidc', 'sub-1', 1, 'root@example.org')",
    };
    for (const char* sql : kRows) ASSERT_TRUE(db->Exec(sql).ok()) << sql;
    (void)db->Close();
  }

  // Posts the connect form; gives the answer.
  httplib::Result Connect(const std::string& cookie, const std::string& direction,
                          const std::string& sqlite_path = "") {
    httplib::Client c = Client();
    // confirm=1 and overwrite_ack=on pass the wizard's two confirmations; an empty sqlite_path is
    // still sent.
    std::map<std::string, std::string> f = {{"action", "connect"}, {"direction", direction},
                                            {"confirm", "1"}, {"overwrite_ack", "on"},
                                            {"sqlite_path", sqlite_path}};
    // The MariaDB endpoint fields are sent for every sqlite_to_mysql post, and for mysql_to_sqlite
    // only if none was sent before. A reverse copy after a forward one thus posts no endpoint, and
    // the test expects it to work from the earlier one.
    if (direction == "sqlite_to_mysql" || !mysql_written_) {
      auto ep = TestMySQLEndpoint(mysql_db_);
      f.insert({{"host", ep.host}, {"port", ep.port}, {"user", ep.user}, {"password", ep.password},
                {"database", mysql_db_}});
      mysql_written_ = true;
    }
    return c.Post("/admin/database-migrate", {{"Cookie", cookie}}, Form(f),
                  "application/x-www-form-urlencoded");
  }

  // Runs one step through the API; gives its JSON answer.
  Json Run(const std::string& cookie, const std::string& step) {
    httplib::Client c = Client();
    // A POST to the API runs one named step, and the JSON answer has success, message and data.
    return JSONBody(c.Post("/api/admin/database/migrate", {{"Cookie", cookie}},
                       Form({{"action", "run"}, {"step", step}}), "application/x-www-form-urlencoded"));
  }
  // Runs the steps from `from` to the end; false at the first failure.
  bool RunFrom(const std::string& cookie, const std::string& from) {
    // These are the seven step names in running order; connect comes before them and is posted as
    // a form.
    const char* kSteps[] = {"prepare", "accounts", "directories", "documents", "engagement", "ops", "finalize"};
    bool on = false;
    for (const char* s : kSteps) {
      // The flag turns on at `from` and stays on, so every step from there through finalize runs
      // once, in order.
      on = on || from == s;
      if (!on) continue;
      Json r = Run(cookie, s);
      EXPECT_EQ(r["success"], true) << s << ": " << r.dump() << Log();
      if (r["success"] != true) return false;
      const Json& d = r["data"];
      if (std::string(s) == "ops") {
        EXPECT_EQ(d["step"], "finalize");
        EXPECT_EQ(d["next_step"], "finalize");
        EXPECT_EQ(d["done"], false);
        // After ops, the answer points at finalize: step_index 8, 87 percent, and entry 7 of steps
        // active.
        EXPECT_EQ(d["step_index"], 8);
        EXPECT_EQ(d["step_percent"], 87);
        EXPECT_EQ(d["steps"][7]["active"], true);
      } else if (std::string(s) == "finalize") {
        EXPECT_EQ(d["step"], "finalize");
        EXPECT_EQ(d["next_step"], "");
        EXPECT_EQ(d["done"], true);
        // After finalize there is no next step, the percent is 100, and entry 7 is marked done and
        // no longer active.
        EXPECT_EQ(d["step_percent"], 100);
        EXPECT_EQ(d["steps"][7]["done"], true);
        EXPECT_EQ(d["steps"][7]["active"], false);
      }
    }
    return true;
  }
  Json Switch(const std::string& cookie, const std::string& active) {
    // A switch names the database type that should become active.
    httplib::Client c = Client();
    return JSONBody(c.Post("/api/admin/database/migrate", {{"Cookie", cookie}},
                       Form({{"action", "switch"}, {"active", active}}),
                       "application/x-www-form-urlencoded"));
  }

 private:
  TempDir dir_;
  int port_ = 0;
  std::string mysql_db_;
  bool mysql_written_ = false;
  std::unique_ptr<ServerProcess> server_;
};

// Skips the current test with instructions when no MariaDB server is configured. GTEST_SKIP
// returns from the test body.
#define REQUIRE_MYSQL()                                                             \
  if (!MySQLAvailable()) GTEST_SKIP() << "TQ_TEST_MYSQL_HOST is unset; start a server with " \
                                          "eval \"$(bash scripts/mariadb-test.sh)\""

// Browsing, search and sign-in on whatever database is active.
void ExpectSiteWorks(MigrateSite& site, const std::string& what) {
  httplib::Client c = site.Client();
  // Only intro.md holds "zebrafish", so the page must render it and search must count exactly one
  // hit.
  auto page = c.Get("/guide/intro");
  ASSERT_TRUE(page) << what;
  EXPECT_EQ(page->status, 200) << what;
  EXPECT_NE(page->body.find("zebrafish"), std::string::npos) << what;
  Json hits = JSONBody(c.Get("/api/search?q=zebrafish"));
  EXPECT_EQ(hits["data"]["total"], 1) << what << ": " << hits.dump();
  // A new sign-in proves that the admin tables on the active database accept the password.
  const std::string cookie = site.SignIn("root");
  auto console = c.Get("/admin", {{"Cookie", cookie}});
  ASSERT_TRUE(console) << what;
  EXPECT_EQ(console->status, 200) << what;
}

TEST(DBMigrateE2E, CopiesToMariaDBAndBackWithEveryRow) {
  REQUIRE_MYSQL();
  MigrateSite site;
  site.Start();
  std::string cookie = site.SignIn();
  site.Populate(cookie);
  const Dump original = DumpTables(site.Lite().get());
  // The reindex added the three markdown files; the constructor added the two administrators.
  ASSERT_EQ(original.at("documents").size(), 3u);
  ASSERT_EQ(original.at("admins").size(), 2u);

  auto connect = site.Connect(cookie, "sqlite_to_mysql");
  ASSERT_TRUE(connect);
  ASSERT_EQ(connect->status, 303) << connect->body;
  // A good connect answers 303 and sends the wizard to the prepare step with run=1.
  EXPECT_EQ(connect->get_header_value("Location"), "/admin/database-migrate?step=prepare&run=1");
  struct stat st{};
  ASSERT_EQ(stat((site.dir().path() + "/cache/db_migrate_session.json").c_str(), &st), 0);
  // The session file must be readable and writable only by its owner.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  ASSERT_TRUE(site.RunFrom(cookie, "prepare"));

  auto mysql = site.MySQL();
  ASSERT_NE(mysql, nullptr);
  // Every row of the ten tables must arrive in MariaDB unchanged.
  EXPECT_EQ(DumpTables(mysql.get()), original);
  // Linked sign-in identities stay behind, while the other ten tables are copied.
  EXPECT_EQ(Count(mysql.get(), "SELECT COUNT(*) FROM tq_admin_oauth_identities"), 0)
      << "linked identities are not copied";
  EXPECT_EQ(DumpTables(site.Lite().get()), original) << "the source stays as it was";

  Json switched = site.Switch(cookie, "mysql");
  ASSERT_EQ(switched["success"], true) << switched.dump();
  EXPECT_EQ(switched["message"], "switched");
  EXPECT_EQ(switched["data"]["active"], "mysql");
  // Switching after a finished migration removes its session file.
  EXPECT_FALSE(site.dir().Exists("cache/db_migrate_session.json")) << "the migration ended";
  ExpectSiteWorks(site, "on MariaDB");

  // A change made while MariaDB is active travels back.
  ASSERT_TRUE(mysql->Exec("INSERT INTO tq_announcements (title, body) VALUES ('Made on MariaDB', 'x')").ok());
  const Dump on_mysql = DumpTables(mysql.get());
  cookie = site.SignIn();
  // The reverse copy targets a new file under data, not the first SQLite file.
  auto back = site.Connect(cookie, "mysql_to_sqlite", "./data/back.db");
  ASSERT_TRUE(back);
  ASSERT_EQ(back->status, 303) << back->body;
  // Connect only records the plan; the target file appears when the steps run.
  EXPECT_FALSE(site.dir().Exists("data/back.db")) << "connect creates nothing";
  ASSERT_TRUE(site.RunFrom(cookie, "prepare"));
  auto copy = site.Lite("data/back.db");
  EXPECT_EQ(DumpTables(copy.get()), on_mysql);
  // The full-text index of the new file must find the copied document.
  EXPECT_EQ(Count(copy.get(), "SELECT COUNT(*) FROM tq_documents_fts WHERE tq_documents_fts MATCH 'zebrafish'"), 1)
      << "the full-text rows follow the copied documents";
  (void)copy->Close();

  switched = site.Switch(cookie, "sqlite");
  ASSERT_EQ(switched["success"], true) << switched.dump();
  // The health report names the SQLite file as the connect form spelled it.
  EXPECT_EQ(switched["data"]["health"]["sqlite3"]["detail"], "./data/back.db");
  ExpectSiteWorks(site, "on the copied SQLite file");
  // The first SQLite file still matches the dump taken before any migration.
  EXPECT_EQ(DumpTables(site.Lite().get()), original) << "the first SQLite file was never a target";
}

TEST(DBMigrateE2E, WizardFormsAndAPIRefusals) {
  MigrateSite site;
  site.Start();
  const std::string cookie = site.SignIn();
  httplib::Client c = site.Client();
  httplib::Headers h{{"Cookie", cookie}};
  const std::string urlenc = "application/x-www-form-urlencoded";

  // An unknown step falls back to the connect page, with its progress bar at 0.
  auto page = c.Get("/admin/db-migrate?step=nonsense", h);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("data-step=\"connect\""), std::string::npos);
  EXPECT_NE(page->body.find("role=\"progressbar\""), std::string::npos);
  EXPECT_NE(page->body.find("aria-valuenow=\"0\""), std::string::npos);

  // The rejected connect forms and their shown messages follow the order of the checks: confirm
  // (where "yes" is not accepted, while "on", "true" and "1" are), then overwrite_ack, database
  // name, sqlite path and prefix. Quotes in messages are HTML-escaped as &#34;.
  const struct {
    std::map<std::string, std::string> form;
    const char* shown;
  } kConnects[] = {
      {{{"action", "connect"}}, "Confirm that you want to start the migration."},
      {{{"action", "connect"}, {"confirm", "yes"}}, "Confirm that you want to start the migration."},
      {{{"action", "connect"}, {"confirm", "on"}}, "Confirm that the migrated tables of the target will be overwritten."},
      {{{"action", "connect"}, {"confirm", "true"}, {"overwrite_ack", "1"}, {"database", ""}, {"user", "u"}},
       "mysql database name required"},
      {{{"action", "connect"}, {"confirm", "1"}, {"overwrite_ack", "1"}, {"database", "d"}, {"user", "u"},
        {"sqlite_path", "../outside.db"}},
       "sqlite path must name a file in the data folder: &#34;../outside.db&#34;"},
      {{{"action", "connect"}, {"confirm", "1"}, {"overwrite_ack", "1"}, {"database", "d"}, {"user", "u"},
        {"prefix", "tq-x"}},
       "invalid table prefix &#34;tq-x&#34;"},
  };
  for (const auto& k : kConnects) {
    auto r = c.Post("/admin/database-migrate", h, Form(k.form), urlenc);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << k.shown;
    EXPECT_NE(r->body.find(k.shown), std::string::npos) << k.shown;
  }
  // No refused connect may leave a session file.
  EXPECT_FALSE(site.dir().Exists("cache/db_migrate_session.json"));

  // Running the connect step, or posting an unknown action, redirects back to the connect page.
  auto run_connect = c.Post("/admin/database-migrate", h, "action=run&step=connect", urlenc);
  EXPECT_EQ(run_connect->status, 303);
  EXPECT_EQ(run_connect->get_header_value("Location"), "/admin/database-migrate?step=connect");
  auto other = c.Post("/admin/database-migrate", h, "action=whatever", urlenc);
  EXPECT_EQ(other->get_header_value("Location"), "/admin/database-migrate?step=connect");

  // The API cases below show the order of checks: method first, then a body without an action is
  // run as a step. An active type is checked before the action name. A switch to " SQLite "
  // succeeds with spaces and case ignored, even without a session.
  const struct {
    const char* method;
    const char* path;
    std::string body;
    int status;
    const char* message;
  } kAPI[] = {
      {"PUT", "/api/admin/database/migrate", "", 405, "GET/POST only"},
      {"POST", "/api/admin/database/migrate/progress", "", 405, "GET only"},
      {"POST", "/api/admin/database/migrate", "step=connect", 400, "invalid step"},
      {"POST", "/api/admin/database/migrate", "action=run&step=bogus", 400, "invalid step"},
      {"POST", "/api/admin/database/migrate", "action=poke", 400, "unknown action"},
      {"POST", "/api/admin/database/migrate", "action=poke&active=postgres", 400, "unsupported active type: postgres"},
      {"POST", "/api/admin/database/migrate", "{\"action\":\"switch\",\"active\":\" SQLite \"}", 200, "switched"},
      {"POST", "/api/admin/database/migrate", "step=prepare", 400, "no migration session; start from connect step"},
      {"GET", "/api/admin/database/migrate/progress", "", 200, "idle"},
      {"GET", "/api/admin/database/migrate", "", 200, "ok"},
  };
  for (const auto& k : kAPI) {
    httplib::Request req;
    req.method = k.method;
    req.path = k.path;
    req.headers = h;
    req.body = k.body;
    if (!k.body.empty()) {
      // A body starting with '{' is sent as JSON; every other non-empty body is sent URL-encoded.
      req.headers.emplace("Content-Type", k.body[0] == '{' ? "application/json" : urlenc);
    }
    auto r = c.send(req);
    ASSERT_TRUE(r) << k.path;
    EXPECT_EQ(r->status, k.status) << k.method << " " << k.path << " " << k.body;
    EXPECT_EQ(JSONBody(r)["message"], k.message) << k.method << " " << k.path << " " << k.body << ": " << r->body;
  }
  // Without cookies, both migration APIs refuse the request.
  EXPECT_EQ(c.Get("/api/admin/database/migrate")->status, 401) << "the APIs have their gate";
  EXPECT_EQ(c.Get("/api/admin/database/migrate/progress")->status, 401);
  // With no session, the summary shows the wizard mode, no table list for entry 0, five tables for
  // entry 6, and 2 accounts; there is no "session" key.
  Json pre = JSONBody(c.Get("/api/admin/database/migrate", h))["data"];
  EXPECT_EQ(pre["mode"], "step_wizard");
  EXPECT_EQ(pre["steps"][0]["Tables"], Json());
  EXPECT_EQ(pre["steps"][6]["Tables"].size(), 5u);
  EXPECT_EQ(pre["category_stats"]["accounts"], 2);
  EXPECT_FALSE(pre.contains("session"));
}

bool MySQLHasDatabase(const std::string& name) {
  // Opens an existing database only, so a missing one counts as absent. The handle is closed at
  // once.
  auto db = OpenExistingMySQLEndpoint(TestMySQLEndpoint(name));
  if (db.ok()) (void)(*db)->Close();
  return db.ok();
}

TEST(DBMigrateE2E, ProbesCreateNothingAndTheActiveDatabaseIsNoTarget) {
  REQUIRE_MYSQL();
  MigrateSite site;
  site.Start();
  std::string cookie = site.SignIn();
  httplib::Client c = site.Client();
  // The lambda reads `cookie` each time it is called, so the headers follow the later re-sign-in.
  auto h = [&] { return httplib::Headers{{"Cookie", cookie}}; };

  // The connect writes the endpoint; every GET after it only reads.
  auto connect = site.Connect(cookie, "sqlite_to_mysql");
  // This is the only request here that writes the endpoint; the GETs below only read.
  ASSERT_EQ(connect->status, 303) << connect->body;
  for (const char* path : {"/admin/database-migrate?step=prepare", "/api/admin/database/migrate",
                           "/api/admin/database/migrate/progress"}) {
    auto r = c.Get(path, h());
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 200) << path;
  }
  // Neither connect nor any GET may create the target database.
  EXPECT_FALSE(MySQLHasDatabase(site.mysql_db())) << "no GET and no connect creates the target";
  Json progress = JSONBody(c.Get("/api/admin/database/migrate/progress", h()))["data"];
  EXPECT_EQ(progress["status"], "running");
  // The server is reachable, but the target is not ready because its database does not exist yet.
  EXPECT_EQ(progress["health"]["mysql"]["ok"], true);
  EXPECT_EQ(progress["health"]["mysql"]["ready"], false);
  EXPECT_EQ(progress["health"]["mysql"]["ready_message"], "database missing — migrate data before switching");

  ASSERT_EQ(site.Run(cookie, "prepare")["success"], true);
  // The prepare step is what creates the target database.
  EXPECT_TRUE(MySQLHasDatabase(site.mysql_db())) << "the run step creates it";
  ASSERT_EQ(site.Run(cookie, "accounts")["success"], true);

  // SQLite is active: it is no target, named or by default.
  for (const char* path : {"./data/tolvanic.db", "", "data/tolvanic.db"}) {
    // The active file is refused as a target in each spelling: with "./", without it, and by
    // default when the path is empty.
    auto r = site.Connect(cookie, "mysql_to_sqlite", path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << path;
    EXPECT_NE(r->body.find("the migration target is the active database; choose another database"),
              std::string::npos)
        << path;
  }

  // The half-copied MariaDB database becomes active; its session may not
  // empty it now.
  Json switched = site.Switch(cookie, "mysql");
  // The switch succeeds even though only accounts have been copied.
  ASSERT_EQ(switched["success"], true) << switched.dump();
  // An unfinished migration keeps its session through a switch.
  EXPECT_TRUE(site.dir().Exists("cache/db_migrate_session.json")) << "an unfinished migration stays";
  cookie = site.SignIn();
  // The active MariaDB database is now the target, so prepare is refused and the copied admins
  // stay (2 rows).
  Json again = site.Run(cookie, "prepare");
  EXPECT_EQ(again["success"], false);
  EXPECT_EQ(again["message"], "the migration target is the active database; choose another database");
  EXPECT_EQ(Count(site.MySQL().get(), "SELECT COUNT(*) FROM tq_admins"), 2);
  // A new connect toward the active database is refused too.
  auto r = site.Connect(cookie, "sqlite_to_mysql");
  EXPECT_NE(r->body.find("the migration target is the active database; choose another database"),
            std::string::npos);

  // Reset ends it.
  auto reset = c.Post("/admin/database-migrate", h(), "action=reset", "application/x-www-form-urlencoded");
  // A reset ends the session: it answers 303 and removes the session file.
  EXPECT_EQ(reset->status, 303);
  EXPECT_FALSE(site.dir().Exists("cache/db_migrate_session.json"));
}

// An administrator found only in the source passes the APIs' gate between
// "prepare" and "finalize" when no admin user name is configured.
TEST(DBMigrateE2E, MidMigrationGateAdmitsSourceAdministrators) {
  REQUIRE_MYSQL();
  // The gate is tried with no configured admin name and with "root".
  for (const std::string configured : {"", "root"}) {
    MigrateSite site(configured);
    site.Start();
    std::string root = site.SignIn("root");
    const std::string ops = site.SignIn("ops");
    // MariaDB gets both administrators, then the active SQLite file loses "ops".
    ASSERT_EQ(site.Connect(root, "sqlite_to_mysql")->status, 303);
    ASSERT_TRUE(site.RunFrom(root, "prepare"));
    auto lite = site.Lite();
    // After the copy, MariaDB holds both administrators while the active SQLite file keeps only
    // root.
    ASSERT_TRUE(lite->Exec("DELETE FROM tq_admins WHERE username = 'ops'").ok());
    (void)lite->Close();
    httplib::Client c = site.Client();
    // With no migration running, ops is unknown to the active database and is refused.
    EXPECT_EQ(c.Get("/api/admin/database/migrate", {{"Cookie", ops}})->status, 401) << "no migration";

    // The reverse copy reads from MariaDB, where ops still exists.
    ASSERT_EQ(site.Connect(root, "mysql_to_sqlite", "data/copy.db")->status, 303);
    ASSERT_EQ(site.Run(root, "prepare")["success"], true);
    // Between prepare and finalize, ops gets through the API gate only when no admin user name is
    // configured; with "root" configured it is refused.
    const int mid = configured.empty() ? 200 : 401;
    EXPECT_EQ(c.Get("/api/admin/database/migrate", {{"Cookie", ops}})->status, mid) << configured;
    EXPECT_EQ(c.Get("/api/admin/database/migrate/progress", {{"Cookie", ops}})->status, mid);
    // The HTML wizard page keeps the console's gate and redirects ops to the login page.
    EXPECT_EQ(c.Get("/admin/database-migrate", {{"Cookie", ops}})->status, 302)
        << "the console page keeps the console's gate";
    // A forged token naming ops is still refused during the migration.
    EXPECT_EQ(c.Get("/api/admin/database/migrate", {{"Cookie", "tq_uid=2; tq_uname=ops; tq_token=forged.9999999999"}})->status,
              401);
    ASSERT_TRUE(site.RunFrom(root, "accounts"));
    // After finalize the exception ends for ops, while root still gets through.
    EXPECT_EQ(c.Get("/api/admin/database/migrate", {{"Cookie", ops}})->status, 401) << "after finalize";
    EXPECT_EQ(c.Get("/api/admin/database/migrate", {{"Cookie", root}})->status, 200);
  }
}

// A kill -9 at any step leaves the active database as it was and a session
// that the wizard resumes (or resets).
TEST(DBMigrateE2E, KillAtAnyStepLeavesAResumableSession) {
  REQUIRE_MYSQL();
  const struct {
    const char* stall;
    const char* step;  // the step that was running
  } kCases[] = {
      {"prepare", "prepare"},   {"accounts:1", "accounts"}, {"documents:1", "documents"},
      {"engagement:1", "engagement"}, {"ops:2", "ops"},     {"finalize", "finalize"},
      {"switch", "switch"},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.stall);
    MigrateSite site;
    site.Start();
    std::string cookie = site.SignIn();
    site.Populate(cookie);
    const Dump original = DumpTables(site.Lite().get());
    // The switch case first runs every step before finalize. Finalize and the switch then run in
    // the stalled server.
    const std::string first = std::string(k.step) == "switch" ? "finalize" : k.step;
    ASSERT_EQ(site.Connect(cookie, "sqlite_to_mysql")->status, 303);
    if (first != "prepare") {
      // Runs the steps before `first` on the normal server, so the stalled server starts at the
      // chosen step.
      const char* kBefore[] = {"prepare", "accounts", "directories", "documents", "engagement", "ops", "finalize"};
      for (const char* s : kBefore) {
        if (first == s) break;
        ASSERT_EQ(site.Run(cookie, s)["success"], true) << s;
      }
    }
    site.Kill();
    // The server is restarted with the stall point set before the interrupted request is sent.
    site.Start(k.stall);
    // The request runs on its own thread because it blocks at the stall point until the kill.
    std::thread request([&] {
      if (std::string(k.step) == "switch") {
        ASSERT_EQ(site.Run(cookie, "finalize")["success"], true);
        (void)site.Switch(cookie, "mysql");
      } else {
        (void)site.Run(cookie, k.step);
      }
    });
    bool stalled = false;
    // Waits at most 1000 × 20 ms (about 20 seconds) for the marker file that the stalled server
    // writes.
    for (int i = 0; i < 1000 && !stalled; ++i) {
      stalled = site.dir().Exists("cache/test_migrate_stalled");
      if (!stalled) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(stalled) << site.Log();
    site.Kill();
    // The kill ends the blocked request, so the thread can be joined. The marker is removed before
    // the next start.
    request.join();
    fs::remove(site.dir().path() + "/cache/test_migrate_stalled");

    // The kill must leave the active SQLite file exactly as before.
    EXPECT_EQ(DumpTables(site.Lite().get()), original) << "the active database is untouched";
    site.Start();
    cookie = site.SignIn();
    httplib::Client c = site.Client();
    Json progress = JSONBody(c.Get("/api/admin/database/migrate/progress", {{"Cookie", cookie}}))["data"];
    ASSERT_TRUE(progress["completed"].is_array()) << progress.dump();
    if (std::string(k.step) == "switch") {
      EXPECT_EQ(progress["status"], "done");
      // For the switch case the saved choice took effect at restart: the migration reads as done
      // and MariaDB is active. A reset then clears the session, and MariaDB holds every original
      // row.
      EXPECT_EQ(progress["health"]["active"], "mysql") << "the saved switch took effect at the restart";
      auto reset = c.Post("/admin/database-migrate", {{"Cookie", cookie}}, "action=reset",
                          "application/x-www-form-urlencoded");
      EXPECT_EQ(reset->status, 303);
      EXPECT_FALSE(site.dir().Exists("cache/db_migrate_session.json"));
      EXPECT_EQ(DumpTables(site.MySQL().get()), original);
      continue;
    }
    EXPECT_EQ(progress["status"], "running");
    const std::vector<std::string> done = progress["completed"];
    // The interrupted step must not be listed as completed.
    EXPECT_EQ(std::count(done.begin(), done.end(), std::string(k.step)), 0) << progress.dump();
    auto page = c.Get("/admin/database-migrate?step=" + std::string(k.step) + "&run=1", {{"Cookie", cookie}});
    // With run=1 the wizard page is set to run the step again by itself.
    EXPECT_NE(page->body.find("data-ajax-run=\"1\""), std::string::npos) << "the wizard resumes the step";
    // Running from the interrupted step to the end must give an identical copy and leave the
    // source unchanged.
    ASSERT_TRUE(site.RunFrom(cookie, k.step));
    EXPECT_EQ(DumpTables(site.MySQL().get()), original);
    EXPECT_EQ(DumpTables(site.Lite().get()), original);
  }
}

}  // namespace
}  // namespace tq::e2e
