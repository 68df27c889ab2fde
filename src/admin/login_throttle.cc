#include "admin/login_throttle.h"

#include <algorithm>

namespace tq::admin {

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
  auto left = std::chrono::ceil<std::chrono::seconds>(it->second.window_start + limits_.window - now);
  return std::max<int64_t>(left.count(), 1);
}

void LoginThrottle::RecordFailure(const std::string& address) {
  const TimePoint now = clock_();
  std::lock_guard<std::mutex> lock(mu_);
  auto it = entries_.find(address);
  if (it != entries_.end() && !ExpireLocked(it, now)) {
    ++it->second.failures;
    return;
  }
  // The front holds the earliest window: passed windows leave first, then,
  // while the table is full, the earliest ones.
  while (!by_start_.empty()) {
    auto oldest = entries_.find(by_start_.front());
    if (ExpireLocked(oldest, now)) continue;
    if (entries_.size() < limits_.max_addresses) break;
    EraseLocked(oldest);
  }
  by_start_.push_back(address);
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
  static LoginThrottle* throttle = new LoginThrottle();
  return *throttle;
}

}  // namespace tq::admin
