#pragma once
// What the host needs of the desktop: the main window and its page, native
// dialogs, the file manager and the default link handler, notifications and
// the main loop. One backend implements it (GTK 3 + WebKitGTK); the host's
// logic sees only this interface, so it is unit-tested with a fake.
// Thread-safe: every member is called on the main thread, except
// post_to_main and queue_notification, which may be called from any thread.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::desktop {

enum class WindowOp { Minimize, Maximize, Unmaximize, ToggleMaximize, IsMaximized, Close, StartDragging };

class Platform {
 public:
  virtual ~Platform() = default;

  // Main window ("main"). Queries give nullopt when they cannot be answered.
  virtual bool has_main_window() const = 0;
  virtual std::optional<bool> main_window_minimized() const = 0;
  virtual std::optional<bool> main_window_focused() const = 0;
  virtual void show_main_window() = 0;
  virtual void unminimize_main_window() = 0;
  virtual void focus_main_window() = 0;
  // Window requests of the page; IsMaximized answers the state, others true.
  virtual bool window_operation(WindowOp op) = 0;
  // Evaluates a script in the main window's page; the outcome is ignored.
  virtual void evaluate_in_main_window(const std::string& script) = 0;
  // Adds a script run at document start in every later page of the
  // application's own origin.
  virtual void add_document_start_script(const std::string& script) = 0;

  // Native dialogs; nullopt when the user cancels.
  virtual std::optional<std::string> pick_directory() = 0;
  virtual std::optional<std::vector<std::string>> pick_directories() = 0;
  virtual std::optional<std::vector<std::string>> pick_files() = 0;
  // A save dialog proposing `file_name` with one filter "PNG Image" (*.png).
  virtual std::optional<std::string> choose_save_path(const std::string& file_name) = 0;

  // Shows the item in the file manager (its folder, the item selected);
  // false when nothing on this machine opens folders, otherwise failures
  // are ignored. The path is passed as a file URI, never a shell.
  virtual bool show_in_file_manager(const std::string& path) = 0;
  // Hands an http(s) URL to the default handler; failures are ignored.
  virtual void open_uri(const std::string& uri) = 0;

  // Queues a desktop notification; it is shown on a worker thread (or
  // written as a log line when no notification service answers).
  virtual void queue_notification(const std::string& title, const std::optional<std::string>& body) = 0;

  // Runs `task` on the main loop.
  virtual void post_to_main(std::function<void()> task) = 0;
  // Runs `task` on the main loop once `delay` has passed (main thread only).
  virtual void run_on_main_after(std::chrono::milliseconds delay, std::function<void()> task) = 0;
};

}  // namespace quorvane::desktop
