// Hooks of the test builds (TQ_TEST_HOOKS) into the IM module: forgetting the
// loaded settings, a clock of the test's own for the senders' timestamps and
// minute counters, and clearing those counters. Absent from other builds.
// Safe from any thread.
#pragma once

#ifdef TQ_TEST_HOOKS
#include <chrono>
#include <functional>

namespace tq::im {

// Forgets the published settings and the loaded flag.
void TestResetIMNotifySettings();
// The senders' clock; a null function restores the system clock.
void TestSetIMClock(std::function<std::chrono::system_clock::time_point()> clock);
// Sets the three channels' minute counters back to zero.
void TestResetIMMinuteCounters();

}  // namespace tq::im
#endif
