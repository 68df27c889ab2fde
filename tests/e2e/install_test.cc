// The install wizard against the real binary: the page, the APIs, the install
// action on SQLite, the refusals once installed, and the self-restart that
// replaces the installing process.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <filesystem>
#include <thread>

#include "core/database.h"
#include "core/json.h"
#include "harness.h"

namespace tq::e2e {
namespace {

namespace fs = std::filesystem;

// A fresh site folder with the shipped runtime files and a listen address.
void PrepareSite(const TempDir& dir, int port) {
  // Starts the server binary on fresh site folders that hold copies of the install, language,
  // template and migrations folders, and walks the install wizard over HTTP. The SQLite test
  // installs from a copy in a throwaway-build folder, which answers with auto_restart false, then
  // checks each refusal of an installed site. The MySQL test runs only when TQ_TEST_MYSQL_HOST
  // names a server, and it drops its own database at the end. The self-restart test installs
  // through the test build. It confirms the new image by a second "listening" log line, an idle
  // connection closed by the server, and no second process in the site folder.
  for (const char* f : {"install", "language", "template", "migrations"}) {
    fs::copy(std::string(TQ_SOURCE_DIR) + "/" + f, dir.path() + "/" + f, fs::copy_options::recursive);
  }
  WriteConfig(dir, port);
}

// The server binary copied where it counts as a throw-away build (no self-restart).
std::string ThrowawayBinary(const TempDir& bin) {
  // The copy sits under a folder named throwaway-build, and the first test expects it to report
  // auto_restart false.
  fs::create_directories(bin.path() + "/throwaway-build");
  std::string path = bin.path() + "/throwaway-build/tolvanic";
  fs::copy_file(TQ_SERVER_BINARY, path);
  return path;
}

// Parses the body and takes its value. Callers check the result with ASSERT_TRUE before calling
// this.
Json JSONOf(const httplib::Result& r) { return ParseJSON(r->body).value(); }

const char* kInstallBody =
    R"({"admin_username":"root","admin_password":"Correct-Horse-9","admin_email":"root@example.org","site_name":"Team Docs"})";

TEST(InstallWizard, InstallsOnSQLiteAndThenRefusesChanges) {
  TempDir bin;
  TempDir dir;
  int port = FreePort();
  PrepareSite(dir, port);
  ServerProcess server(dir.path(), port, ThrowawayBinary(bin));
  ASSERT_TRUE(server.ready()) << server.Log();
  auto c = server.Client();
  c.set_follow_location(false);

  auto page = c.Get("/install?lang=en");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  // The I18N placeholder must be gone from the page, and LANG set from the lang query.
  EXPECT_EQ(page->body.find("/*__TQ_INSTALL_I18N__*/"), std::string::npos);
  EXPECT_NE(page->body.find("var LANG = \"en\";"), std::string::npos);
  auto langs = c.Get("/api/install/languages");
  ASSERT_TRUE(langs);
  EXPECT_EQ(JSONOf(langs)["data"]["languages"][0]["code"], "en");
  auto terms = c.Get("/api/install/terms?lang=en");
  ASSERT_TRUE(terms);
  EXPECT_EQ(terms->status, 200);

  // Five characters is below the six-character minimum, so the request is refused with 400 and no
  // lock is written.
  auto weak = c.Post("/api/install", R"({"admin_username":"root","admin_password":"12345"})", "application/json");
  ASSERT_TRUE(weak);
  EXPECT_EQ(weak->status, 400);
  EXPECT_EQ(JSONOf(weak)["message"], "password must be at least 6 characters");
  EXPECT_FALSE(dir.Exists("cache/install.lock"));
  // A password the policy refuses is refused before anything is written.
  auto read = [&dir](const char* f) { return dir.Exists(f) ? dir.Read(f) : std::string("-"); };
  const std::string config_before = read("config.json");
  const std::string settings_before = read("cache/site_settings.json");
  // Admin123 is long enough but refused by the password policy. config.json and the site settings
  // must stay byte for byte unchanged.
  auto common = c.Post("/api/install", R"({"admin_username":"root","admin_password":"Admin123"})",
                       "application/json");
  ASSERT_TRUE(common);
  EXPECT_EQ(common->status, 400);
  EXPECT_EQ(JSONOf(common)["message"], "密码过于简单，请换一个更安全的密码");
  EXPECT_FALSE(dir.Exists("cache/install.lock"));
  EXPECT_EQ(read("config.json"), config_before);
  EXPECT_EQ(read("cache/site_settings.json"), settings_before);

  // The result reports the SQLite path relative to the site folder, a site URL built from the
  // listening address, and a redirect to /admin.
  auto done = c.Post("/api/install", kInstallBody, "application/json");
  ASSERT_TRUE(done);
  ASSERT_EQ(done->status, 200) << done->body << server.Log();
  Json d = JSONOf(done);
  EXPECT_EQ(d["message"], "install ok");
  EXPECT_EQ(d["data"]["auto_restart"], false);
  EXPECT_EQ(d["data"]["database_type"], "SQLite");
  EXPECT_EQ(d["data"]["database_name"], "./data/tolvanic.db");
  EXPECT_EQ(d["data"]["site_url"], "http://127.0.0.1:" + std::to_string(port) + "/");
  EXPECT_EQ(d["data"]["redirect"], "/admin");
  EXPECT_EQ(dir.Read("cache/install.lock"), "Tolvanic (tolvanic) installed!\n");
  struct stat st;
  ASSERT_EQ(stat((dir.path() + "/config.json").c_str(), &st), 0);
  // config.json holds the token secret and may be read and written by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  Json cfg = ParseJSON(dir.Read("config.json")).value();
  EXPECT_EQ(cfg["admin"]["username"], "root");
  // The generated token secret is 51 characters long, and the plain admin password does not appear
  // in config.json.
  EXPECT_EQ(cfg["token"]["secret"].get<std::string>().size(), 51u);
  EXPECT_EQ(dir.Read("config.json").find("Correct-Horse-9"), std::string::npos);
  EXPECT_NE(server.Log().find("installed: admin=root product=Tolvanic edition=Free auto_restart=false"),
            std::string::npos);

  // Once installed, the install and check-config APIs refuse, the check reports installed, and the
  // wizard page redirects to the home page.
  auto again = c.Post("/api/install", kInstallBody, "application/json");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 400);
  EXPECT_EQ(JSONOf(again)["message"], "already installed");
  auto check = c.Post("/api/install/check-config", "{}", "application/json");
  ASSERT_TRUE(check);
  EXPECT_EQ(check->status, 403);
  auto installed = c.Get("/api/install/check");
  ASSERT_TRUE(installed);
  EXPECT_EQ(JSONOf(installed)["installed"], true);
  auto wizard = c.Get("/install");
  ASSERT_TRUE(wizard);
  EXPECT_EQ(wizard->status, 302);
  EXPECT_EQ(wizard->get_header_value("Location"), "/");
  // Once installed, the database endpoint is not shown to visitors.
  auto options = c.Get("/api/install/database-options");
  ASSERT_TRUE(options);
  // The answer keeps only the database type and the success flag.
  EXPECT_EQ(options->body, "{\"database_type\":\"sqlite3\",\"success\":true}\n");
}

// A MariaDB endpoint of the test server with a database name of its own.
struct MySQLTarget {
  std::string host, port, user, password, database;
};
// Returns nothing when TQ_TEST_MYSQL_HOST is unset, which makes the test skip. The other
// connection fields come from their own TQ_TEST_MYSQL_ variables.
std::optional<MySQLTarget> TestMySQL(const std::string& database) {
  const char* host = std::getenv("TQ_TEST_MYSQL_HOST");
  if (host == nullptr) return std::nullopt;
  return MySQLTarget{host, std::getenv("TQ_TEST_MYSQL_PORT"), std::getenv("TQ_TEST_MYSQL_USER"),
                     std::getenv("TQ_TEST_MYSQL_PASSWORD"), database};
}

// The check-config body for MySQL. The port is passed separately so a test can aim at one where
// nothing listens.
std::string ChoiceBody(const MySQLTarget& m, const std::string& port) {
  return EncodeJSON(Json{{"database_type", "mysql"}, {"host", m.host}, {"port", port},
                         {"user", m.user}, {"password", m.password}, {"database", m.database}});
}

TEST(InstallWizard, MySQLFailureLeavesNoLockAndASecondRunInstalls) {
  // Process id and current time in seconds make a database name of the form
  // tq_wizard_<pid>_<seconds>, unlikely to clash with another run.
  std::string name = "tq_wizard_" + std::to_string(getpid()) + "_" + std::to_string(time(nullptr));
  std::optional<MySQLTarget> m = TestMySQL(name);
  if (!m) GTEST_SKIP() << "TQ_TEST_MYSQL_HOST is not set";
  TempDir bin;
  TempDir dir;
  int port = FreePort();
  PrepareSite(dir, port);
  ServerProcess server(dir.path(), port, ThrowawayBinary(bin));
  ASSERT_TRUE(server.ready()) << server.Log();
  auto c = server.Client();

  // An unreachable endpoint: the choice is saved, the connection fails, and
  // the install action stops before anything marks the folder installed.
  auto down = c.Post("/api/install/check-config", ChoiceBody(*m, std::to_string(FreePort())), "application/json");
  ASSERT_TRUE(down);
  EXPECT_EQ(JSONOf(down)["message"], "Database connection failed");
  auto failed = c.Post("/api/install", kInstallBody, "application/json");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 500);
  EXPECT_FALSE(dir.Exists("cache/install.lock"));
  ASSERT_TRUE(ParseJSON(dir.Read("config.json")).ok());  // whole, never half-written

