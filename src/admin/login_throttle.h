// The brake on password guessing. Failed sign-ins are counted in bounded
// tables: per client address, per user name (a larger budget over a longer
// window, since many clients share a name) and per known device. A known
// device is a browser that carries a signed device cookie, issued when it
// signed in as that user; it is braked only by its own failures, so neither
// a guesser behind the same proxy nor one rotating forwarded addresses
// against the name can lock the owner out. Every other client is braked by
// its address and by the name, before its captcha or password is looked at.
// Process-wide tables; safe from any thread; the clock is injectable.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/http.h"

namespace tq::admin {

struct LoginThrottleLimits {
  int max_failures = 10;                     // failures allowed per window
  std::chrono::seconds window{15 * 60};      // counted from the first failure
  size_t max_addresses = 4096;               // table bound
};

// The budget of one user name, whatever address its failures come from.
inline constexpr LoginThrottleLimits kUserNameThrottleLimits{50, std::chrono::seconds(60 * 60),
                                                             10000};

class LoginThrottle {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit LoginThrottle(LoginThrottleLimits limits = {}, Clock clock = nullptr);
  LoginThrottle(const LoginThrottle&) = delete;
  LoginThrottle& operator=(const LoginThrottle&) = delete;

  // Seconds until `address` may try again; 0 when it may try now.
  int64_t RetryAfter(const std::string& address);
  // Failures of `address` in its current window (0 when it has none).
  int Failures(const std::string& address);
  // Seconds until the current window of `address` passes (0 without one).
  int64_t WindowLeft(const std::string& address);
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

// The process-wide tables of the sign-in handlers: per client address, per
// user name (kUserNameThrottleLimits) and per known device.
LoginThrottle& GetLoginThrottle();
LoginThrottle& GetUserNameLoginThrottle();
LoginThrottle& GetDeviceLoginThrottle();

// The key of a user name in the name table: trimmed and ASCII lower-cased,
// as the database may compare names without regard to case.
std::string UserNameThrottleKey(std::string_view username);

// The device cookie: "tq_device" = "<nonce>.<expiry>.<signature>", the nonce
// 32 hex characters, the signature the HMAC-SHA256 (session signing key) of
// "device|<name key>|<nonce>|<expiry>". Valid for 30 days.
inline constexpr const char* kDeviceCookie = "tq_device";
inline constexpr int64_t kDeviceCookieLifetime = 30 * 86400;

// Sets a new device cookie for `username` (Path=/, HttpOnly, SameSite=Lax,
// Secure over https). Without a random source nothing is set.
void setDeviceCookie(Response& res, const Request& req, std::string_view username, int64_t now);

// The nonce of the request's device cookie when it is well formed, not
// expired at `now` and signed for `username`; "" otherwise.
std::string KnownDevice(const Request& req, std::string_view username, int64_t now);

// One sign-in attempt as the brake sees it.
struct SignInClient {
  std::string address;   // getClientIP
  std::string username;  // as entered
  std::string device;    // KnownDevice of the request for the name, or ""
};

// The brake of one sign-in attempt over the tables.
class SignInBrake {
 public:
  SignInBrake(LoginThrottle* by_address, LoginThrottle* by_name, LoginThrottle* by_device)
      : by_address_(by_address), by_name_(by_name), by_device_(by_device) {}

  // Seconds the attempt must wait; 0 when it may go on. A known device waits
  // only when it is over its own budget; any other client when its address
  // or the name is over budget.
  int64_t RetryAfter(const SignInClient& c);
  // A failed password: counted for the name and for the device (a known
  // device) or the address (any other client).
  void RecordFailure(const SignInClient& c);
  // A signed-in owner: the failures of the device or the address are
  // forgotten; the name's count runs out with its window.
  void RecordSuccess(const SignInClient& c);

 private:
  LoginThrottle* by_address_;
  LoginThrottle* by_name_;
  LoginThrottle* by_device_;
};

}  // namespace tq::admin
