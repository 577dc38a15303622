#pragma once
// One mutual-exclusion lock per session id, created on first request and
// kept for the life of the process. Execution takes a session's guard without
// waiting (try_lock) and refuses a second concurrent execution.
// Thread-safe: all members; the map is guarded by its own lock, which is held
// only while a guard is looked up or created.
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace quorvane::app {

class ExecutionGuards {
 public:
  // The guard of the session; the same object for the same id every time.
  std::mutex& guard(const std::string& session_id) {
    std::lock_guard lock(mutex_);
    auto& slot = guards_[session_id];
    if (!slot) slot = std::make_unique<std::mutex>();
    return *slot;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::unique_ptr<std::mutex>> guards_;
};

}  // namespace quorvane::app
