/*
 * Counts failed sign-ins per key over fixed windows and builds the signed device cookie that lets
 * a known browser be braked on its own. Each LoginThrottle keeps a hash map of entries and a list
 * of keys in the order their windows started. Every entry holds its iterator into that list, so
 * erasing a key never searches the list and the front is the earliest window. Queries expire a
 * passed window lazily, when they touch it. SignInBrake sends each attempt to the device table or
 * the address table, and also to the user-name table, which it never resets.
 */
#include "admin/login_throttle.h"

#include <algorithm>

#include <optional>
#include <vector>

#include "admin/internal/crypto.h"
#include "admin/session.h"
#include "core/strutil.h"

namespace tq::admin {

// Limits below one are raised to one, so a table always admits an entry and brakes after at least
// one failure. Without a clock it uses steady_clock.
LoginThrottle::LoginThrottle(LoginThrottleLimits limits, Clock clock)
    : limits_([&] {
        LoginThrottleLimits l = limits;
        l.max_failures = std::max(l.max_failures, 1);
        l.max_addresses = std::max<size_t>(l.max_addresses, 1);
        return l;
      }()),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {}

void LoginThrottle::EraseLocked(std::unordered_map<std::string, Entry>::iterator it) {
  by_start_.erase(it->second.order);
  entries_.erase(it);
}

bool LoginThrottle::ExpireLocked(std::unordered_map<std::string, Entry>::iterator it,
                                 TimePoint now) {
  // A window lasts limits_.window from its first failure and has passed once now reaches start
  // plus window.
  if (now - it->second.window_start < limits_.window) return false;
  EraseLocked(it);
  return true;
}

int64_t LoginThrottle::RetryAfter(const std::string& address) {
  const TimePoint now = clock_();
  std::lock_guard<std::mutex> lock(mu_);
  auto it = entries_.find(address);
  if (it == entries_.end() || ExpireLocked(it, now)) return 0;
  if (it->second.failures < limits_.max_failures) return 0;
  // ceil rounds a partial second up, and the floor of 1 keeps a braked key from reporting 0. For
  // example, 899.2 s left gives 900.
  auto left = std::chrono::ceil<std::chrono::seconds>(it->second.window_start + limits_.window - now);
  return std::max<int64_t>(left.count(), 1);
}

int LoginThrottle::Failures(const std::string& address) {
  const TimePoint now = clock_();
  std::lock_guard<std::mutex> lock(mu_);
  auto it = entries_.find(address);
  if (it == entries_.end() || ExpireLocked(it, now)) return 0;
  return it->second.failures;
}

int64_t LoginThrottle::WindowLeft(const std::string& address) {
  const TimePoint now = clock_();
  std::lock_guard<std::mutex> lock(mu_);
  auto it = entries_.find(address);
  if (it == entries_.end() || ExpireLocked(it, now)) return 0;
  auto left = std::chrono::ceil<std::chrono::seconds>(it->second.window_start + limits_.window - now);
  return std::max<int64_t>(left.count(), 1);
}

void LoginThrottle::RecordFailure(const std::string& address) {
  const TimePoint now = clock_();
  std::lock_guard<std::mutex> lock(mu_);
  auto it = entries_.find(address);
  // Failures inside a live window only raise the count. The window start does not move.
  if (it != entries_.end() && !ExpireLocked(it, now)) {
    ++it->second.failures;
    return;
  }
  // The front holds the earliest window: passed windows leave first, then,
  // while the table is full, the earliest ones.
  while (!by_start_.empty()) {
    auto oldest = entries_.find(by_start_.front());
    // ExpireLocked erased the front, so the loop looks at the new front.
    if (ExpireLocked(oldest, now)) continue;
    // With room in the table, the loop stops at the first live entry.
    if (entries_.size() < limits_.max_addresses) break;
    EraseLocked(oldest);
  }
  by_start_.push_back(address);
  // A new or expired key starts a fresh window at one failure, and its iterator points at the key
  // just pushed.
  entries_.emplace(address, Entry{1, now, std::prev(by_start_.end())});
}

void LoginThrottle::Reset(const std::string& address) {
  std::lock_guard<std::mutex> lock(mu_);
  if (auto it = entries_.find(address); it != entries_.end()) EraseLocked(it);
}

size_t LoginThrottle::Size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return entries_.size();
}

