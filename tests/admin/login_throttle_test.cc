// The brake on failed sign-ins: per address, per user name, and the two together.
#include "admin/login_throttle.h"

#include <gtest/gtest.h>

#include "admin_fixture.h"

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

class SignInBrakeTest : public ::testing::Test {
 protected:
  FakeClock clock_;
  LoginThrottle by_address_{{10, seconds(900), 100}, clock_.fn()};
  LoginThrottle by_name_{{5, seconds(3600), 100}, clock_.fn()};
  LoginThrottle by_device_{{10, seconds(900), 100}, clock_.fn()};
  SignInBrake brake_{&by_address_, &by_name_, &by_device_};
};

TEST_F(SignInBrakeTest, RotatingAddressesAreBrakedByTheName) {
  // Each forged address stays far below its own budget; the name does not.
  for (int i = 0; i < 5; ++i) {
    SignInClient guesser{"203.0.113." + std::to_string(i), " Root ", ""};
    EXPECT_EQ(brake_.RetryAfter(guesser), 0) << i;
    brake_.RecordFailure(guesser);
    clock_.now += seconds(1);
  }
  EXPECT_EQ(brake_.RetryAfter({"203.0.113.99", "ROOT", ""}), 3600 - 5);
  EXPECT_EQ(brake_.RetryAfter({"203.0.113.99", "editor", ""}), 0);  // other names go on
  // The owner's browser, known by its device cookie, is not locked out by
  // the guessing, and its correct password forgets its own failures only.
  SignInClient owner{"203.0.113.99", "root", "device-1"};
  EXPECT_EQ(brake_.RetryAfter(owner), 0);
  brake_.RecordFailure(owner);
  brake_.RecordSuccess(owner);
  EXPECT_EQ(by_device_.Failures("device-1"), 0);
  EXPECT_GT(brake_.RetryAfter({"198.51.100.1", "root", ""}), 0);
}

TEST_F(SignInBrakeTest, ASharedAddressDoesNotLockOutKnownDevices) {
  // Behind a proxy without forwarded headers every client has its address.
  for (int i = 0; i < 10; ++i) brake_.RecordFailure({"10.0.0.1", "user" + std::to_string(i), ""});
  EXPECT_EQ(brake_.RetryAfter({"10.0.0.1", "root", ""}), 900);
  EXPECT_EQ(brake_.RetryAfter({"10.0.0.1", "root", "device-2"}), 0);
  // A known device is braked by its own failures alone.
  for (int i = 0; i < 10; ++i) brake_.RecordFailure({"10.0.0.1", "root", "device-2"});
  EXPECT_EQ(brake_.RetryAfter({"10.0.0.1", "root", "device-2"}), 900);
  EXPECT_EQ(brake_.RetryAfter({"10.0.0.1", "root", "device-3"}), 0);
}

TEST(DeviceCookie, NamesOnlyTheUserItWasIssuedForUntilItExpires) {
  constexpr int64_t kNow = 1800000000;
  Response res;
  setDeviceCookie(res, testing::MakeRequest("/admin/login"), "Root", kNow);
  const std::string cookie = testing::CookieHeaderOf(res);
  ASSERT_EQ(cookie.rfind("tq_device=", 0), 0u) << cookie;
  Request req = testing::MakeRequest("/admin/login", "POST", cookie);
  const std::string device = KnownDevice(req, " root ", kNow);
  EXPECT_EQ(device.size(), 32u);
  EXPECT_EQ(cookie.substr(10, 32), device);
  EXPECT_EQ(KnownDevice(req, "root", kNow + kDeviceCookieLifetime), device);
  EXPECT_EQ(KnownDevice(req, "root", kNow + kDeviceCookieLifetime + 1), "");
  EXPECT_EQ(KnownDevice(req, "editor", kNow), "");
  std::string forged = cookie;
  forged.back() = forged.back() == '0' ? '1' : '0';
  EXPECT_EQ(KnownDevice(testing::MakeRequest("/", "POST", forged), "root", kNow), "");
  EXPECT_EQ(KnownDevice(testing::MakeRequest("/", "POST", "tq_device=abc"), "root", kNow), "");
}

}  // namespace
}  // namespace tq::admin
