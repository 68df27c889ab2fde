// A map from text keys to shared immutable entries, bounded by the bytes the
// entries say they cost: keeping one past the bound drops the least recently
// used first; an entry costing more than the whole bound is not kept. Find
// marks an entry as used (finds share a read lock; each use takes the next
// number of a counter, and the entry to drop is the one of the lowest). Safe
// from any thread;
// entries are shared, so a caller may go on reading one after it was dropped
// or replaced.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tq {

template <typename Entry>
class BoundedCache {
 public:
  explicit BoundedCache(size_t max_bytes) : max_bytes_(max_bytes) {}
  BoundedCache(const BoundedCache&) = delete;
  BoundedCache& operator=(const BoundedCache&) = delete;

  // The entry kept under `key`, or null.
  std::shared_ptr<const Entry> Find(const std::string& key) {
    std::shared_lock lock(mu_);
    auto it = slots_.find(key);
    if (it == slots_.end()) return nullptr;
    Touch(it->second);
    return it->second.entry;
  }

  // Keeps `entry` under `key` (replacing what was there) at `cost` bytes.
  void Keep(const std::string& key, std::shared_ptr<const Entry> entry, size_t cost) {
    if (entry == nullptr || cost > max_bytes_) return;
    std::shared_ptr<const Entry> old;  // released after the lock
    std::vector<std::shared_ptr<const Entry>> dropped;
    std::unique_lock lock(mu_);
    auto it = slots_.find(key);
    if (it != slots_.end()) {
      bytes_ -= it->second.cost;
      old = std::exchange(it->second.entry, std::move(entry));
      it->second.cost = cost;
    } else {
      it = slots_.try_emplace(key).first;
      it->second.entry = std::move(entry);
      it->second.cost = cost;
    }
    it->second.used.store(++tick_, std::memory_order_relaxed);
    bytes_ += cost;
    // The new entry alone fits (its cost is within the bound): only others go.
    while (bytes_ > max_bytes_ && slots_.size() > 1) {
      auto victim = slots_.end();
      for (auto s = slots_.begin(); s != slots_.end(); ++s) {
        if (s == it) continue;
        if (victim == slots_.end() || s->second.used.load(std::memory_order_relaxed) <
                                          victim->second.used.load(std::memory_order_relaxed)) {
          victim = s;
        }
      }
      bytes_ -= victim->second.cost;
      dropped.push_back(std::move(victim->second.entry));
      slots_.erase(victim);
    }
  }

  size_t bytes() const {
    std::shared_lock lock(mu_);
    return bytes_;
  }

 private:
  struct Slot {
    std::shared_ptr<const Entry> entry;
    size_t cost = 0;
    std::atomic<uint64_t> used{0};  // the counter's number at the last use
  };

  // Marks the slot used last. The slot used last already is not written
  // again, so that many finds of one entry do not all write its line.
  void Touch(Slot& slot) {
    const uint64_t last = tick_.load(std::memory_order_relaxed);
    if (slot.used.load(std::memory_order_relaxed) != last) {
      slot.used.store(tick_.fetch_add(1, std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    }
  }

  const size_t max_bytes_;
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, Slot> slots_;  // guarded by mu_ (`used`: atomic)
  size_t bytes_ = 0;                             // guarded by mu_
  std::atomic<uint64_t> tick_{0};
};

}  // namespace tq
