// The daily reindex scheduler: one job over all directories per local
// calendar day at the time of day the site settings name (reindex_schedule),
// started by a thread that lives as long as the process. The date of the
// last scheduled start is kept in "./cache/reindex_schedule_state.json", so a
// day gets at most one scheduled start, also across restarts. Safe from any
// thread; the clock and the waits are injectable for tests.
#pragma once

#include <chrono>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>

#include "core/status.h"

namespace tq::engine {

inline constexpr const char* kReindexScheduleStatePath = "./cache/reindex_schedule_state.json";
inline constexpr std::chrono::seconds kSchedulerFirstCheck{8};
inline constexpr std::chrono::seconds kSchedulerTick{20};

using SchedulerTime = std::chrono::system_clock::time_point;

// The scheduler's view of time: `now` gives the current time and `sleep_for`
// waits; when `sleep_for` returns false the loop ends (the real one always
// returns true).
struct SchedulerClock {
  std::function<SchedulerTime()> now;
  std::function<bool(std::chrono::milliseconds)> sleep_for;
};

// Starts the scheduler thread with the system clock; only the first call in
// a process has an effect. Logs "[reindex-schedule] scheduler started".
void StartReindexScheduler();

// The thread's body: waits kSchedulerFirstCheck, checks, then checks at every
// kSchedulerTick after that (ticks missed during a long check are dropped).
void runReindexSchedulerLoop(const SchedulerClock& clock);

// One check at `now` (local time): with a published configuration whose
// schedule is enabled and due (shouldRunScheduledReindex), stores today's
// date and starts a job over all directories in this thread; a failed start
// empties the stored date again so that a later check in the same minute
// retries. A running job only logs (debug) and stores nothing.
void tryRunScheduledReindex(SchedulerTime now);

// Due when enabled, the local date of `now` ("YYYY-MM-DD") differs from
// `last_run_day`, and the schedule time parses and equals the hour and minute
// of `now`.
bool shouldRunScheduledReindex(bool enabled, std::string_view schedule_time,
                               std::string_view last_run_day, const std::tm& now_local);

// The stored last run day; empty when the file is missing, unreadable or
// not valid JSON.
std::string loadReindexScheduleLastDay();
// Writes {"last_run_day": day} (4-space indent, no final newline, mode 0644,
// folder 0755). Failure: the write error.
Status saveReindexScheduleLastDay(std::string_view day);

// "YYYY-MM-DD" of a local time.
std::string LocalDay(const std::tm& t);

}  // namespace tq::engine
