/*
 * Shares out a batch by a counter under mutex_: the caller and the helpers each take the next
 * index and run the job unlocked. A new batch number wakes the helpers, and busy_ reaching zero
 * tells run that they are done.
 */
#include "backend/analysis/readers/preview_pool.h"

#include <algorithm>

namespace quorvane::analysis {

PreviewPool::~PreviewPool() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  started_.notify_all();
  for (auto& t : helpers_) t.join();
}

void PreviewPool::run(std::size_t jobs, const std::function<void(std::size_t)>& job) {
  if (jobs == 0) return;
  std::lock_guard turn(turn_);
  {
    std::lock_guard lock(mutex_);
    const std::size_t wanted = std::min(MAX_THREADS, jobs) - 1;
    while (helpers_.size() < wanted) helpers_.emplace_back([this] { help(); });
    job_ = &job;
    jobs_ = jobs;
    next_ = 0;
    ++batch_;
    busy_ = helpers_.size();
  }
  started_.notify_all();
  take_jobs();
  std::unique_lock lock(mutex_);
  // Finding no index left does not mean the jobs are finished. Each helper must report back, even
  // one that got no index, before job_ and the counters may change.
  finished_.wait(lock, [this] { return busy_ == 0; });
  job_ = nullptr;
}

void PreviewPool::take_jobs() {
  while (true) {
    std::size_t index;
    {
      std::lock_guard lock(mutex_);
      if (next_ >= jobs_) return;
      index = next_++;
    }
    (*job_)(index);
  }
}

void PreviewPool::help() {
  std::size_t seen = 0;
  std::unique_lock lock(mutex_);
  while (true) {
    started_.wait(lock, [&] { return closing_ || batch_ != seen; });
    if (closing_) return;
    seen = batch_;
    lock.unlock();
    take_jobs();
    lock.lock();
    if (--busy_ == 0) finished_.notify_one();
  }
}

}  // namespace quorvane::analysis
