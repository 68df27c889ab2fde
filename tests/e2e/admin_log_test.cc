// The audit log viewer end to end: the real server with generated
// IP-geolocation databases loaded at start-up, a session forged with the
// site's token secret, the page and its JSON form with places and flags, the
// refused file names, and start-up with missing or damaged databases.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>

#include "../hub/xdb_maker.h"
#include "admin/password.h"
#include "support/session_cookie.h"
#include "core/database.h"
#include "core/json.h"
#include "core/schema.h"
#include "harness.h"

namespace tq::e2e {
namespace {

constexpr const char* kSecret = "tq_e2e_log_secret";

std::string Record(int64_t ts, const std::string& ip, const std::string& act, const std::string& path,
                   const std::string& query = "") {
  Json j = Json::object();
  j["time"] = "2025-03-01 10:00:00";
  j["ts"] = ts;
  j["username"] = "root";
  j["ip"] = ip;
  j["act"] = act;
  j["method"] = "GET";
  j["path"] = path;
  j["user_agent"] = "Mozilla/5.0";
  j["query"] = query;
  j["is_suspicious"] = false;
  return EncodeJSON(j) + "\n";
}

enum class Geo { kBoth, kNone, kDamagedV4 };

// An installed site with administrator "root" (id 1), one earlier day of
// audit lines and, as chosen, the two databases at their default paths.
class LogSite {
 public:
  explicit LogSite(Geo geo) {
    WriteInstalledSite(dir_, RootHash());
    dir_.Write("cache/admin_log/2025-03-01.log",
               Record(1740823200, "1.0.0.9", "settings", "/admin/settings") +
                   Record(1740823201, "[2400:cb00::1]", "index", "/admin") +
                   Record(1740823202, "8.8.8.8", "x", "/admin/.git/config") +
                   Record(1740823203, "10.0.0.8", "login_failed", "/api/admin/login") +
                   "{broken line\n");
    dir_.Write("cache/admin_log/notes.txt", "not a day file");
    dir_.Write("config.json.bak", "secret");
    const std::string v4 = hub::testing::MakeXdb({
        {"1.0.0.0", "1.0.0.255", "中国|广东省|深圳市|电信|CN"},
        {"8.8.8.0", "8.8.8.255", "美国|0|0|谷歌|US"},
    });
    hub::testing::XdbOptions o6;
    o6.ip_version = 6;
    const std::string v6 = hub::testing::MakeXdb({{"2400:cb00::", "2400:cbff::", "中国|北京|北京市|联通|CN"}}, o6);
    if (geo == Geo::kBoth) {
      hub::testing::WriteXdbFile(dir_.path() + "/data/ip2region/ip2region_v4.xdb", v4);
      hub::testing::WriteXdbFile(dir_.path() + "/data/ip2region/ip2region_v6.xdb", v6);
    } else if (geo == Geo::kDamagedV4) {
      hub::testing::WriteXdbFile(dir_.path() + "/data/ip2region/ip2region_v4.xdb", v4.substr(0, v4.size() - 7));
    }
    port_ = FreePort();
    WriteConfig(dir_, port_, std::string("\"token\":{\"secret\":\"") + kSecret +
                                 "\",\"expire\":3600},\"admin\":{\"username\":\"root\"}");
    server_ = std::make_unique<ServerProcess>(dir_.path(), port_, TQ_TEST_SERVER_BINARY);
  }

  bool ready() const { return server_->ready(); }
  std::string Log() const { return server_->Log(); }
  httplib::Client Client() const {
    httplib::Client c = server_->Client();
    c.set_follow_location(false);
    return c;
  }

  // The password hash of "root", drawn once.
  static const std::string& RootHash() {
    static const std::string* hash = new std::string(*admin::HashPassword("correct-horse"));
    return *hash;
  }

  // A session of "root" signed with the site's secret and root's password
  // hash, as the sign-in would set it.
  static httplib::Headers ForgedSession() {
    const int64_t expiry = static_cast<int64_t>(std::time(nullptr)) + 600;
    return {{"Cookie", testing::SignedSessionCookie(kSecret, 1, "root", RootHash(), expiry)}};
  }

