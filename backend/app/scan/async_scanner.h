#pragma once
// The registry of background scan threads: at most one per session, each
// named "scan-<session id>" and given a cancel token of its own (made under
// the service's stop token, when one is given, so the stop cancels it). The thread
// runs the scan, hands its lines to the completion handler (an error of
// either goes to the error handler) and then marks itself finished; it never
// destroys its own thread object. Finished threads, of any session, are
// joined by the next start or by `stop`; `stop` cancels every scan still
// running and joins them all, so no scan thread outlives the service.
//
// Thread-safe: yes; one mutex guards the registry and is never held while a
// scan or a handler runs.
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "backend/ai/openai_client.h"

namespace quorvane::app {

class AsyncScanner {
 public:
  using RunFunction = std::function<std::optional<std::string>(const std::shared_ptr<const ai::CancelToken>&)>;
  using CompletionHandler = std::function<void(const std::string& session_id, const std::optional<std::string>& lines)>;
  using ErrorHandler = std::function<void(const std::string& session_id, const std::exception& error)>;

  explicit AsyncScanner(std::shared_ptr<const ai::CancelToken> stop = {}) : stop_(std::move(stop)) {}
  ~AsyncScanner();
  AsyncScanner(const AsyncScanner&) = delete;
  AsyncScanner& operator=(const AsyncScanner&) = delete;

  // False (nothing started) when the session's thread is still running, or
  // once the registry has stopped.
  bool start(const std::string& session_id, RunFunction run, CompletionHandler done, ErrorHandler failed);
  bool is_running(const std::string& session_id) const;
  // Sets the running scan's cancel token; false when none runs.
  bool cancel(const std::string& session_id);
  // Whether the running scan's token is set (its handlers ask, on its thread).
  bool cancel_requested(const std::string& session_id) const;
  // Cancels every running scan and joins every thread; later starts fail.
  void stop();
  // Waits until the session's thread has finished.
  void wait_idle(const std::string& session_id);

 private:
  struct Slot {
    std::thread thread;
    std::shared_ptr<ai::CancelToken> cancel;
    bool finished = false;
  };
  void body(const std::string& session_id, const std::shared_ptr<Slot>& slot, const RunFunction& run,
            const CompletionHandler& done, const ErrorHandler& failed);

  const std::shared_ptr<const ai::CancelToken> stop_;
  mutable std::mutex mutex_;
  std::condition_variable finished_;
  std::map<std::string, std::shared_ptr<Slot>> slots_;
  bool stopped_ = false;
};

}  // namespace quorvane::app
