/*
 * Workers share one queue under mutex_ and sleep on wake_ until a task arrives or stopping_ is
 * set.
 */
#include "desktop/src/common/task_pool.h"

namespace quorvane::desktop {

TaskPool::TaskPool(unsigned workers) {
  for (unsigned i = 0; i < workers; ++i) workers_.emplace_back([this] { work(); });
}

TaskPool::~TaskPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& t : workers_) t.join();
}

void TaskPool::submit(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(task));
  }
  wake_.notify_one();
}

void TaskPool::work() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // Leaving only on an empty queue lets tasks queued before the stop still run.
      if (queue_.empty()) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    // An exception leaving a thread's function would end the process.
    try {
      task();
    } catch (...) {}
  }
}

}  // namespace quorvane::desktop
