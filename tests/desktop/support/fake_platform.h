#pragma once
// A scripted Platform for the host's unit tests: window state is set by the
// test, dialogs answer from queues, everything the host asks is recorded.
// Its main loop runs what was posted until quit, or until nothing is left
// after `when_idle` (run once) had its turn.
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

  PlatformHooks hooks;
  std::vector<std::string> end_scripts;
  std::string bridge_script;   // the main window's, once created
  std::string identity_error;  // what register_notification_identity answers
  std::vector<std::pair<int, std::function<void()>>> watched;
  bool quit_called = false;
  std::function<void()> when_idle;

  void set_hooks(PlatformHooks h) override { hooks = std::move(h); }
  void create_main_window(const std::string& script) override {
    calls.push_back("create_main_window");
    bridge_script = script;
  }
  std::string register_notification_identity() override {
    calls.push_back("notification_identity");
    return identity_error;
  }
  void add_document_end_script(const std::string& script) override { end_scripts.push_back(script); }
  void watch_readable(int fd, std::function<void()> on_readable) override {
    watched.emplace_back(fd, std::move(on_readable));
  }
  void quit_on_signals() override { calls.push_back("quit_on_signals"); }
  void run() override {
    calls.push_back("run");
    while (!quit_called) {
      if (posted_count() > 0) {
        drain();
      } else if (when_idle) {
        auto idle = std::move(when_idle);
        when_idle = nullptr;
        idle();
      } else {
        break;
      }
    }
  }
  // As the window's closing does: the exit request, then the loop ends.
  void quit() override {
    calls.push_back("quit");
    if (quit_called) return;
    quit_called = true;
    if (hooks.exit_requested) hooks.exit_requested();
  }
  void resize_main_window(int width, int height) override {
    calls.push_back("resize " + std::to_string(width) + "x" + std::to_string(height));
  }
  std::string snapshot_main_window(const std::string& png_path) override {
    calls.push_back("snapshot " + png_path);
    return {};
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
