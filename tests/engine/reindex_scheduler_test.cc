/*
 * Tests the daily reindex schedule: shouldRunScheduledReindex decides from the enabled flag, the
 * configured time, the stored last-run day and a local time; tryRunScheduledReindex starts a job
 * and writes the day to the state file; runReindexSchedulerLoop makes its checks through an
 * injected SchedulerClock. Times are built in local time on a fixed day, so stored day strings
 * follow the machine's time zone.
 */
#include "engine/reindex_scheduler.h"

#include <gtest/gtest.h>

#include "core/fsutil.h"
#include "index_fixture.h"

namespace tq::engine {
namespace {

using testing_index::IndexFixture;

// tm_isdst = -1 lets mktime decide whether daylight saving applies, so the instant matches the
// wall-clock fields given.
std::tm LocalTm(int year, int mon, int day, int hour, int min, int sec) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = mon - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = min;
  t.tm_sec = sec;
  t.tm_isdst = -1;
  return t;
}

SchedulerTime At(int hour, int min, int sec, int day = 7) {
  std::tm t = LocalTm(2025, 3, day, hour, min, sec);
  return std::chrono::system_clock::from_time_t(std::mktime(&t));
}

// Due only when enabled, the time parses to the current hour and minute (spaces and single digits
// allowed) and the stored day is not today; an unparsable time is never due here.
TEST(ReindexSchedule, DueOncePerDayInTheScheduledMinute) {
  const std::tm at = LocalTm(2025, 3, 7, 3, 0, 10);
  const struct {
    bool enabled;
    const char* time;
    const char* last;
    bool due;
  } kCases[] = {
      {true, "03:00", "", true},          {true, " 3:0 ", "2025-03-06", true},
      {false, "03:00", "", false},        {true, "03:00", "2025-03-07", false},
      {true, "03:01", "", false},         {true, "junk", "", false},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(shouldRunScheduledReindex(c.enabled, c.time, c.last, at), c.due) << c.time << c.last;
  }
  EXPECT_EQ(LocalDay(at), "2025-03-07");
}

class SchedulerTest : public IndexFixture {
 protected:
  void ConfigureTest(Config* cfg) override {
    cfg->ReindexSchedule.Enabled = true;
    cfg->ReindexSchedule.Time = "not a time";  // runs at 03:00
  }
  int64_t Jobs() { return Count("SELECT COUNT(*) FROM " + T("index_jobs")); }
};

TEST_P(SchedulerTest, StartsOneJobADayAndRetriesAFailedStart) {
  Write("s/a.md", "# A");
  // Ten seconds before the scheduled minute nothing starts.
  tryRunScheduledReindex(At(2, 59, 50));
  EXPECT_EQ(Jobs(), 0);
  tryRunScheduledReindex(At(3, 0, 10));
  ASSERT_TRUE(WaitReindexJobIdle(std::chrono::seconds(60)));
  EXPECT_EQ(Jobs(), 1);
  Result<std::string> state = ReadFile(kReindexScheduleStatePath);
  ASSERT_TRUE(state.ok());
  EXPECT_EQ(*state, "{\n    \"last_run_day\": \"2025-03-07\"\n}");
  // Still inside the minute, but the stored day is today, so no second job.
  tryRunScheduledReindex(At(3, 0, 30));
  tryRunScheduledReindex(At(3, 0, 50));
  EXPECT_EQ(Jobs(), 1);

  // The next day the start fails: the stored day is emptied for a retry.
  Remove("s");
  tryRunScheduledReindex(At(3, 0, 10, 8));
  EXPECT_EQ(loadReindexScheduleLastDay(), "");
  Write("s/a.md", "# A");
  // Twenty seconds later, still within the minute, the retry starts a job and stores the new day.
  tryRunScheduledReindex(At(3, 0, 30, 8));
  ASSERT_TRUE(WaitReindexJobIdle(std::chrono::seconds(60)));
  EXPECT_EQ(Jobs(), 2);
  EXPECT_EQ(loadReindexScheduleLastDay(), "2025-03-08");
}

// Jobs counts all rows, so the second case, starting outside the minute, must add none to the
// first case's job.
TEST_P(SchedulerTest, FirstCheckEightSecondsAfterStart) {
  Write("s/a.md", "# A");
  const struct {
    SchedulerTime start;
    int64_t jobs;
  } kCases[] = {{At(3, 0, 40), 1}, {At(3, 1, 0), 1}};
  for (const auto& c : kCases) {
    SchedulerTime now = c.start;
    int sleeps = 0;
    std::vector<SchedulerTime> woke;
    SchedulerClock clock;
    clock.now = [&now] { return now; };
    clock.sleep_for = [&](std::chrono::milliseconds d) {
      now += d;
      woke.push_back(now);
      // Time moves only when the loop sleeps; the fourth call returns false and ends the loop, so
      // four wake-ups are recorded: 8 seconds after start, then every 20.
      return ++sleeps <= 3;
    };
    runReindexSchedulerLoop(clock);
    ASSERT_TRUE(WaitReindexJobIdle(std::chrono::seconds(60)));
    EXPECT_EQ(Jobs(), c.jobs);
    ASSERT_EQ(woke.size(), 4u);
    EXPECT_EQ(woke[0], c.start + std::chrono::seconds(8));
    EXPECT_EQ(woke[1], c.start + std::chrono::seconds(28));
    EXPECT_EQ(woke[2], c.start + std::chrono::seconds(48));
  }
}

TQ_INSTANTIATE_DB_TESTS(SchedulerTest);

}  // namespace
}  // namespace tq::engine