  // The real port this time. The saved choice is replaced, the schema imported, and the install
  // then succeeds on the same server.
  auto up = c.Post("/api/install/check-config", ChoiceBody(*m, m->port), "application/json");
  ASSERT_TRUE(up);
  ASSERT_EQ(JSONOf(up)["success"], true) << up->body;
  EXPECT_EQ(JSONOf(up)["database_type"], "MySQL");
  EXPECT_EQ(JSONOf(up)["database_name"], name);
  auto imported = c.Post("/api/install/import-database", "", "application/json");
  ASSERT_TRUE(imported);
  // The first import record names the MySQL schema file it applied.
  EXPECT_EQ(JSONOf(imported)["sql_records"][0], "✓ applied install/mysql.sql");
  auto done = c.Post("/api/install", kInstallBody, "application/json");
  ASSERT_TRUE(done);
  ASSERT_EQ(done->status, 200) << done->body;
  EXPECT_EQ(JSONOf(done)["data"]["database_type"], "MySQL");
  EXPECT_EQ(JSONOf(done)["data"]["database_name"], name);
  EXPECT_TRUE(dir.Exists("cache/install.lock"));
  Json cfg = ParseJSON(dir.Read("config.json")).value();
  EXPECT_EQ(cfg["database"]["type"], "mysql");

