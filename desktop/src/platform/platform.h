#pragma once
// What the host needs of the desktop: the main window and its page, native
// dialogs, the file manager and the default link handler, notifications and
// the main loop. One backend implements it (GTK 3 + WebKitGTK); the host's
// logic, start-up included, sees only this interface, so it is unit-tested
// with a fake.
// Thread-safe: every member is called on the main thread, except
// post_to_main and queue_notification, which may be called from any thread.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::desktop {

struct PlatformHooks {
  // A page of the main view has started or finished loading.
  std::function<void(const std::string& uri)> page_loaded;
  // A bridge message from the page at `uri`; `answer` settles it with the
  // text the page's bridge parses.
  std::function<void(const std::string& uri, const std::string& message,
                     std::function<void(const std::string& answer)> answer)>
      page_message;
  // A navigation away from the application's origin that the view refused.
  std::function<void(const std::string& uri)> external_navigation;
  // The main window is closing (the exit request).
  std::function<void()> exit_requested;
};

enum class WindowOp { Minimize, Maximize, Unmaximize, ToggleMaximize, IsMaximized, Close, StartDragging };

class Platform {
 public:
  virtual ~Platform() = default;

  // Start-up and the main loop.
  virtual void set_hooks(PlatformHooks hooks) = 0;
  // Registers the scheme and the bridge, creates the window and loads the
  // start page (served once the main loop runs).
  virtual void create_main_window(const std::string& bridge_script) = 0;
  // Binds notifications to the application's name; an error text or empty
  // (a backend that binds with the first notification logs its error then).
  virtual std::string register_notification_identity() = 0;
  // Adds a script run at document end in every later page.
  virtual void add_document_end_script(const std::string& script) = 0;
  // Calls `on_readable` on the main loop whenever `fd` has input.
  virtual void watch_readable(int fd, std::function<void()> on_readable) = 0;
  // SIGTERM, SIGINT and SIGHUP quit.
  virtual void quit_on_signals() = 0;
  // Runs the main loop until quit.
  virtual void run() = 0;
  // Closes the main window (its exit request runs), then leaves the loop.
  virtual void quit() = 0;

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
  // The test build's window commands (desktop/testing/test_mode.h).
  virtual void resize_main_window(int width, int height) = 0;
  // A picture of the page as it is now, taken on the main loop: call it
  // from a worker thread, which it blocks until the PNG is written (an
  // error text, or empty).
  virtual std::string snapshot_main_window(const std::string& png_path) = 0;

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
