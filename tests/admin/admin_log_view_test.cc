// The audit log viewer: the suspicious-request rules, the day-file list and
// the names it refuses, reading one day newest first with the 500 limit and
// the line limit, place labels through the hook, and the JSON answer.
#include "admin/admin_log_view.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "admin_fixture.h"
#include "core/json.h"
#include "core/work_dir_fixture.h"
#include "render/i18n.h"
#include "render/templates.h"

namespace tq::admin {
namespace {

// One encoded record line.
std::string Line(int64_t ts, const std::string& act, const std::string& ip = "203.0.113.5",
                 const std::string& path = "/admin/x", const std::string& query = "",
                 const std::string& agent = "Mozilla/5.0") {
  AdminLogRecord r;
  r.Time = LocalDateTime(ts);
  r.TS = ts;
  r.Username = "root";
  r.IP = ip;
  r.Act = act;
  r.Method = "GET";
  r.Path = path;
  r.UserAgent = agent;
  r.Query = query;
  return EncodeJSON(ToJSON(r)) + "\n";
}

class AdminLogViewTest : public WorkDirTest {
 protected:
  void SetUp() override {
    WorkDirTest::SetUp();
    SetAdminLogPlaceLabeler([this](std::string_view ip, std::string_view lang) {
      ++lookups_;
      return std::string(ip) == "203.0.113.5" ? std::string(lang == "en" ? "Testland" : "测试国") : "";
    });
  }
  void TearDown() override {
    // The hook captures this, so it is cleared before the fixture goes away; later tests would
    // otherwise call into a destroyed object.
    SetAdminLogPlaceLabeler(nullptr);
    WorkDirTest::TearDown();
  }
  int lookups_ = 0;
};

// The table is the contract of the rules. Act names with failed logins, deletions or DROP are
// flagged, while purge and settings acts are not. Queries are matched as stored: "union select"
// joined by + or %20 passes, but the same words in the path are flagged. Tags are matched without
// regard to case. Scanner agents and probes for dot-folders, config files and other applications'
// admin paths are flagged.
TEST(IsSuspiciousAdminLog, FollowsTheRules) {
  const struct {
    const char* act;
    const char* path;
    const char* query;
    const char* agent;
    bool want;
  } kCases[] = {
      {"index", "/admin", "", "Mozilla/5.0", false},
      {"login_failed", "/api/admin/login", "", "", true},
      {"ota-delete", "/admin/ota-delete", "", "", true},
      {"directory_purge:guide", "/admin/x", "", "", false},
      {"settings", "/admin/settings", "", "", false},
      {"DROP-things", "/admin/x", "", "", true},
      {"x", "/admin/../etc", "", "", true},
      {"x", "/admin/..\\etc", "", "", true},
      {"x", "/admin/x", "q=1+union+select+2", "", false},
      {"x", "/admin/x", "q=1%20union%20select%202", "", false},  // still URL-encoded
      {"x", "/admin/union select", "", "", true},
      {"x", "/admin/x", "a=<SCRIPT>", "", true},
      {"x", "/admin/x", "u=javascript:alert(1)", "", true},
      {"x", "/admin/x", "", "sqlmap/1.7", true},
      {"x", "/admin/x", "", "Mozilla Nikto", true},
      {"x", "/admin/.git/config", "", "", true},
      {"x", "/admin/config.json", "", "", true},
      {"x", "/admin/wp-admin", "", "", true},
      {"x", "/admin/.envelope", "", "", true},
  };
  // Only the four fields the rules read are set, and the streamed values name the failing row.
  for (const auto& c : kCases) {
    AdminLogRecord r;
    r.Act = c.act;
    r.Path = c.path;
    r.Query = c.query;
    r.UserAgent = c.agent;
    EXPECT_EQ(isSuspiciousAdminLog(r), c.want) << c.act << " " << c.path << " " << c.query << " " << c.agent;
  }
}

// Only an exact dated name with two-digit month and day, digits only and a lower-case ".log"
// passes. Any prefix, suffix, folder part or wrong extension is refused.
TEST(IsAdminLogFileName, AcceptsOnlyTheLogsOwnNames) {
  for (const char* ok : {"2025-01-31.log", "1999-12-01.log"}) EXPECT_TRUE(IsAdminLogFileName(ok)) << ok;
  for (const char* bad : {"", "2025-01-31.txt", "2025-1-31.log", "x2025-01-31.log", "../2025-01-31.log",
                          "a/2025-01-31.log", "2025-01-31.log.bak", ".log", "2025-01-3a.log", "2025-01-31.LOG"}) {
    EXPECT_FALSE(IsAdminLogFileName(bad)) << bad;
  }
  // The explicit length keeps the trailing NUL inside the string, so the name is judged on all its
  // bytes and not cut short at the NUL.
  EXPECT_FALSE(IsAdminLogFileName(std::string("2025-01-31.lo\0", 14)));
}

// An empty folder gives no files, and the call creates cache/admin_log, as the next line checks.
// Of the mix written next, only the three regular files with dated names are listed. The wrong
// names, the folder and the symbolic link are all left out. Sorting by name puts them newest
// first, and only the file named in the argument is marked active.
TEST_F(AdminLogViewTest, ListsDayFilesNewestFirstAndNothingElse) {
  EXPECT_TRUE(listAdminLogFiles("").empty());
  EXPECT_TRUE(std::filesystem::is_directory("cache/admin_log"));
  Write("cache/admin_log/2025-03-01.log", Line(1740787200, "index"));
  Write("cache/admin_log/2025-03-03.log", Line(1740960000, "index") + Line(1740960001, "nav"));
  Write("cache/admin_log/2025-03-02.log", "");
  Write("cache/admin_log/notes.log", "x");
  Write("cache/admin_log/2025-03-04.txt", "x");
  std::filesystem::create_directory("cache/admin_log/2025-03-05.log");
  // The link target is absolute because a relative target would be resolved from the link's own
  // folder.
  std::filesystem::create_symlink(dir_ + "/cache/admin_log/2025-03-01.log", "cache/admin_log/2025-03-06.log");

  std::vector<adminLogFileInfo> files = listAdminLogFiles("2025-03-02.log");
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0].name, "2025-03-03.log");
  EXPECT_EQ(files[1].name, "2025-03-02.log");
  EXPECT_EQ(files[2].name, "2025-03-01.log");
  EXPECT_EQ(files[0].size, static_cast<int64_t>(Read("cache/admin_log/2025-03-03.log").size()));
  EXPECT_FALSE(files[0].active);
  EXPECT_TRUE(files[1].active);
  EXPECT_EQ(files[0].mod_time.size(), 19u);
  // The JSON keeps the field order name, size, mod_time, active.
  Json j = ToJSON(files[1]);
  EXPECT_EQ(EncodeJSON(j), "{\"name\":\"2025-03-02.log\",\"size\":0,\"mod_time\":\"" + files[1].mod_time +
                               "\",\"active\":true}");
}