  // Opens the database directly to confirm that exactly one root admin row was written, then drops
  // the database. The results of the cleanup calls are ignored.
  MySQLEndpoint ep;
  ep.host = m->host;
  ep.port = m->port;
  ep.user = m->user;
  ep.password = m->password;
  ep.database = name;
  auto db = OpenMySQLEndpoint(ep);
  ASSERT_TRUE(db.ok()) << db.status().message();
  auto admins = (*db)->GetOnePrepared("SELECT COUNT(*) FROM tq_admins WHERE username = ?", {"root"});
  ASSERT_TRUE(admins.ok());
  EXPECT_EQ(ToInt64(*admins), 1);
  (void)(*db)->Exec("DROP DATABASE `" + name + "`");
  (void)(*db)->Close();
}

// The pid of a process (other than `except`) whose working folder is `dir`.
int FindProcessIn(const std::string& dir, int except) {
  // Walks /proc, where each numeric entry is a process id, and compares each process's cwd link
  // with dir as given, resolving neither path. Entries whose link cannot be read are skipped.
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    int pid = std::stoi(name);
    if (pid == except) continue;
    std::error_code ec;
    fs::path cwd = fs::read_symlink(e.path() / "cwd", ec);
    if (!ec && cwd == fs::path(dir)) return pid;
  }
  return -1;
}

