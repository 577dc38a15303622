#include "backend/app/scan/async_scanner.h"

#include <pthread.h>

#include <vector>

namespace quorvane::app {

AsyncScanner::~AsyncScanner() { stop(); }

bool AsyncScanner::start(const std::string& session_id, RunFunction run, CompletionHandler done, ErrorHandler failed) {
  std::vector<std::thread> finished_threads;
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return false;
    auto it = slots_.find(session_id);
    if (it != slots_.end() && !it->second->finished) return false;
    // Every finished scan goes, not only this session's: each kept its
    // thread (stack and all) until the service stopped.
    for (auto at = slots_.begin(); at != slots_.end();) {
      if (!at->second->finished) {
        ++at;
        continue;
      }
      finished_threads.push_back(std::move(at->second->thread));
      at = slots_.erase(at);
    }
    auto slot = std::make_shared<Slot>();
    slot->cancel = std::make_shared<ai::CancelToken>(stop_);
    slots_[session_id] = slot;
    slot->thread = std::thread([this, session_id, slot, run = std::move(run), done = std::move(done),
                                failed = std::move(failed)] { body(session_id, slot, run, done, failed); });
  }
  // The earlier threads have already finished their bodies: the joins are short.
  for (auto& t : finished_threads)
    if (t.joinable()) t.join();
  return true;
}

void AsyncScanner::body(const std::string& session_id, const std::shared_ptr<Slot>& slot, const RunFunction& run,
                        const CompletionHandler& done, const ErrorHandler& failed) {
  // Thread names hold 15 bytes: "scan-" and the start of the id.
  const std::string name = ("scan-" + session_id).substr(0, 15);
  pthread_setname_np(pthread_self(), name.c_str());
  try {
    std::optional<std::string> lines = run(slot->cancel);
    done(session_id, lines);
  } catch (const std::exception& e) {
    try {
      failed(session_id, e);
    } catch (...) {
      // The error handler reports what it can; the thread still ends cleanly.
    }
  } catch (...) {
    try {
      failed(session_id, std::runtime_error("scan_failed"));
    } catch (...) {}
  }
  {
    std::lock_guard lock(mutex_);
    slot->finished = true;
  }
  finished_.notify_all();
}

bool AsyncScanner::is_running(const std::string& session_id) const {
  std::lock_guard lock(mutex_);
  auto it = slots_.find(session_id);
  return it != slots_.end() && !it->second->finished;
}

bool AsyncScanner::cancel(const std::string& session_id) {
  std::lock_guard lock(mutex_);
  auto it = slots_.find(session_id);
  if (it == slots_.end() || it->second->finished) return false;
  it->second->cancel->cancel();
  return true;
}

bool AsyncScanner::cancel_requested(const std::string& session_id) const {
  std::lock_guard lock(mutex_);
  // `stop` has cancelled every scan and emptied the registry.
  if (stopped_) return true;
  auto it = slots_.find(session_id);
  return it != slots_.end() && !it->second->finished && it->second->cancel->cancelled();
}

void AsyncScanner::wait_idle(const std::string& session_id) {
  std::unique_lock lock(mutex_);
  finished_.wait(lock, [&] {
    auto it = slots_.find(session_id);
    return it == slots_.end() || it->second->finished;
  });
}

void AsyncScanner::stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    for (auto& [id, slot] : slots_) {
      slot->cancel->cancel();
      threads.push_back(std::move(slot->thread));
    }
    slots_.clear();
  }
  for (auto& t : threads)
    if (t.joinable()) t.join();
}

}  // namespace quorvane::app
