#pragma once
// The GTK 3 + WebKitGTK backend of Platform: the frameless main window with
// its web view, the quorvane:// scheme serving the embedded assets (secure,
// CORS-enabled), the document-start scripts, the script message handler of
// the command bridge (answers go back through the handler's reply), refusal
// of navigation away from the application's origin, file drops, GTK file
// choosers, GIO for the file manager and links, libnotify in the
// notifications module beside the program, opened and bound to the
// application's name with the first notification (a log line instead when
// it cannot be or no notification service answers).
// Thread-safe: main thread only, except post_to_main / queue_notification.
#include <functional>
#include <memory>
#include <string>

#include "desktop/src/assets/asset_catalog.h"
#include "desktop/src/common/task_pool.h"
#include "desktop/src/platform/platform.h"

namespace quorvane::desktop {

class GtkPlatform final : public Platform {
 public:
  GtkPlatform(const AssetCatalog& assets, TaskPool& pool);
  ~GtkPlatform() override;

  void set_hooks(PlatformHooks hooks) override;
  void create_main_window(const std::string& bridge_script) override;
  std::string register_notification_identity() override;
  void add_document_end_script(const std::string& script) override;
  void watch_readable(int fd, std::function<void()> on_readable) override;
  void quit_on_signals() override;
  void run() override;
  void quit() override;

  bool has_main_window() const override;
  std::optional<bool> main_window_minimized() const override;
  std::optional<bool> main_window_focused() const override;
  void show_main_window() override;
  void unminimize_main_window() override;
  void focus_main_window() override;
  bool window_operation(WindowOp op) override;
  void evaluate_in_main_window(const std::string& script) override;
  void add_document_start_script(const std::string& script) override;
  void resize_main_window(int width, int height) override;
  std::string snapshot_main_window(const std::string& png_path) override;
  std::optional<std::string> pick_directory() override;
  std::optional<std::vector<std::string>> pick_directories() override;
  std::optional<std::vector<std::string>> pick_files() override;
  std::optional<std::string> choose_save_path(const std::string& file_name) override;
  bool show_in_file_manager(const std::string& path) override;
  void open_uri(const std::string& uri) override;
  void queue_notification(const std::string& title, const std::optional<std::string>& body) override;
  void post_to_main(std::function<void()> task) override;
  void run_on_main_after(std::chrono::milliseconds delay, std::function<void()> task) override;

#ifdef QUORVANE_DESKTOP_TEST_MODE
  // The test build only: moves the pointer to (x, y) of the page (CSS
  // pixels) and, with `click`, presses and releases the first button there;
  // call it from a worker thread, which it blocks until done (an error text,
  // or empty).
  std::string pointer_on_main_window(int x, int y, bool click);
#endif

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvane::desktop
