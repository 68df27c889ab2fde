// Prepares an installed working folder for the audit log's browser test:
// config.json on 127.0.0.1:<port>, a SQLite
// database with the administrator "root" (id 1), the install lock, generated
// IPv4 and IPv6 databases at their default paths, two earlier days of audit
// lines (one of 120 records with some that look like attacks), and links to
// the shipped templates, language packs and assets. Prints the Cookie header
// of a session of "root" signed with the folder's token secret and root's
// password hash.
// Usage: admin_log_fixture <folder> <port> <source folder>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "../hub/xdb_maker.h"
#include "admin/password.h"
#include "../support/session_cookie.h"
#include "core/database.h"
#include "core/json.h"
#include "core/schema.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kSecret = "tq_browser_log_secret";

void Write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

std::string Record(int64_t ts, const std::string& ip, const std::string& act, const std::string& path,
                   const std::string& query, const std::string& agent) {
  tq::Json j = tq::Json::object();
  std::time_t t = static_cast<std::time_t>(ts);
  std::tm tm{};
  localtime_r(&t, &tm);
  char when[32];
  std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
  j["time"] = when;
  j["ts"] = ts;
  j["username"] = "root";
  j["ip"] = ip;
  j["act"] = act;
  j["method"] = "GET";
  j["path"] = path;
  j["user_agent"] = agent;
  j["query"] = query;
  j["is_suspicious"] = false;
  return tq::EncodeJSON(j) + "\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: admin_log_fixture <folder> <port> <source folder>\n";
    return 2;
  }
  const fs::path dir = argv[1];
  const std::string port = argv[2];
  const fs::path src = argv[3];
  fs::create_directories(dir / "data");
  for (const char* d : {"template", "language", "install", "static"}) {
    fs::create_directory_symlink(src / d, dir / d);
  }
  auto db = tq::initSQLite3FromPath("tq_", (dir / "data/tolvanic.db").string(), 1, 1);
  if (!db.ok()) {
    std::cerr << db.status().message() << "\n";
    return 1;
  }
  tq::Status schema = tq::ApplyInstallSchema(db->get(), "sqlite3", (src / "install").string());
  tq::Result<std::string> hash = tq::admin::HashPassword("correct-horse");
  if (!schema.ok() || !hash.ok()) {
    std::cerr << (schema.ok() ? hash.status().message() : schema.message()) << "\n";
    return 1;
  }
  auto id = (*db)->InsertPrepared(
      "INSERT INTO tq_admins (username, password_hash, created_at, updated_at) VALUES (?, ?, 1, 1)",
      {"root", *hash});
  (void)(*db)->Close();
  if (!id.ok() || *id != 1) {
    std::cerr << "admin row: " << (id.ok() ? "unexpected id" : id.status().message()) << "\n";
    return 1;
  }
  Write(dir / "config.json",
        "{\"server\":{\"host\":\"127.0.0.1\",\"port\":" + port + "},\"token\":{\"secret\":\"" + kSecret +
            "\"},\"admin\":{\"username\":\"root\"}}");
  Write(dir / "cache/install.lock", "installed\n");

  namespace gen = tq::hub::testing;
  Write(dir / "data/ip2region/ip2region_v4.xdb",
        gen::MakeXdb({{"1.0.0.0", "1.0.0.255", "中国|广东省|深圳市|电信|CN"},
                      {"8.8.8.0", "8.8.8.255", "美国|0|0|谷歌|US"},
                      {"36.110.0.0", "36.110.255.255", "中国|北京|北京市|联通|CN"}}));
  gen::XdbOptions v6;
  v6.ip_version = 6;
  Write(dir / "data/ip2region/ip2region_v6.xdb",
        gen::MakeXdb({{"2400:cb00::", "2400:cbff::", "中国|上海|上海市|电信|CN"}}, v6));

  // 2025-03-02: 120 records an hour apart from 00:00 UTC, every tenth one suspicious.
  const char* ips[] = {"1.0.0.9", "8.8.8.8", "36.110.3.4", "2400:cb00::5", "10.1.2.3", "127.0.0.1", "203.0.113.9"};
  std::string day;
  for (int i = 0; i < 120; ++i) {
    const bool bad = i % 10 == 3;
    day += Record(1740873600 + i * 60, ips[i % 7], bad ? "login_failed" : "settings",
                  bad ? "/api/admin/login" : "/admin/settings", i % 20 == 0 ? "tab=site" : "",
                  i % 30 == 9 ? "sqlmap/1.7" : "Mozilla/5.0 (X11; Linux x86_64)");
  }
  Write(dir / "cache/admin_log/2025-03-02.log", day);
  Write(dir / "cache/admin_log/2025-03-01.log",
        Record(1740787200, "8.8.8.8", "index", "/admin", "", "Mozilla/5.0"));

  const int64_t expiry = static_cast<int64_t>(std::time(nullptr)) + 3600;
  std::cout << tq::testing::SignedSessionCookie(kSecret, 1, "root", *hash, expiry) << "\n";
  return 0;
}
