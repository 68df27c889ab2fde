// The audit log: records, redaction of secrets, the day files and the client
// address.
#include "admin/audit_log.h"

#include <gtest/gtest.h>

#include "admin_fixture.h"
#include "core/work_dir_fixture.h"

namespace tq::admin {
namespace {

using testing::MakeRequest;

// The configuration is global: each test saves what was published and restores it, or publishes
// the defaults if nothing was published. Trust publishes the defaults with only the forwarded-host
// switch changed.
class ClientIPTest : public ::testing::Test {
 protected:
  void SetUp() override { prior_ = GetConfig(); }
  void TearDown() override {
    PublishConfig(prior_ != nullptr ? prior_ : std::make_shared<const Config>(DefaultConfig()));
  }
  void Trust(bool on) {
    Config cfg = DefaultConfig();
    cfg.App.TrustForwardedHost = on;
    PublishConfig(std::make_shared<const Config>(cfg));
  }
  std::shared_ptr<const Config> prior_;
};

// Untrusted, both headers are ignored and the peer from MakeRequest is used. Trusted, the first
// trimmed X-Forwarded-For entry wins; with no such header, the first X-Real-IP entry is used. A
// blank first entry is not skipped for the next one, so the peer is used instead.
TEST_F(ClientIPTest, ForwardedHeadersCountOnlyWhenTrusted) {
  const struct {
    bool trust;
    const char* xff;
    const char* real;
    const char* want;
  } kCases[] = {
      {false, "198.51.100.9", "198.51.100.8", "203.0.113.7"},
      {true, " 198.51.100.9 , 10.0.0.1", "198.51.100.8", "198.51.100.9"},
      {true, "", " 198.51.100.8,x ", "198.51.100.8"},
      {true, " , 10.0.0.1", "", "203.0.113.7"},
      {true, "", "", "203.0.113.7"},
  };
  for (const auto& c : kCases) {
    Trust(c.trust);
    Request req = MakeRequest("/admin");
    if (*c.xff) req.headers.emplace("X-Forwarded-For", c.xff);
    if (*c.real) req.headers.emplace("X-Real-IP", c.real);
    EXPECT_EQ(getClientIP(req), c.want) << c.trust << " " << c.xff << " " << c.real;
  }
}

// Spaces and a port are removed, and a bracketed IPv6 address loses its brackets. A bare IPv6
// address is kept whole, so its colons are not read as a port.
TEST(PeerHost, TakesTheHostPart) {
  const struct {
    const char* peer;
    const char* want;
  } kCases[] = {{"203.0.113.7", "203.0.113.7"}, {" 203.0.113.7:5123 ", "203.0.113.7"},
                {"[2001:db8::1]:443", "2001:db8::1"}, {"2001:db8::1", "2001:db8::1"},
                {"::1", "::1"},                   {"", ""}};
  for (const auto& c : kCases) EXPECT_EQ(PeerHost(c.peer), c.want) << c.peer;
}

// Only values of secret-named keys become REDACTED, including OAuth code and state and the captcha
// key. Keys are matched after percent-decoding and without regard to case, yet written back as
// given. The captcha answer, "keywords", keys without a value and empty items are kept as they
// are.
TEST(RedactQueryForLog, HidesTheValuesOfSecretKeysOnly) {
  const struct {
    const char* raw;
    const char* want;
  } kCases[] = {
      {"", ""},
      {"page=2&q=a+b", "page=2&q=a+b"},
      {"password=hunter2&user=x", "password=REDACTED&user=x"},
      {"old_password=a&new_password=b", "old_password=REDACTED&new_password=REDACTED"},
      {"client_secret=s&access_token=t&api_key=k&apiKey=k2", "client_secret=REDACTED&access_token=REDACTED&api_key=REDACTED&apiKey=REDACTED"},
      {"code=abc&state=xyz&err=oauth_state", "code=REDACTED&state=REDACTED&err=oauth_state"},
      {"PASS%57ORD=x&keywords=docs", "PASS%57ORD=REDACTED&keywords=docs"},
      {"captcha_key=k&captcha=7AQX", "captcha_key=REDACTED&captcha=7AQX"},
      {"flag&token", "flag&token"},
      {"a=1&&b=2", "a=1&&b=2"},
  };
  for (const auto& c : kCases) EXPECT_EQ(RedactQueryForLog(c.raw), c.want) << c.raw;
}

// Polling acts and their sub-paths stay out of the log. "ota-download" is still logged while
// "ota-download-status" is not, so a shared start of the name is not enough to match.
TEST(ShouldLogAct, LeavesOutThePollingEndpoints) {
  for (const char* quiet : {"ipgeo-status", "notices-proxy", "schema-status", "version-check",
                            "reindex/progress", "reindex/progress/x", "reindex/schedule",
                            "ota-download-status", "ipgeo-download-status"}) {
    EXPECT_FALSE(ShouldLogAct(quiet)) << quiet;
  }
  for (const char* logged : {"index", "ota-download", "login", "reindex:all", "settings"}) {
    EXPECT_TRUE(ShouldLogAct(logged)) << logged;
  }
}

class AuditLogFileTest : public WorkDirTest {};

TEST_F(AuditLogFileTest, AppendsOneJSONLinePerRecordToTheDayFile) {
  Request req = MakeRequest("/admin/settings?tab=a&password=x", "POST");
  req.headers.emplace("User-Agent", "probe/1.0");
  const std::time_t now = 1800000000;
  AdminLogRecord r = BuildAdminLogRecord(req, "  ", now);
  EXPECT_EQ(r.Act, "index");
  EXPECT_EQ(r.Username, "guest");
  EXPECT_EQ(r.Query, "tab=a&password=REDACTED");
  AppendAdminLogRecord("logs", r, now);
  r.Act = "settings-save";
  AppendAdminLogRecord("logs", r, now);

  const std::string day = LocalDate(now);
  std::string text = Read("logs/" + day + ".log");
  ASSERT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
  std::string first = text.substr(0, text.find('\n'));
  EXPECT_EQ(first, "{\"time\":\"" + LocalDateTime(now) +
                       "\",\"ts\":1800000000,\"username\":\"guest\",\"ip\":\"203.0.113.7\","
                       "\"act\":\"index\",\"method\":\"POST\",\"path\":\"/admin/settings\","
                       "\"user_agent\":\"probe/1.0\",\"query\":\"tab=a\\u0026password=REDACTED\","
                       "\"is_suspicious\":false}");
  EXPECT_EQ(text.find("password=x"), std::string::npos);
}

// A quiet act creates nothing, not even the folder. A logged act creates the folder with one day
// file. When a file sits where the folder should be, writing fails without throwing, and that file
// is left unchanged.
TEST_F(AuditLogFileTest, WriteAdminLogSkipsQuietActsAndSurvivesAnUnwritableFolder) {
  writeAdminLog(MakeRequest("/admin/ipgeo-status"), "ipgeo-status");
  EXPECT_FALSE(std::filesystem::exists("cache/admin_log"));
  writeAdminLog(MakeRequest("/admin/ota-download"), "ota-download");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator("cache/admin_log"),
                          std::filesystem::directory_iterator()),
            1);
  // A file where the folder should be: the failure is logged, not raised.
  std::filesystem::remove_all("cache/admin_log");
  Write("cache/admin_log", "not a folder");
  writeAdminLog(MakeRequest("/admin"), "index");
  EXPECT_EQ(Read("cache/admin_log"), "not a folder");
}

}  // namespace
}  // namespace tq::admin
