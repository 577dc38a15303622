#pragma once
// A small fixed pool of worker threads for the commands that run off the
// main thread. Tasks run in submission order on whichever worker is free;
// the destructor finishes queued tasks and joins the workers.
// Thread-safe: submit() from any thread.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace quorvane::desktop {

class TaskPool {
 public:
  explicit TaskPool(unsigned workers = 2);
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  void submit(std::function<void()> task);

 private:
  void work();
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace quorvane::desktop
