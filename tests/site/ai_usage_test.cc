/*
 * Tests the AI usage recorder and its report helpers: byte-capped UTF-8 cutting, local-date day
 * numbers, and the summary and chart JSON built from grouped rows. LocalZone pins TZ to a fixed
 * zone for one scope and then restores it, so the day boundaries around kMidnight fall at the same
 * instants on any machine. The database cases record events at chosen times with RecordAIUsageAt.
 * They then read back both the per-day, per-feature counter table and the per-event access log.
 */
#include "site/ai_usage.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "site_db_fixture.h"

namespace tq::site {
namespace {

// A local time zone without summer time, eight hours east of UTC.
class LocalZone {
 public:
  // Saves any existing TZ first, and had_ tells an unset variable from a set one. tzset must
  // follow setenv, or the C library's local-time calls keep the zone they read earlier.
  LocalZone() {
    const char* tz = std::getenv("TZ");
    if (tz != nullptr) saved_ = tz, had_ = true;
    setenv("TZ", "XST-8", 1);
    tzset();
  }
  // Restores or removes TZ, then calls tzset so that later tests see the machine's own zone.
  ~LocalZone() {
    if (had_) setenv("TZ", saved_.c_str(), 1); else unsetenv("TZ");
    tzset();
  }

 private:
  std::string saved_;
  bool had_ = false;
};

// 2026-03-10 00:00:00 in XST-8.
constexpr std::time_t kMidnight = 1773072000;

// The limit is in bytes, and the cut backs off to a whole character. 239 'a' plus a two-byte
// character is 241 bytes, so the character goes, while 238 plus two is exactly 240 and stays. An
// invalid byte becomes the three-byte replacement character, which counts toward the limit too:
// "ok" plus three is 5 bytes, which fits 10 but not 4.
TEST(CutUTF8, NeverInsideACharacter) {
  const std::string e_acute = "\xC3\xA9";
  const struct { std::string in; size_t max; std::string out; } kCases[] = {
      {std::string(300, 'a'), 240, std::string(240, 'a')},
      {std::string(239, 'a') + e_acute, 240, std::string(239, 'a')},
      {std::string(238, 'a') + e_acute, 240, std::string(238, 'a') + e_acute},
      {"\xE4\xB8\xAD\xE6\x96\x87", 5, "\xE4\xB8\xAD"},
      {"ok\xFF", 10, "ok\xEF\xBF\xBD"},
      {"ok\xFF", 4, "ok"},
      {"", 240, ""},
  };
  for (const auto& c : kCases) EXPECT_EQ(CutUTF8(c.in, c.max), c.out) << c.in.size() << " " << c.max;
}

TEST(AIUsageDayNumber, LocalDate) {
  LocalZone zone;
  EXPECT_EQ(AIUsageDayNumber(kMidnight), 20260310);
  // One second earlier is still the previous local day.
  EXPECT_EQ(AIUsageDayNumber(kMidnight - 1), 20260309);
}

TEST(AIUsageOverviewStats, Sums) {
  // The values are mixed. Calls are 3 + "2" = 5 and errors are 1 + null = 1. Features counts the
  // two rows, and total is calls plus errors, 5 + 1 = 6.
  std::vector<DBRow> rows = {{{"calls", DBValue(3)}, {"errors", DBValue(1)}},
                             {{"calls", DBValue("2")}, {"errors", DBValue()}}};
  EXPECT_EQ(AIUsageOverviewStats(rows),
            (Json{{"calls", 5}, {"errors", 1}, {"features", 2}, {"total", 6}}));
}

TEST(BuildAIUsageChartData, SevenDaysEndingToday) {
  LocalZone zone;
  // One hour after local midnight, so the window runs from 03-04 to 03-10. The 03-03 row, with its
  // 9 calls and 9 errors, is left out, and days without a row read 0.
  const std::time_t now = kMidnight + 3600;
  std::vector<DBRow> days = {{{"day", DBValue(20260310)}, {"calls", DBValue(4)}, {"errors", DBValue(1)}},
                             {{"day", DBValue(20260304)}, {"calls", DBValue(2)}, {"errors", DBValue(0)}},
                             {{"day", DBValue(20260303)}, {"calls", DBValue(9)}, {"errors", DBValue(9)}}};
  std::vector<DBRow> features = {{{"feature", DBValue(" llms_txt ")}, {"calls", DBValue(3)}, {"errors", DBValue(2)}},
                                 {{"feature", DBValue("no_such_feature")}, {"calls", DBValue(1)}, {"errors", DBValue(0)}}};
  Json j = BuildAIUsageChartData("en", 0, days, features, now);
  EXPECT_EQ(j["trend_labels"], (Json{"03-04", "03-05", "03-06", "03-07", "03-08", "03-09", "03-10"}));
  EXPECT_EQ(j["trend_calls"], (Json{2, 0, 0, 0, 0, 0, 4}));
  EXPECT_EQ(j["trend_errors"], (Json{0, 0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(j["feature_keys"], (Json{"llms_txt", "no_such_feature"}));
  // Without a translation the key is its own label.
  EXPECT_EQ(j["feature_labels"][1], "no_such_feature");
  // Per-feature figures add errors to calls: the trimmed llms_txt row gives 3 + 2 = 5, and the
  // unknown key gives 1 + 0 = 1.
  EXPECT_EQ(j["feature_calls"], (Json{5, 1}));
  EXPECT_EQ(AIUsageFeatureLabel("en", "  "), "");
}

class AIUsageTest : public testing::SiteDBTest {
 protected:
  // Action and IP are padded with spaces so the tests can see recording trim them.
  AIUsageEvent Event(bool ok, const std::string& feature = "llms_txt") {
    AIUsageEvent ev;
    ev.Feature = feature;
    ev.Action = " get ";
    ev.OK = ok;
    ev.IP = " 203.0.113.9 ";
    ev.UserAgent = "bot/1.0";
    ev.LatencyMs = 12;
    return ev;
  }
  int64_t AccessRows() { return Count("SELECT COUNT(*) FROM tq_ai_access_log"); }
  LocalZone zone_;
};

TEST_P(AIUsageTest, CountsPerDayAndFeature) {
  RecordAIUsageAt(Event(true), kMidnight + 10);
  RecordAIUsageAt(Event(true), kMidnight + 20);
  RecordAIUsageAt(Event(false), kMidnight + 30);
  // All three events fall on one local day, so they fold into one counter row. The two successes
  // give calls 2, the failure counts only as errors 1, and updated_at is the time of the last
  // event.
  std::vector<DBRow> rows = Rows("SELECT day, feature, calls, errors, updated_at FROM tq_ai_usage");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(ToInt64(rows[0], "day"), 20260310);
  EXPECT_EQ(ToString(rows[0], "feature"), "llms_txt");
  EXPECT_EQ(ToInt64(rows[0], "calls"), 2);
  EXPECT_EQ(ToInt64(rows[0], "errors"), 1);
  EXPECT_EQ(ToInt64(rows[0], "updated_at"), kMidnight + 30);
  std::vector<DBRow> log = Rows("SELECT created_at, feature, action, ok, ip, user_agent, latency_ms, "
                                "meta FROM tq_ai_access_log ORDER BY id");
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(ToString(log[0], "action"), "get");
  EXPECT_EQ(ToString(log[0], "ip"), "203.0.113.9");
  EXPECT_EQ(ToInt64(log[2], "ok"), 0);
  EXPECT_EQ(ToInt64(log[2], "latency_ms"), 12);
  EXPECT_EQ(ToString(log[2], "meta"), "{}");

  // One second before midnight and just after it are two days.
  RecordAIUsageAt(Event(true, "md_view"), kMidnight - 1);
  RecordAIUsageAt(Event(true, "md_view"), kMidnight + 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tq_ai_usage WHERE feature = 'md_view'"), 2);
  EXPECT_EQ(Count("SELECT calls FROM tq_ai_usage WHERE feature = 'md_view' AND day = 20260309"), 1);
  // A blank feature records nothing.
  RecordAIUsageAt(Event(true, "  "), kMidnight);
  // The five log rows are three llms_txt events and two md_view events; the blank-feature event
  // added none.
  EXPECT_EQ(AccessRows(), 5);
}

TEST_P(AIUsageTest, ExtraDataAndUserAgentAsStored) {
  AIUsageEvent ev = Event(true);
  ev.Meta = Json{{"status", 200}, {"bytes", 512}};
  // 239 bytes and a two-byte character: the character does not fit.
  ev.UserAgent = std::string(239, 'u') + "\xC3\xA9" + std::string(60, 'x');
  RecordAIUsageAt(ev, kMidnight);
  ev.UserAgent = std::string(300, 'u');
  ev.IP = std::string(100, '9');
  RecordAIUsageAt(ev, kMidnight);
  ev.UserAgent = "bad \xFF\xFE agent";
  RecordAIUsageAt(ev, kMidnight);
  std::vector<DBRow> log = Rows("SELECT user_agent, ip, meta FROM tq_ai_access_log ORDER BY id");
  ASSERT_EQ(log.size(), 3u) << "every row is stored, on MySQL too";
  EXPECT_EQ(ToString(log[0], "user_agent"), std::string(239, 'u'));
  // Stored with the keys in alphabetical order, not in the order they were set.
  EXPECT_EQ(ToString(log[0], "meta"), R"({"bytes":512,"status":200})");
  EXPECT_EQ(ToString(log[1], "user_agent"), std::string(240, 'u'));
  EXPECT_EQ(ToString(log[1], "ip").size(), 64u);
  // Each invalid byte becomes its own three-byte replacement character rather than being dropped.
  EXPECT_EQ(ToString(log[2], "user_agent"), "bad \xEF\xBF\xBD\xEF\xBF\xBD agent");
}

TEST_P(AIUsageTest, SwitchedOffRecordsNothing) {
  SetAISettings(R"({"usage_log_enabled": false, "llms_txt_enabled": true})");
  RecordAIUsageAt(Event(true), kMidnight);
  EXPECT_EQ(AccessRows(), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tq_ai_usage"), 0);
}

TEST_P(AIUsageTest, PrunesToTheRetentionDays) {
  // A retention of 0 does not mean keep nothing, since a row 29 days old survives it. A retention
  // of 1 keeps a row that is a minute old and removes one that is two days old.
  const struct { const char* settings; int64_t kept_age_days; int64_t gone_age_days; } kCases[] = {
      {R"({"usage_log_enabled": true, "usage_log_retain_days": 0})", 29, 31},
      {R"({"usage_log_enabled": true, "usage_log_retain_days": 1})", 0, 2},
  };
  for (const auto& c : kCases) {
    Exec("DELETE FROM tq_ai_access_log");
    SetAISettings(c.settings);
    const int64_t now = kMidnight + 12 * 3600;
    for (int64_t age : {c.kept_age_days, c.gone_age_days}) {
      Exec("INSERT INTO tq_ai_access_log (created_at, feature, action, ok, ip, user_agent, "
           "latency_ms, meta) VALUES (?, 'llms_txt', 'get', 1, '', '', 0, '{}')",
           {now - age * 86400 - 60});
    }
    // Pruning is expected to happen inside this recording call.
    RecordAIUsageAt(Event(true), now);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM tq_ai_access_log WHERE created_at = ?",
                    {now - c.kept_age_days * 86400 - 60}),
              1)
        << c.settings;
    EXPECT_EQ(Count("SELECT COUNT(*) FROM tq_ai_access_log WHERE created_at = ?",
                    {now - c.gone_age_days * 86400 - 60}),
              0)
        << c.settings;
    EXPECT_EQ(AccessRows(), 2) << c.settings;
  }
}

TQ_INSTANTIATE_DB_TESTS(AIUsageTest);

}  // namespace
}  // namespace tq::site
