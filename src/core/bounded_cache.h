// A map from text keys to shared immutable entries, bounded by the bytes the
// entries say they cost: keeping one past the bound drops the least recently
// used first; an entry costing more than the whole bound is not kept. Find
// marks an entry as used. Safe from any thread; entries are shared, so a
// caller may go on reading one after it was dropped or replaced.
#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

namespace tq {

template <typename Entry>
class BoundedCache {
 public:
  explicit BoundedCache(size_t max_bytes) : max_bytes_(max_bytes) {}
  BoundedCache(const BoundedCache&) = delete;
  BoundedCache& operator=(const BoundedCache&) = delete;

  // The entry kept under `key`, or null.
  std::shared_ptr<const Entry> Find(const std::string& key) {
    std::lock_guard lock(mu_);
    auto it = slots_.find(key);
    if (it == slots_.end()) return nullptr;
    lru_.splice(lru_.begin(), lru_, it->second.lru);
    return it->second.entry;
  }

  // Keeps `entry` under `key` (replacing what was there) at `cost` bytes.
  void Keep(const std::string& key, std::shared_ptr<const Entry> entry, size_t cost) {
    if (entry == nullptr || cost > max_bytes_) return;
    std::shared_ptr<const Entry> old;  // released after the lock
    std::lock_guard lock(mu_);
    auto it = slots_.find(key);
    if (it != slots_.end()) {
      bytes_ -= it->second.cost;
      old = std::exchange(it->second.entry, std::move(entry));
      it->second.cost = cost;
      lru_.splice(lru_.begin(), lru_, it->second.lru);
    } else {
      lru_.push_front(key);
      slots_.emplace(key, Slot{std::move(entry), cost, lru_.begin()});
    }
    bytes_ += cost;
    while (bytes_ > max_bytes_ && !lru_.empty()) {
      auto victim = slots_.find(lru_.back());
      bytes_ -= victim->second.cost;
      slots_.erase(victim);
      lru_.pop_back();
    }
  }

  size_t bytes() const {
    std::lock_guard lock(mu_);
    return bytes_;
  }

 private:
  struct Slot {
    std::shared_ptr<const Entry> entry;
    size_t cost = 0;
    std::list<std::string>::iterator lru;
  };

  const size_t max_bytes_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Slot> slots_;  // guarded by mu_
  std::list<std::string> lru_;                   // guarded by mu_; most recent first
  size_t bytes_ = 0;                             // guarded by mu_
};

}  // namespace tq
