/*
 * Checks PublishedRecord's contract under threads. Concurrent first reads share a single load.
 * Publish replaces what Get returns without touching snapshots already handed out. Forget makes
 * the next Get load again. A publish made during a load outranks that load's result.
 */
#include "site/internal/published_record.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace tq::site::internal {
namespace {

TEST(PublishedRecord, LoadsOnceThenServesWhatWasPublishedUntilForgotten) {
  std::atomic<int> loads{0};
  // The loader counts its calls, so each result names the load that produced it; a second load
  // would show as "from disk 2".
  PublishedRecord<std::string> record([&loads] {
    ++loads;
    return std::string("from disk ") + std::to_string(loads.load());
  });

  std::vector<std::future<std::string>> readers;
  for (int i = 0; i < 8; ++i) {
    readers.push_back(std::async(std::launch::async, [&record] { return *record.Get(); }));
  }
  for (auto& r : readers) EXPECT_EQ(r.get(), "from disk 1");
  EXPECT_EQ(loads.load(), 1);

  std::shared_ptr<const std::string> before = record.Get();
  record.Publish("saved");
  EXPECT_EQ(*record.Get(), "saved");
  EXPECT_EQ(*before, "from disk 1");  // a reader's record never changes under it

  record.Forget();
  EXPECT_EQ(*record.Get(), "from disk 2");
}

// A save that lands while the file is being read wins over that read.
TEST(PublishedRecord, ALoadNeverReplacesARecordPublishedMeanwhile) {
  std::promise<void> loading, release;
  std::shared_future<void> released = release.get_future().share();
  // The loader signals that it has started and then blocks until released, so the Publish below
  // lands while this load is still in flight.
  PublishedRecord<std::string> record([&loading, released] {
    loading.set_value();
    released.wait();
    return std::string("stale read");
  });
  auto reader = std::async(std::launch::async, [&record] { return *record.Get(); });
  loading.get_future().wait();
  record.Publish("saved");
  release.set_value();
  EXPECT_EQ(reader.get(), "saved");
  EXPECT_EQ(*record.Get(), "saved");
}

}  // namespace
}  // namespace tq::site::internal
