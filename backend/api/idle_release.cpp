/*
 * After a large reply end() marks a release as owed and wakes a thread, which calls release_ once
 * no request is being served and the quiet time since the last end has passed.
 */
#include "backend/api/idle_release.h"

#include <utility>

namespace quorvane::api {

IdleRelease::IdleRelease(std::chrono::milliseconds quiet, std::function<void()> release)
    : quiet_(quiet), release_(std::move(release)) {}

IdleRelease::~IdleRelease() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void IdleRelease::begin() {
  std::lock_guard lock(mutex_);
  ++serving_;
}

void IdleRelease::end(bool large) {
  {
    std::lock_guard lock(mutex_);
    --serving_;
    last_end_ = std::chrono::steady_clock::now();
    if (large) owed_ = true;
    if (!owed_ || stopping_) return;
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  }
  changed_.notify_all();
}

bool IdleRelease::due_now() const { return owed_ && serving_ == 0; }

void IdleRelease::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return stopping_ || due_now(); });
    if (stopping_) return;
    // A request meanwhile moves the time on; wait out the latest one.
    if (changed_.wait_until(lock, last_end_ + quiet_, [this] { return stopping_; })) return;
    // With quiet_ at 1000 ms and requests ending at 0 and 600 ms, the wait ends at 1000, short of
    // 1600, so the loop waits again.
    if (!due_now() || std::chrono::steady_clock::now() < last_end_ + quiet_) continue;
    // Cleared before unlocking, so a large reply that ends while release_() runs is owed another
    // release.
    owed_ = false;
    lock.unlock();
    release_();
    lock.lock();
  }
}

}  // namespace quorvane::api
