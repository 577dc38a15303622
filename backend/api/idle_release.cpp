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

void IdleRelease::note() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    due_ = std::chrono::steady_clock::now() + quiet_;
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  }
  changed_.notify_all();
}

void IdleRelease::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return stopping_ || due_; });
    if (stopping_) return;
    // A note meanwhile moves the time on; wait for the latest one.
    if (changed_.wait_until(lock, *due_, [this] { return stopping_; })) return;
    if (std::chrono::steady_clock::now() < *due_) continue;
    due_.reset();
    lock.unlock();
    release_();
    lock.lock();
  }
}

}  // namespace quorvane::api