// A name is trimmed, then it must pass the name rule and be a regular file directly in the log
// folder. Every refusal, including a link, a missing file and an empty name, looks the same as an
// empty day: an empty vector.
TEST_F(AdminLogViewTest, ReadsOnlyDayFilesOfTheLogFolder) {
  Write("cache/admin_log/2025-03-01.log", Line(1740787200, "index"));
  Write("cache/2025-03-01.log", Line(1, "outside"));
  Write("secret.log", Line(1, "outside"));
  std::filesystem::create_symlink(dir_ + "/secret.log", "cache/admin_log/2025-03-09.log");
  EXPECT_EQ(loadAdminLogFile("2025-03-01.log", "en").size(), 1u);
  EXPECT_EQ(loadAdminLogFile(" 2025-03-01.log ", "en").size(), 1u);
  const std::vector<std::string> kRefused = {
      "../2025-03-01.log", "../../secret.log", "admin_log/2025-03-01.log", "/etc/passwd",
      "2025-03-01.log/",   "secret.log",       std::string("2025-03-01.log\0x", 16), "..",
      "2025-03-09.log",  // a symbolic link
      "2025-03-02.log",  // missing
      "",
  };
  for (const std::string& bad : kRefused) {
    EXPECT_TRUE(loadAdminLogFile(bad, "en").empty()) << bad;
  }
}