LoginThrottle& GetLoginThrottle() {
  // Created once on first use by thread-safe static initialization and never deleted.
  static LoginThrottle* throttle = new LoginThrottle();
  return *throttle;
}

LoginThrottle& GetUserNameLoginThrottle() {
  static LoginThrottle* throttle = new LoginThrottle(kUserNameThrottleLimits);
  return *throttle;
}

LoginThrottle& GetDeviceLoginThrottle() {
  // The device table uses the same default limits as the address table.
  static LoginThrottle* throttle = new LoginThrottle();
  return *throttle;
}

std::string UserNameThrottleKey(std::string_view username) {
  return AsciiLower(TrimSpace(username));
}

namespace {

std::string DeviceSignature(std::string_view username, std::string_view nonce, int64_t expiry) {
  const std::string key = SessionSigningKey();
  // Without a signing key no signature is made, and then both issuing and checking give up.
  if (key.empty()) return "";
  // The name goes through the throttle key, so a cookie issued for "Admin" also matches "admin ".
  return HMACSHA256Hex(key, "device|" + UserNameThrottleKey(username) + "|" + std::string(nonce) +
                                "|" + std::to_string(expiry));
}

}  // namespace

void setDeviceCookie(Response& res, const Request& req, std::string_view username, int64_t now) {
  Result<std::string> bytes = SecureRandomBytes(16);
  // Without random bytes no cookie is set, and the sign-in still succeeds.
  if (!bytes.ok()) return;
  // 16 bytes give 32 hex characters, the length KnownDevice demands.
  const std::string nonce = HexEncode(*bytes);
  const int64_t expiry = now + kDeviceCookieLifetime;
  const std::string sig = DeviceSignature(username, nonce, expiry);
  if (sig.empty()) return;
  std::string c = std::string(kDeviceCookie) + "=" + nonce + "." + std::to_string(expiry) + "." +
                  sig + "; Path=/; Max-Age=" + std::to_string(kDeviceCookieLifetime) +
                  "; HttpOnly; SameSite=Lax";
  if (cookieSecure(&req)) c += "; Secure";
  AddHeader(res, "Set-Cookie", c);
}

std::string KnownDevice(const Request& req, std::string_view username, int64_t now) {
  std::optional<std::string> v = FindCookie(req, kDeviceCookie);
  if (!v) return "";
  std::vector<std::string> parts = Split(*v, '.');
  // At most 18 digits keeps the expiry below 10^18, so the decimal accumulation below cannot
  // overflow int64_t.
  if (parts.size() != 3 || parts[0].size() != 32 || parts[1].empty() || parts[1].size() > 18) {
    return "";
  }
  int64_t expiry = 0;
  for (char c : parts[1]) {
    if (c < '0' || c > '9') return "";
    expiry = expiry * 10 + (c - '0');
  }
  // A cookie whose expiry equals now is still accepted.
  if (expiry < now) return "";
  const std::string want = DeviceSignature(username, parts[0], expiry);
  // The signature is recomputed for the name entered now, so a cookie issued for another user is
  // no known device for this one.
  if (want.empty() || !ConstantTimeEquals(want, parts[2])) return "";
  return parts[0];
}

int64_t SignInBrake::RetryAfter(const SignInClient& c) {
  // A known device is judged only by its own table, and the address and name counts are not
  // consulted.
  if (!c.device.empty()) return by_device_->RetryAfter(c.device);
  if (int64_t wait = by_address_->RetryAfter(c.address); wait > 0) return wait;
  const std::string name = UserNameThrottleKey(c.username);
  // An empty name skips the name table.
  return name.empty() ? 0 : by_name_->RetryAfter(name);
}

void SignInBrake::RecordFailure(const SignInClient& c) {
  if (!c.device.empty()) {
    by_device_->RecordFailure(c.device);
  } else {
    by_address_->RecordFailure(c.address);
  }
  const std::string name = UserNameThrottleKey(c.username);
  // The name's count grows for every client, known device or not.
  if (!name.empty()) by_name_->RecordFailure(name);
}

void SignInBrake::RecordSuccess(const SignInClient& c) {
  if (!c.device.empty()) {
    by_device_->Reset(c.device);
  } else {
    by_address_->Reset(c.address);
  }
}

}  // namespace tq::admin
