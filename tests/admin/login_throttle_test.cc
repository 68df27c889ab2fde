// The per-address brake on failed sign-ins.
#include "admin/login_throttle.h"

#include <gtest/gtest.h>

namespace tq::admin {
namespace {

using std::chrono::seconds;

struct FakeClock {
  std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
  LoginThrottle::Clock fn() {
    return [this] { return now; };
  }
};

TEST(LoginThrottle, RefusesAnAddressAfterItsFailuresUntilTheWindowPasses) {
  FakeClock clock;
  LoginThrottle t({3, seconds(600), 100}, clock.fn());
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(t.RetryAfter("198.51.100.1"), 0) << i;
    t.RecordFailure("198.51.100.1");
    clock.now += seconds(10);
  }
  EXPECT_EQ(t.RetryAfter("198.51.100.1"), 600 - 30);
  EXPECT_EQ(t.RetryAfter("198.51.100.2"), 0);  // other addresses are not braked
  clock.now += seconds(570);
  EXPECT_EQ(t.RetryAfter("198.51.100.1"), 0);
  EXPECT_EQ(t.Size(), 0u);
}

TEST(LoginThrottle, ASuccessfulSignInForgetsTheFailures) {
  FakeClock clock;
  LoginThrottle t({2, seconds(600), 100}, clock.fn());
  t.RecordFailure("a");
  t.Reset("a");
  t.RecordFailure("a");
  EXPECT_EQ(t.RetryAfter("a"), 0);
  t.RecordFailure("a");
  EXPECT_GT(t.RetryAfter("a"), 0);
}

TEST(LoginThrottle, TheTableIsBounded) {
  FakeClock clock;
  LoginThrottle t({2, seconds(600), 3}, clock.fn());
  for (const char* a : {"a", "b", "c", "d"}) {
    t.RecordFailure(a);
    t.RecordFailure(a);
    clock.now += seconds(1);
  }
  EXPECT_EQ(t.Size(), 3u);
  EXPECT_EQ(t.RetryAfter("a"), 0);  // the earliest window was dropped
  EXPECT_GT(t.RetryAfter("d"), 0);
  for (int i = 0; i < 1000; ++i) t.RecordFailure("x" + std::to_string(i));
  EXPECT_EQ(t.Size(), 3u);
}

}  // namespace
}  // namespace tq::admin
