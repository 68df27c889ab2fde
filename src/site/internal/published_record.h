// A record read from its file on first use and then published whole: readers
// share the current immutable record, a save publishes the record it wrote,
// and Forget (for tests) makes the next reader load again. Concurrent first
// readers wait for one load; a load never replaces a record that a save
// published while the file was being read. Safe from any thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace tq::site::internal {

template <typename T>
class PublishedRecord {
 public:
  explicit PublishedRecord(std::function<T()> load) : load_(std::move(load)) {}
  PublishedRecord(const PublishedRecord&) = delete;
  PublishedRecord& operator=(const PublishedRecord&) = delete;

  // The current record, loaded on first use.
  std::shared_ptr<const T> Get() {
    if (std::shared_ptr<const T> r = Current()) return r;
    std::lock_guard load(load_mu_);
    if (std::shared_ptr<const T> r = Current()) return r;
    auto fresh = std::make_shared<const T>(load_());
    std::unique_lock lock(mu_);
    if (current_ == nullptr) current_ = std::move(fresh);
    return current_;
  }

  // Publishes `value` as the current record.
  void Publish(T value) {
    auto next = std::make_shared<const T>(std::move(value));
    std::unique_lock lock(mu_);
    current_ = std::move(next);
  }

  // Drops the current record: the next Get loads again.
  void Forget() {
    std::lock_guard load(load_mu_);
    std::unique_lock lock(mu_);
    current_.reset();
  }

 private:
  std::shared_ptr<const T> Current() {
    std::shared_lock lock(mu_);
    return current_;
  }

  const std::function<T()> load_;
  std::mutex load_mu_;                // one load at a time
  std::shared_mutex mu_;
  std::shared_ptr<const T> current_;  // guarded by mu_; null: not loaded yet
};

}  // namespace tq::site::internal