TEST_F(AdminLogViewTest, ShowsTheNewest500WithFlagsAndPlaces) {
  // 800 records, written oldest first, plus lines to skip and a second record
  // of the newest second (the later line comes first).
  std::string text;
  for (int i = 0; i < 800; ++i) {
    const bool bad = i % 100 == 99;
    text += Line(1740787200 + i, bad ? "login_failed" : "index", i % 2 ? "203.0.113.5" : "198.51.100.1");
    if (i == 10) text += "\n   \n{not json}\n[1,2]\n{\"ts\":\"x\"}\n";
  }
  text += Line(1740787200 + 799, "nav", "");
  Write("cache/admin_log/2025-03-01.log", text);

  std::vector<AdminLogRecord> logs = loadAdminLogFile("2025-03-01.log", "en");
  // The 500 shown are the extra "nav" line plus i = 799 down to 301, that is 1 + 499. The later
  // line of the shared second comes first, so the file is read from its end.
  ASSERT_EQ(logs.size(), 500u);
  EXPECT_EQ(logs[0].Act, "nav");
  EXPECT_EQ(logs[0].IPGeo, "");
  EXPECT_EQ(logs[1].TS, 1740787200 + 799);
  EXPECT_EQ(logs[499].TS, 1740787200 + 301);
  for (size_t i = 1; i < logs.size(); ++i) EXPECT_GE(logs[i - 1].TS, logs[i].TS);
  int suspicious = 0;
  for (const AdminLogRecord& r : logs) suspicious += r.IsSuspicious;
  // Among the shown records, i = 399, 499, 599, 699 and 799 are failed logins; 99, 199 and 299
  // fall outside the 500.
  EXPECT_EQ(suspicious, 5);  // 399 .. 799 step 100, only among the 500 shown
  EXPECT_EQ(logs[1].IP, "203.0.113.5");
  EXPECT_EQ(logs[1].IPGeo, "Testland");
  EXPECT_EQ(logs[2].IPGeo, "");
  // The shown records hold two distinct non-empty addresses, so two calls mean one lookup per
  // address. The nav record's empty address gets no label and costs no call.
  EXPECT_EQ(lookups_, 2);  // one lookup per address
  // A new load asks the hook again with the new language, so labels follow the language of each
  // load.
  EXPECT_EQ(loadAdminLogFile("2025-03-01.log", "zh-cn")[1].IPGeo, "测试国");
}

// The path alone is kAdminLogMaxLine bytes long, so this line is over the limit. Reading stops
// there, and the record after it is lost too. The two earlier records remain, newest first.
TEST_F(AdminLogViewTest, StopsAtALineOverOneMebibyte) {
  const std::string big = Line(5, "big", "1.1.1.1", "/admin/" + std::string(kAdminLogMaxLine, 'a'));
  Write("cache/admin_log/2025-03-01.log", Line(1, "a") + Line(2, "b") + big + Line(9, "after"));
  std::vector<AdminLogRecord> logs = loadAdminLogFile("2025-03-01.log", "en");
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0].Act, "b");

  // A line just under the limit is read.
  std::string record = Line(7, "fits", "1.1.1.1", "/admin/");
  // The pad makes the rebuilt line exactly kAdminLogMaxLine bytes with its newline. For example,
  // if the short record is 200 bytes, the pad is the limit minus 200, so the content is one byte
  // under the limit.
  const size_t pad = kAdminLogMaxLine - record.size();
  record = Line(7, "fits", "1.1.1.1", "/admin/" + std::string(pad, 'p'));
  ASSERT_LE(record.size() - 1, kAdminLogMaxLine);
  Write("cache/admin_log/2025-03-02.log", record + Line(8, "next"));
  EXPECT_EQ(loadAdminLogFile("2025-03-02.log", "en").size(), 2u);
}

