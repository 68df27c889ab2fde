/*
 * Runs the daily reindex scheduler. A detached thread from StartReindexScheduler drives
 * runReindexSchedulerLoop, which calls tryRunScheduledReindex on each tick. That check decides
 * with shouldRunScheduledReindex and the stored day from the state file. It records the day before
 * starting the job, so later ticks in the same minute see it as done.
 */
#include "engine/reindex_scheduler.h"

#include <atomic>
#include <cstdio>
#include <memory>
#include <thread>

#include "core/config.h"
#include "core/fsutil.h"
#include "core/json.h"
#include "core/log.h"
#include "core/site_settings.h"
#include "engine/reindex.h"

namespace tq::engine {
namespace {

std::tm ToLocal(SchedulerTime t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm local {};
  localtime_r(&tt, &local);
  return local;
}

// RFC 3339 with the zone offset: 2025-03-07T03:00:10+08:00.
std::string RFC3339(const std::tm& t) {
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &t);
  // tm_gmtoff is seconds east of UTC: 28800 gives "+08:00", and -19800 gives a=19800, 5 hours and
  // 30 minutes, so "-05:30".
  const long off = t.tm_gmtoff;
  if (off == 0) return std::string(buf) + "Z";
  const long a = off < 0 ? -off : off;
  char zone[48];
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
  return std::string(buf) + zone;
}

}  // namespace

std::string LocalDay(const std::tm& t) {
  char buf[48];
  // tm_year counts from 1900 and tm_mon from 0, hence the offsets.
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
  return buf;
}

bool shouldRunScheduledReindex(bool enabled, std::string_view schedule_time,
                               std::string_view last_run_day, const std::tm& now_local) {
  if (!enabled) return false;
  // With three 20-second ticks per minute, this date test keeps the second and third ticks from
  // starting again.
  if (LocalDay(now_local) == last_run_day) return false;
  ReindexTime t = ParseReindexScheduleTime(schedule_time);
  return t.valid && t.hour == now_local.tm_hour && t.minute == now_local.tm_min;
}

std::string loadReindexScheduleLastDay() {
  Result<std::string> text = ReadFile(kReindexScheduleStatePath);
  // An empty day never equals a LocalDay string, so every failure here leaves today unrun.
  if (!text.ok()) return "";
  Result<Json> doc = ParseJSON(*text);
  if (!doc.ok() || !doc->is_object()) return "";
  JsonReader r(&*doc, "");
  std::string day;
  r.Str("last_run_day", &day);
  return r.status().ok() ? day : "";
}

Status saveReindexScheduleLastDay(std::string_view day) {
  Json j = Json::object();
  j["last_run_day"] = std::string(day);
  return WriteFileAtomic(kReindexScheduleStatePath, EncodeJSONIndent(j, "    "), 0644, true);
}

void tryRunScheduledReindex(SchedulerTime now) {
  std::shared_ptr<const Config> cfg = GetConfig();
  if (cfg == nullptr) return;
  ReindexScheduleConfig schedule = cfg->ReindexSchedule;
  NormalizeReindexSchedule(&schedule);
  if (!schedule.Enabled) return;
  const std::tm local = ToLocal(now);
  if (!shouldRunScheduledReindex(schedule.Enabled, schedule.Time, loadReindexScheduleLastDay(),
                                 local)) {
    return;
  }
  if (IsReindexJobRunning()) {
    if (cfg->App.Debug) Logf("[reindex-schedule] skip: job already running");
    return;
  }
  // The day is stored before the start so the next tick in this minute is refused; a failed save
  // is only logged and the job still starts.
  if (Status s = saveReindexScheduleLastDay(LocalDay(local)); !s.ok()) {
    Logf("[reindex-schedule] save state: {}", s.message());
  }
  Logf("[reindex-schedule] starting daily full reindex at {} (schedule {})", RFC3339(local),
       schedule.Time);
  Result<ReindexProgress> started = StartReindexJob("all");
  if (!started.ok()) {
    Logf("[reindex-schedule] start failed: {}", started.status().message());
    // Clearing the day lets a later tick within the same scheduled minute retry.
    if (Status s = saveReindexScheduleLastDay(""); !s.ok()) {
      Logf("[reindex-schedule] save state: {}", s.message());
    }
  }
}

void runReindexSchedulerLoop(const SchedulerClock& clock) {
  auto check = [&clock] {
    RunLogged("[reindex-schedule] check", [&clock] { tryRunScheduledReindex(clock.now()); });
  };
  if (!clock.sleep_for(kSchedulerFirstCheck)) return;
  check();
  SchedulerTime next = clock.now() + kSchedulerTick;
  for (;;) {
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - clock.now());
    // A check that ran past `next` gives a negative wait, clamped to an immediate check.
    if (wait.count() < 0) wait = std::chrono::milliseconds(0);
    if (!clock.sleep_for(wait)) return;
    check();
    // Ticks that fell due during a long check are not made up.
    const SchedulerTime now = clock.now();
    // With a 20s tick and a 50s check starting at t, next moves from t+20 to t+40 and then to
    // t+80, past now t+70.
    next += kSchedulerTick;
    while (next <= now) next += kSchedulerTick;
  }
}

void StartReindexScheduler() {
  static std::atomic<bool> started{false};
  // exchange returns the old value, so only the first caller continues; a failed thread start
  // still leaves it set.
  if (started.exchange(true)) return;
  SchedulerClock clock;
  clock.now = [] { return std::chrono::system_clock::now(); };
  clock.sleep_for = [](std::chrono::milliseconds d) {
    std::this_thread::sleep_for(d);
    return true;
  };
  try {
    // The clock is copied into the thread, whose lambdas capture nothing, so it outlives this
    // function.
    std::thread([clock] { runReindexSchedulerLoop(clock); }).detach();
  } catch (const std::exception& e) {
    Logf("[reindex-schedule] start: {}", e.what());
    return;
  }
  Logf("[reindex-schedule] scheduler started");
}

}  // namespace tq::engine
