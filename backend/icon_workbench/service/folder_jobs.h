#pragma once
// Runs one job per folder on at most `workers` threads made for the run
// (on the calling thread, in order, when that is 1) and hands each result
// to `handle` on the calling thread as soon as it is there, in finishing
// order. Jobs must not throw. When `handle` throws, no further result is
// handled, the jobs already handed out finish, and the exception leaves.
// Thread-safe: `job` runs on the workers; `handle` only on the caller.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace quorvane::icon {

template <typename Result>
void run_folder_jobs(std::size_t count, int workers, const std::function<Result(std::size_t)>& job,
                     const std::function<void(std::size_t, Result&)>& handle) {
  if (count == 0) return;
  const std::size_t threads = std::min<std::size_t>(count, static_cast<std::size_t>(std::max(1, workers)));
  if (threads == 1) {
    for (std::size_t i = 0; i < count; ++i) {
      Result r = job(i);
      handle(i, r);
    }
    return;
  }
  std::atomic<std::size_t> next{0};
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<std::pair<std::size_t, Result>> results;
  std::vector<std::thread> pool;
  for (std::size_t t = 0; t < threads; ++t)
    pool.emplace_back([&] {
      for (std::size_t i = next++; i < count; i = next++) {
        Result r = job(i);
        {
          std::lock_guard lock(mutex);
          results.emplace_back(i, std::move(r));
        }
        ready.notify_one();
      }
    });
  std::exception_ptr failure;
  for (std::size_t handled = 0; handled < count; ++handled) {
    std::unique_lock lock(mutex);
    ready.wait(lock, [&] { return !results.empty(); });
    auto item = std::move(results.front());
    results.pop_front();
    lock.unlock();
    if (failure) continue;
    try {
      handle(item.first, item.second);
    } catch (...) {
      failure = std::current_exception();
    }
  }
  for (auto& t : pool) t.join();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace quorvane::icon