size_t CountOf(const std::string& text, const std::string& part) {
  size_t n = 0;
  // Matches may overlap, because the search resumes one character after each hit: "aa" occurs 3
  // times in "aaaa".
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(InstallWizard, SelfRestartExecutesTheProgramAgainInPlace) {
  TempDir dir;
  int port = FreePort();
  PrepareSite(dir, port);
  ServerProcess server(dir.path(), port, TQ_TEST_SERVER_BINARY);
  ASSERT_TRUE(server.ready()) << server.Log();
  // A connection the installing process holds open while it restarts.
  const int idle = ConnectLoopback(port);
  // A negative value means the connection could not be made.
  ASSERT_GE(idle, 0);
  auto c = server.Client();
  auto done = c.Post("/api/install", kInstallBody, "application/json");
  ASSERT_TRUE(done);
  ASSERT_EQ(done->status, 200) << done->body;
  EXPECT_EQ(JSONOf(done)["data"]["auto_restart"], true);

  // The same process (the one this test started, which never exits) runs
  // the program again: it logs its start a second time, binds the same
  // port, and serves the installed site.
  bool up = false;
  // Up to 100 rounds of 100 ms. A round counts only when the log shows two listening lines (the
  // first start and the one after exec) and a probe of the captcha API answers 200.
  for (int i = 0; i < 100 && !up; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (CountOf(server.Log(), "listening on http://") < 2) continue;
    httplib::Client probe("127.0.0.1", port);
    probe.set_connection_timeout(1);
    auto r = probe.Get("/api/captcha");
    up = r && r->status == 200;
  }
  ASSERT_TRUE(up) << server.Log();
  // A zero-length wait that returns -1 is read as the started process still running; any other
  // value means the installing process exited.
  EXPECT_EQ(server.WaitExit(0), -1) << "the installing process exited";
  EXPECT_NE(server.Log().find("[install] self-restart: executing "), std::string::npos);
  EXPECT_EQ(server.Log().find("self-restart spawn failed"), std::string::npos) << server.Log();
  // The log must not mention bind at all, so the re-executed program got the port without a bind
  // error.
  EXPECT_EQ(server.Log().find("bind"), std::string::npos) << server.Log();
  // No other process runs in the site folder, so the restart left no second server beside the
  // original pid.
  EXPECT_EQ(FindProcessIn(dir.path(), server.pid()), -1) << "no second process";

  // The connections of the old image were closed on exec, not carried over
  // into the new one (where nothing would ever answer or close them).
  timeval tv{5, 0};
  // Five-second receive timeout. recv returning 0 means the server closed the connection in order;
  // a timeout would give -1 and fail.
  setsockopt(idle, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char byte;
  EXPECT_EQ(recv(idle, &byte, 1, 0), 0);
  close(idle);

  // A new client on the same port signs in with the password set during install.
  httplib::Client fresh("127.0.0.1", port);
  Json key = JSONOf(fresh.Get("/api/captcha"));
  Json login{{"username", "root"}, {"password", "Correct-Horse-9"},
             {"captcha", TQ_TEST_CAPTCHA_CODE}, {"captcha_key", key["data"]["key"]}};
  auto signed_in = fresh.Post("/api/admin/login", EncodeJSON(login), "application/json");
  ASSERT_TRUE(signed_in);
  EXPECT_EQ(signed_in->status, 200) << signed_in->body;
  EXPECT_EQ(JSONOf(signed_in)["success"], true);
}

}  // namespace
}  // namespace tq::e2e
