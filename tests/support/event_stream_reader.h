#pragma once
// Reads a service's event stream (GET with the test token) on its own
// thread and keeps everything that arrived, for tests that wait for events.
// Thread-safe: yes; the reader thread appends under the mutex.
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/wait.h"

namespace quorvane::testing {

class StreamReader {
 public:
  StreamReader(int port, const std::string& path, bool once) : client_("127.0.0.1", port) {
    client_.set_read_timeout(kHangGuard);
    thread_ = std::thread([this, path, once] {
      httplib::Headers headers{{"x-quorvane-token", "tok"}};
      if (once) headers.emplace("x-quorvane-once", "1");
      client_.Get(path, headers, [this](const char* data, std::size_t size) {
        std::lock_guard lock(mutex_);
        text_.append(data, size);
        changed_.notify_all();
        return !stop_;
      });
      std::lock_guard lock(mutex_);
      ended_ = true;
      changed_.notify_all();
    });
  }
  ~StreamReader() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    client_.stop();  // a stream waiting for its next keep-alive ends now
    thread_.join();
  }
  // Waits until the text read so far contains `needle`.
  bool wait_for(const std::string& needle, std::chrono::milliseconds guard = kHangGuard) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, guard, [&] { return text_.find(needle) != std::string::npos; });
  }
  // Waits until an event of `type` has arrived whole: its data line and the
  // blank line that ends it, not only its "event:" line.
  bool wait_for_event(const std::string& type, std::chrono::milliseconds guard = kHangGuard) {
    const std::string mark = "event: " + type + "\n";
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, guard, [&] {
      const std::size_t at = text_.find(mark);
      return at != std::string::npos && text_.find("\n\n", at) != std::string::npos;
    });
  }
  bool wait_end(std::chrono::milliseconds guard = kHangGuard) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, guard, [&] { return ended_; });
  }
  std::string text() {
    std::lock_guard lock(mutex_);
    return text_;
  }
  // The event types received so far, in order.
  std::vector<std::string> event_types() {
    std::vector<std::string> out;
    const std::string all = text();
    const std::string mark = "event: ";
    for (std::size_t at = all.find(mark); at != std::string::npos; at = all.find(mark, at + 1)) {
      if (at != 0 && all[at - 1] != '\n') continue;
      const std::size_t end = all.find('\n', at);
      if (end == std::string::npos) break;
      out.push_back(all.substr(at + mark.size(), end - at - mark.size()));
    }
    return out;
  }

 private:
  httplib::Client client_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string text_;
  bool stop_ = false;
  bool ended_ = false;
  std::thread thread_;
};

}  // namespace quorvane::testing
