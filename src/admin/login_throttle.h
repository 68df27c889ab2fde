// The brake on password guessing: failed sign-ins are counted per client
// address in a bounded table, and an address with too many recent failures is
// refused until its window passes, before its captcha or password is looked
// at. One process-wide table; safe from any thread; the clock is injectable.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>

namespace tq::admin {

struct LoginThrottleLimits {
  int max_failures = 10;                     // failures allowed per window
  std::chrono::seconds window{15 * 60};      // counted from the first failure
  size_t max_addresses = 4096;               // table bound
};

class LoginThrottle {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit LoginThrottle(LoginThrottleLimits limits = {}, Clock clock = nullptr);
  LoginThrottle(const LoginThrottle&) = delete;
  LoginThrottle& operator=(const LoginThrottle&) = delete;

  // Seconds until `address` may try again; 0 when it may try now.
  int64_t RetryAfter(const std::string& address);
  // Counts one failed sign-in of `address`. A full table first drops the
  // address whose window started earliest.
  void RecordFailure(const std::string& address);
  // Forgets the failures of `address` (after a successful sign-in).
  void Reset(const std::string& address);
  size_t Size() const;

 private:
  using TimePoint = std::chrono::steady_clock::time_point;
  struct Entry {
    int failures = 0;
    TimePoint window_start;
    std::list<std::string>::iterator order;  // position in by_start_
  };
  // Requires mu_. Drops the entry when its window has passed; true when it did.
  bool ExpireLocked(std::unordered_map<std::string, Entry>::iterator it, TimePoint now);
  void EraseLocked(std::unordered_map<std::string, Entry>::iterator it);

  // Constant after construction.
  const LoginThrottleLimits limits_;
  const Clock clock_;

  // Guarded by mu_.
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
  std::list<std::string> by_start_;  // addresses, earliest window first
};

// The process-wide table of the sign-in handlers.
LoginThrottle& GetLoginThrottle();

}  // namespace tq::admin