// Without a file parameter the newest day is current. Both of its records are flagged, one by the
// act and one by the .git path. A decoded "../" name is echoed back but loads nothing. Every case
// lists both day files and answers 200 with success true.
TEST_F(AdminLogViewTest, AnswersJSONWithTheFilesAndTheDay) {
  Write("cache/admin_log/2025-03-01.log", Line(1740787200, "index"));
  Write("cache/admin_log/2025-03-02.log",
        Line(1740873600, "ota-delete") + Line(1740873601, "x", "203.0.113.5", "/admin/.git"));
  const struct {
    const char* target;
    const char* current;
    size_t logs;
    int suspicious;
  } kCases[] = {
      {"/admin/admin-log?format=json", "2025-03-02.log", 2, 2},
      {"/admin/admin-log?format=json&file=2025-03-01.log", "2025-03-01.log", 1, 0},
      {"/admin/admin-log?format=json&file=..%2F2025-03-01.log", "../2025-03-01.log", 0, 0},
      {"/admin/admin-log?format=json&file=2025-03-01.log%00", nullptr, 0, 0},
      {"/admin/admin-log?format=json&file=nope.log", "nope.log", 0, 0},
  };
  for (const auto& c : kCases) {
    Response res;
    renderAdminLog(testing::MakeRequest(c.target), res);
    ASSERT_EQ(res.status, 200) << c.target;
    Result<Json> j = ParseJSON(res.body);
    ASSERT_TRUE(j.ok()) << res.body;
    EXPECT_EQ((*j)["success"], true);
    EXPECT_EQ((*j)["message"], "ok");
    const Json& d = (*j)["data"];
    if (c.current != nullptr) {
      EXPECT_EQ(d["current_file"], c.current) << c.target;
    }
    ASSERT_EQ(d["files"].size(), 2u) << c.target;
    EXPECT_EQ(d["files"][0]["name"], "2025-03-02.log");
    EXPECT_EQ(d["files"][0]["active"], d["current_file"] == "2025-03-02.log") << c.target;
    EXPECT_EQ(d["logs"].size(), c.logs) << c.target;
    EXPECT_EQ(d["suspicious_count"], c.suspicious) << c.target;
    if (c.logs == 2) {
      EXPECT_FALSE(std::string(d["logs"][0]["ip_geo"]).empty());  // in the page's language
      EXPECT_EQ(d["logs"][0]["is_suspicious"], true);
      EXPECT_FALSE(d.contains("log_files"));
    }
  }
}

// The real language and template folders are copied into the work folder so the page renders as in
// production. The record carries markup in its act, path, query and agent. None of it may appear
// raw, and the path must appear entity-escaped. The row is still marked suspicious and shows its
// place label.
TEST_F(AdminLogViewTest, ThePageShowsHostileRecordsEscaped) {
  render::TestResetI18n();
  std::filesystem::copy(std::string(TQ_SOURCE_DIR) + "/language", "language",
                        std::filesystem::copy_options::recursive);
  std::filesystem::copy(std::string(TQ_SOURCE_DIR) + "/template", "template",
                        std::filesystem::copy_options::recursive);
  render::InitI18n("./language", "en");
  render::InitTemplates("./template/default");
  Write("cache/admin_log/2025-03-01.log",
        Line(1740787200, "x\"><img src=x onerror=alert(1)>", "203.0.113.5", "/admin/<script>alert(1)</script>",
             "q=%3Cscript%3E&a=\"><b>", "<svg onload=alert(2)>"));
  Response res;
  renderAdminLog(testing::MakeRequest("/admin/admin-log?file=2025-03-01.log"), res);
  // Reset right after rendering, before any ASSERT can return early, so the global language state
  // never leaks into later tests.
  render::TestResetI18n();
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.body.find("<script>alert"), std::string::npos);
  EXPECT_EQ(res.body.find("<img src=x"), std::string::npos);
  EXPECT_EQ(res.body.find("<svg onload"), std::string::npos);
  EXPECT_EQ(res.body.find("\"><b>"), std::string::npos);
  EXPECT_NE(res.body.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
  EXPECT_NE(res.body.find("tqa-log__row--suspicious"), std::string::npos);
  EXPECT_NE(res.body.find("Testland"), std::string::npos);
}

}  // namespace
}  // namespace tq::admin