 private:
  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<ServerProcess> server_;
};

TEST(AdminLogViewer, ShowsDaysWithPlacesAndFlagsBehindTheGate) {
  LogSite site(Geo::kBoth);
  ASSERT_TRUE(site.ready()) << site.Log();
  EXPECT_EQ(site.Log().find("warn"), std::string::npos) << site.Log();
  httplib::Client c = site.Client();
  const httplib::Headers session = LogSite::ForgedSession();

  // Without a session: the sign-in page, for the JSON form too.
  for (const char* path : {"/admin/admin-log", "/admin/admin-log?format=json"}) {
    auto r = c.Get(path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 302) << path;
    EXPECT_EQ(r->get_header_value("Location"), "/admin/login") << path;
  }
  // A forged session with a wrong signature is no session.
  auto wrong = c.Get("/admin/admin-log?format=json", {{"Cookie", "tq_uid=1; tq_uname=root; tq_token=00.9999999999"}});
  EXPECT_EQ(wrong->status, 302);

  // The newest day is today's, holding this very request's line (from loopback).
  Json today = JSONBody(c.Get("/admin/admin-log?format=json", session));
  ASSERT_EQ(today["success"], true) << today.dump();
  const Json& d = today["data"];
  ASSERT_EQ(d["files"].size(), 2u) << d.dump();
  EXPECT_EQ(d["current_file"], d["files"][0]["name"]);
  EXPECT_EQ(d["files"][0]["active"], true);
  EXPECT_EQ(d["files"][1]["name"], "2025-03-01.log");
  EXPECT_EQ(d["files"][1]["active"], false);
  ASSERT_GE(d["logs"].size(), 1u);
  EXPECT_EQ(d["logs"][0]["act"], "admin-log");
  EXPECT_EQ(d["logs"][0]["ip"], "127.0.0.1");
  EXPECT_EQ(d["logs"][0]["ip_geo"], "Local");

  Json day = JSONBody(c.Get("/admin/admin-log?format=json&file=2025-03-01.log", session));
  const Json& logs = day["data"]["logs"];
  ASSERT_EQ(logs.size(), 4u) << day.dump();
  EXPECT_EQ(day["data"]["current_file"], "2025-03-01.log");
  EXPECT_EQ(day["data"]["suspicious_count"], 2);
  const struct {
    const char* act;
    const char* geo;
    bool suspicious;
  } kWant[] = {
      {"login_failed", "Private network", true},
      {"x", "United States", true},
      {"index", "China · Beijing", false},
      {"settings", "China · Guangdong · Shenzhen", false},
  };
  for (size_t i = 0; i < std::size(kWant); ++i) {
    EXPECT_EQ(logs[i]["act"], kWant[i].act) << i;
    EXPECT_EQ(logs[i]["ip_geo"], kWant[i].geo) << i;
    EXPECT_EQ(logs[i]["is_suspicious"], kWant[i].suspicious) << i;
  }

  // Names other than the log's own day files show nothing.
  for (const char* bad : {"../../config.json", "..%2F..%2Fconfig.json", "notes.txt", "%2Fetc%2Fpasswd",
                          "2025-03-01.log%00", "x%2F2025-03-01.log"}) {
    Json r = JSONBody(c.Get(std::string("/admin/admin-log?format=json&file=") + bad, session));
    EXPECT_EQ(r["success"], true) << bad;
    EXPECT_TRUE(r["data"]["logs"].empty()) << bad;
    EXPECT_EQ(r["data"]["suspicious_count"], 0) << bad;
  }

  // The page: the file list, the day's rows with places, the flags and the pager script.
  auto page = c.Get("/admin/admin-log?file=2025-03-01.log", session);
  ASSERT_EQ(page->status, 200);
  const std::string& html = page->body;
  EXPECT_NE(html.find("<h1 class=\"tqa-topbar__title\">Audit log</h1>"), std::string::npos);
  EXPECT_NE(html.find("href=\"/admin/admin-log?file=2025-03-01.log\" aria-current=\"page\""), std::string::npos);
  EXPECT_NE(html.find("China · Guangdong · Shenzhen"), std::string::npos);
  EXPECT_EQ(html.find("notes.txt"), std::string::npos);
  size_t flagged = 0;
  for (size_t at = html.find("tqa-log__row--suspicious"); at != std::string::npos;
       at = html.find("tqa-log__row--suspicious", at + 1)) {
    ++flagged;
  }
  EXPECT_EQ(flagged, 2u);
  EXPECT_NE(html.find("admin_log.js"), std::string::npos);
  EXPECT_NE(html.find("tqa-menu__link--active\" href=\"/admin/admin-log\""), std::string::npos);
}

TEST(AdminLogViewer, StartsWithoutOrWithDamagedDatabases) {
  {
    LogSite site(Geo::kNone);
    ASSERT_TRUE(site.ready()) << site.Log();
    const std::string log = site.Log();
    EXPECT_NE(log.find("warn: [ipgeo] ip2region v4 xdb missing: "), std::string::npos) << log;
    EXPECT_NE(log.find("data/ip2region/ip2region_v4.xdb (stat "), std::string::npos) << log;
    EXPECT_NE(log.find("warn: [ipgeo] ip2region v6 xdb missing (optional): "), std::string::npos) << log;
    EXPECT_EQ(log.find("ip2region not loaded"), std::string::npos) << log;
    Json day = JSONBody(site.Client().Get("/admin/admin-log?format=json&file=2025-03-01.log", LogSite::ForgedSession()));
    const Json& logs = day["data"]["logs"];
    ASSERT_EQ(logs.size(), 4u) << day.dump();
    EXPECT_EQ(logs[0]["ip_geo"], "Private network");
    EXPECT_FALSE(logs[1].contains("ip_geo"));  // a public address without a database
  }
  {
    LogSite site(Geo::kDamagedV4);
    ASSERT_TRUE(site.ready()) << site.Log();
    const std::string log = site.Log();
    EXPECT_NE(log.find("warn: ip2region not loaded (admin IP geo unavailable): failed to create v4 config: "),
              std::string::npos)
        << log;
    Json day = JSONBody(site.Client().Get("/admin/admin-log?format=json&file=2025-03-01.log", LogSite::ForgedSession()));
    ASSERT_EQ(day["data"]["logs"].size(), 4u) << day.dump();
    EXPECT_FALSE(day["data"]["logs"][3].contains("ip_geo"));
  }
}

}  // namespace
}  // namespace tq::e2e
