#pragma once
// IdleRelease calls `release` once the service has been quiet for `quiet`
// after the last note(): main hands the memory large replies freed back to
// the system there. Released after every large reply instead, the next one
// had to fault all its pages in again (ten times as slow on a busy machine);
// a burst of large replies keeps them, and they go back when it ends.
// The thread starts at the first note(), so a service that never sends a
// large reply has none (and it starts with the caller's signal mask).
// Thread-safe: note() from any thread; the destructor waits for a release
// under way and then makes none.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace quorvane::api {

class IdleRelease {
 public:
  IdleRelease(std::chrono::milliseconds quiet, std::function<void()> release);
  ~IdleRelease();
  IdleRelease(const IdleRelease&) = delete;
  IdleRelease& operator=(const IdleRelease&) = delete;

  void note();

 private:
  void run();

  const std::chrono::milliseconds quiet_;
  const std::function<void()> release_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<std::chrono::steady_clock::time_point> due_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace quorvane::api
