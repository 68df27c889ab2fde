// The install wizard against the real binary: the page, the APIs, the install
// action on SQLite, the refusals once installed, and the self-restart that
// replaces the installing process.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "core/json.h"
#include "harness.h"

namespace tq::e2e {
namespace {

namespace fs = std::filesystem;

// A fresh site folder with the shipped runtime files and a listen address.
void PrepareSite(const TempDir& dir, int port) {
  for (const char* f : {"install", "language", "template", "migrations"}) {
    fs::copy(std::string(TQ_SOURCE_DIR) + "/" + f, dir.path() + "/" + f, fs::copy_options::recursive);
  }
  WriteConfig(dir, port);
}

// The server binary copied where it counts as a throw-away build (no self-restart).
std::string ThrowawayBinary(const TempDir& bin) {
  fs::create_directories(bin.path() + "/throwaway-build");
  std::string path = bin.path() + "/throwaway-build/tolvanic";
  fs::copy_file(TQ_SERVER_BINARY, path);
  return path;
}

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
  EXPECT_EQ(page->body.find("/*__TQ_INSTALL_I18N__*/"), std::string::npos);
  EXPECT_NE(page->body.find("var LANG = \"en\";"), std::string::npos);
  auto langs = c.Get("/api/install/languages");
  ASSERT_TRUE(langs);
  EXPECT_EQ(JSONOf(langs)["data"]["languages"][0]["code"], "en");
  auto terms = c.Get("/api/install/terms?lang=en");
  ASSERT_TRUE(terms);
  EXPECT_EQ(terms->status, 200);

  auto weak = c.Post("/api/install", R"({"admin_username":"root","admin_password":"12345"})", "application/json");
  ASSERT_TRUE(weak);
  EXPECT_EQ(weak->status, 400);
  EXPECT_EQ(JSONOf(weak)["message"], "password must be at least 6 characters");
  EXPECT_FALSE(dir.Exists("cache/install.lock"));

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
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  Json cfg = ParseJSON(dir.Read("config.json")).value();
  EXPECT_EQ(cfg["admin"]["username"], "root");
  EXPECT_EQ(cfg["token"]["secret"].get<std::string>().size(), 51u);
  EXPECT_EQ(dir.Read("config.json").find("Correct-Horse-9"), std::string::npos);
  EXPECT_NE(server.Log().find("installed: admin=root product=Tolvanic edition=Free auto_restart=false"),
            std::string::npos);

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
}

// The pid of a process (other than `except`) whose working folder is `dir`.
int FindProcessIn(const std::string& dir, int except) {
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

TEST(InstallWizard, SelfRestartReplacesTheInstallingProcess) {
  TempDir dir;
  int port = FreePort();
  PrepareSite(dir, port);
  ServerProcess server(dir.path(), port);
  ASSERT_TRUE(server.ready()) << server.Log();
  auto c = server.Client();
  auto done = c.Post("/api/install", kInstallBody, "application/json");
  ASSERT_TRUE(done);
  ASSERT_EQ(done->status, 200) << done->body;
  EXPECT_EQ(JSONOf(done)["data"]["auto_restart"], true);
  EXPECT_EQ(server.WaitExit(10), 0) << server.Log();
  EXPECT_NE(server.Log().find("[install] self-restart scheduled; exiting for clean rebinding"),
            std::string::npos);

  // The replacement starts after a second, finds the lock and runs installed.
  bool up = false;
  for (int i = 0; i < 100 && !up; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    httplib::Client probe("127.0.0.1", port);
    probe.set_connection_timeout(1);
    auto r = probe.Get("/api/install/check");
    up = r && r->status == 200 && JSONOf(r)["installed"] == true;
  }
  int child = FindProcessIn(dir.path(), getpid());
  if (child > 0) kill(child, SIGKILL);
  EXPECT_TRUE(up);
  EXPECT_GT(child, 0);
}

}  // namespace
}  // namespace tq::e2e
