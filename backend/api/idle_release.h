#pragma once
// IdleRelease calls `release` once no request has been served for `quiet`
// after a large reply: main hands the memory such replies freed back to the
// system there. Released after every large reply, or while the next request
// was being built, the next reply had to fault all its pages in again (ten
// to fifty times as slow on a busy machine); a burst of requests keeps them,
// and they go back when it ends.
// The thread starts at the first large reply, so a service that never sends
// one has none (and it starts with the caller's signal mask).
// Thread-safe: begin() and end() from any thread; the destructor waits for a release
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

  // Around every request served; `large`: its reply was a large one.
  void begin();
  void end(bool large);

 private:
  void run();
  bool due_now() const;  // under mutex_

  const std::chrono::milliseconds quiet_;
  const std::function<void()> release_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int serving_ = 0;
  bool owed_ = false;  // a large reply went out since the last release
  std::chrono::steady_clock::time_point last_end_{};
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace quorvane::api
