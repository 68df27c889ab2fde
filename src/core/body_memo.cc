#include "core/body_memo.h"

#include <cstring>

#include "fmt/format.h"

namespace tq {

std::string CompressedBodyMemo::Key(std::string_view path, int coding, size_t size) {
  return fmt::format("{}\n{}\n{}", coding, size, path);
}

std::shared_ptr<const std::string> CompressedBodyMemo::Find(std::string_view path, int coding,
                                                            std::string_view body) const {
  if (!Keeps(body.size())) return nullptr;
  const std::string key = Key(path, coding, body.size());
  std::shared_ptr<const Entry> entry;
  {
    std::lock_guard lock(mu_);
    auto it = slots_.find(key);
    if (it == slots_.end()) return nullptr;
    entry = it->second.entry;
    lru_.splice(lru_.begin(), lru_, it->second.lru);
  }
  if (entry->body.size() != body.size() ||
      std::memcmp(entry->body.data(), body.data(), body.size()) != 0) {
    return nullptr;
  }
  return entry->packed;
}

void CompressedBodyMemo::Keep(std::string_view path, int coding, std::string_view body,
                              std::shared_ptr<const std::string> packed) {
  if (!Keeps(body.size()) || packed == nullptr) return;
  auto entry = std::make_shared<Entry>();
  entry->body.assign(body);
  entry->packed = std::move(packed);
  const size_t cost = Cost(*entry);
  if (cost > max_bytes_) return;
  std::string key = Key(path, coding, body.size());
  std::shared_ptr<const Entry> old;  // released outside the lock
  std::lock_guard lock(mu_);
  auto it = slots_.find(key);
  if (it != slots_.end()) {
    old = std::move(it->second.entry);
    bytes_ -= Cost(*old);
    it->second.entry = std::move(entry);
    lru_.splice(lru_.begin(), lru_, it->second.lru);
  } else {
    lru_.push_front(key);
    slots_.emplace(std::move(key), Slot{std::move(entry), lru_.begin()});
  }
  bytes_ += cost;
  while (bytes_ > max_bytes_ && !lru_.empty()) {
    auto victim = slots_.find(lru_.back());
    bytes_ -= Cost(*victim->second.entry);
    slots_.erase(victim);
    lru_.pop_back();
  }
}

size_t CompressedBodyMemo::bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

CompressedBodyMemo& DynamicBodyMemo() {
  static auto* memo = new CompressedBodyMemo(4u << 20, 4u << 10, 1u << 20);
  return *memo;
}

}  // namespace tq
