// The batch threads: every job once, at most four threads, the same helpers
// batch after batch, and none left once the pool is gone.
#include "backend/analysis/readers/preview_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "tests/support/wait.h"

namespace quorvane::analysis {
namespace {

std::size_t threads_of_process() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST(PreviewPool, HelpersAreKeptAcrossBatchesAndEndWithThePool) {
  const std::size_t before = threads_of_process();
  std::mutex mutex;
  std::set<std::thread::id> seen;
  {
    PreviewPool pool;
    for (std::size_t jobs : {0u, 1u, 2u, 100u, 7u, 100u, 3u}) {
      std::vector<std::atomic<int>> calls(jobs);
      pool.run(jobs, [&](std::size_t i) {
        ++calls[i];
        std::lock_guard lock(mutex);
        seen.insert(std::this_thread::get_id());
      });
      for (std::size_t i = 0; i < jobs; ++i) EXPECT_EQ(calls[i], 1) << "job " << i << " of " << jobs;
      EXPECT_LE(threads_of_process(), before + PreviewPool::MAX_THREADS - 1);
    }
    EXPECT_LE(seen.size(), PreviewPool::MAX_THREADS);
  }
  // A joined thread leaves the process's task list a moment after the join.
  EXPECT_TRUE(testing::eventually([&] { return threads_of_process() == before; }))
      << threads_of_process() << " vs " << before;
}

TEST(PreviewPool, BatchesFromSeveralThreadsTakeTurns) {
  PreviewPool pool;
  std::atomic<int> total{0};
  std::atomic<bool> overlapped{false};
  std::vector<std::thread> callers;
  for (int c = 0; c < 4; ++c)
    callers.emplace_back([&] {
      for (int b = 0; b < 20; ++b) {
        std::atomic<int> batch_calls{0};
        pool.run(50, [&](std::size_t) {
          ++batch_calls;
          ++total;
        });
        if (batch_calls != 50) overlapped = true;
      }
    });
  for (auto& t : callers) t.join();
  EXPECT_FALSE(overlapped);
  EXPECT_EQ(total, 4 * 20 * 50);
}

}  // namespace
}  // namespace quorvane::analysis
