#pragma once
// A scripted Platform for the host's unit tests: window state is set by the
// test, dialogs answer from queues, everything the host asks is recorded.
// Thread-safe: post_to_main/queue_notification may be called from any thread.
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "desktop/src/platform/platform.h"

namespace quorvane::desktop::testing {

class FakePlatform : public Platform {
 public:
  bool window = true;
  std::optional<bool> minimized = false;
  std::optional<bool> focused = true;
  bool maximized = false;
  std::vector<std::string> calls;  // "show", "unminimize", "focus", "eval", "open_uri ..." ...
  std::vector<std::string> evaluated;
  std::vector<std::string> start_scripts;
  std::deque<std::optional<std::string>> directory_answers;
  std::deque<std::optional<std::vector<std::string>>> list_answers;
  std::deque<std::optional<std::string>> save_answers;
  std::vector<std::string> save_proposals;

  struct Note {
    std::string title;
    std::optional<std::string> body;
  };
  std::vector<Note> notifications() {
    std::lock_guard lock(mutex_);
    return notes_;
  }
  // Runs what was posted to the main loop.
  void drain() {
    std::deque<std::function<void()>> tasks;
    {
      std::lock_guard lock(mutex_);
      tasks.swap(posted_);
    }
    for (auto& t : tasks) t();
  }
  size_t posted_count() {
    std::lock_guard lock(mutex_);
    return posted_.size();
  }

  bool has_main_window() const override { return window; }
  std::optional<bool> main_window_minimized() const override { return minimized; }
  std::optional<bool> main_window_focused() const override { return focused; }
  void show_main_window() override { calls.push_back("show"); }
  void unminimize_main_window() override { calls.push_back("unminimize"); }
  void focus_main_window() override { calls.push_back("focus"); }
  bool window_operation(WindowOp op) override {
    calls.push_back("window " + std::to_string(static_cast<int>(op)));
    if (op == WindowOp::ToggleMaximize) maximized = !maximized;
    return op == WindowOp::IsMaximized ? maximized : true;
  }
  void evaluate_in_main_window(const std::string& script) override { evaluated.push_back(script); }
  void add_document_start_script(const std::string& script) override { start_scripts.push_back(script); }
  std::optional<std::string> pick_directory() override { return pop(directory_answers); }
  std::optional<std::vector<std::string>> pick_directories() override { return pop(list_answers); }
  std::optional<std::vector<std::string>> pick_files() override { return pop(list_answers); }
  std::optional<std::string> choose_save_path(const std::string& name) override {
    save_proposals.push_back(name);
    return pop(save_answers);
  }
  bool folder_opener = true;  // whether show_in_file_manager finds something to open folders
  bool show_in_file_manager(const std::string& path) override {
    calls.push_back("show_in_file_manager " + path);
    return folder_opener;
  }
  void open_uri(const std::string& uri) override { calls.push_back("open_uri " + uri); }
  void queue_notification(const std::string& title, const std::optional<std::string>& body) override {
    std::lock_guard lock(mutex_);
    notes_.push_back({title, body});
  }
  void post_to_main(std::function<void()> task) override {
    std::lock_guard lock(mutex_);
    posted_.push_back(std::move(task));
  }
  // Delayed tasks join the same queue (drain runs them); the delays are kept.
  std::vector<std::chrono::milliseconds> delays;
  void run_on_main_after(std::chrono::milliseconds delay, std::function<void()> task) override {
    std::lock_guard lock(mutex_);
    delays.push_back(delay);
    posted_.push_back(std::move(task));
  }

 private:
  template <class T>
  static T pop(std::deque<T>& q) {
    if (q.empty()) return T{};
    T v = q.front();
    q.pop_front();
    return v;
  }
  std::mutex mutex_;
  std::vector<Note> notes_;
  std::deque<std::function<void()>> posted_;
};

}  // namespace quorvane::desktop::testing
