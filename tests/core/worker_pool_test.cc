// The handlers' worker pool: how many jobs run at once, and a job waiting on
// a remote server letting another run.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "core/http_server.h"
#include "core/internal/http_connection.h"

namespace tq::http_internal {
namespace {

using namespace std::chrono_literals;

TEST(WorkerPool, RunsAtMostItsLimitAtOnceAndEveryJob) {
  const struct {
    size_t threads;
    size_t running;
    int jobs;
  } kCases[] = {{6, 2, 12}, {4, 1, 6}, {3, 3, 9}};
  for (const auto& c : kCases) {
    // Lives as long as the process, as the server's own does.
    auto* pool = new WorkerPool(c.threads, c.running);
    std::atomic<int> now{0}, most{0}, done{0};
    std::promise<void> all;
    for (int i = 0; i < c.jobs; ++i) {
      pool->Submit([&, jobs = c.jobs] {
        const int n = ++now;
        int seen = most.load();
        while (n > seen && !most.compare_exchange_weak(seen, n)) {
        }
        std::this_thread::sleep_for(2ms);  // long enough for the others to pile up
        --now;
        if (++done == jobs) all.set_value();
      });
    }
    ASSERT_EQ(all.get_future().wait_for(10s), std::future_status::ready) << c.threads;
    EXPECT_LE(most.load(), static_cast<int>(c.running)) << c.threads << " threads";
    EXPECT_GE(most.load(), 1);
  }
}

TEST(WorkerPool, AJobWaitingOnARemoteServerLetsAnotherRun) {
  auto* pool = new WorkerPool(3, 1);
  std::promise<void> other_ran, release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> first_done;
  pool->Submit([&, released] {
    BlockingWait waiting;
    released.wait();  // the remote answer, given by the test
    first_done.set_value();
  });
  pool->Submit([&] { other_ran.set_value(); });
  // With one running job allowed, the second runs only because the first waits.
  EXPECT_EQ(other_ran.get_future().wait_for(10s), std::future_status::ready);
  release.set_value();
  EXPECT_EQ(first_done.get_future().wait_for(10s), std::future_status::ready);

  // Back from its wait, a job counts again: one more job still runs.
  std::promise<void> after;
  pool->Submit([&] { after.set_value(); });
  EXPECT_EQ(after.get_future().wait_for(10s), std::future_status::ready);
}

TEST(BlockingWait, DoesNothingOutsideAWorker) {
  BlockingWait outside;  // no pool on this thread: nothing to tell
  SUCCEED();
}

}  // namespace
}  // namespace tq::http_internal
