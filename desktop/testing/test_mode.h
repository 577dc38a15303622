#pragma once
// The test build of the host (quorvane-desktop-testhost only): dialogs
// answer from a scripted queue, the file manager and links are recorded
// instead of launched, a page script can be injected, the command
// "test_finish" writes the page's results to a file and ends the host, and
// window commands resize the window, take its picture and move and click
// the pointer.
// Driven by QUORVANE_TEST_* variables; the shipped program has none of it.
// Thread-safe: main thread only.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "backend/shared/core/environment.h"
#include "backend/shared/core/json.h"
#include "desktop/src/bridge/command_bridge.h"

namespace quorvane::desktop::test_mode {

void configure(const Environment& env);
// QUORVANE_TEST_RESOURCE_DIR: where the service program is looked for.
std::optional<std::filesystem::path> resource_dir();
// QUORVANE_TEST_PAGE_SCRIPT: a script run at document end in own pages.
std::optional<std::string> page_script();
// QUORVANE_TEST_DIALOGS: {"pick_directory": [answer, ...], ...}; each call
// takes the next answer of its kind (null, a path or a list of paths);
// an exhausted queue cancels.
Json next_dialog_answer(const std::string& kind);
// QUORVANE_TEST_SHELL_LOG: one line per file-manager or link request.
void record_shell_request(const std::string& line);
// QUORVANE_TEST_SEGMENTATION_CONNECT_TO (entries "HOST:443:IP:PORT",
// comma-separated) and QUORVANE_TEST_SEGMENTATION_CA (a CA file): the
// background removal reaches a test server under the application's host.
void adjust_removal_http(HttpClientOptions& options);
// "test_finish" {results: text}: writes QUORVANE_TEST_RESULTS, then `quit`
// unless QUORVANE_TEST_HOLD is set
// (which must only schedule the exit).
CommandDef finish_command(std::function<void()> quit);

// What the window commands need of the platform (GtkPlatform's test hooks).
struct WindowHooks {
  std::function<void(int width, int height)> resize;
  // Writes a PNG of the window's page; an error text, or empty. Runs on the
  // task pool (the picture is drawn on the main loop meanwhile).
  std::function<std::string(const std::string& path)> snapshot;
  // Moves the real pointer to a point of the page, pressing the button with
  // `click`; an error text, or empty. Runs on the task pool.
  std::function<std::string(int x, int y, bool click)> pointer;
};
// "test_window_size" {size: "1440x720"}: resizes the main window, at the
// screen's top-left corner (the page
// waits for its own innerWidth); "test_snapshot" {path}: writes a PNG of the
// page as the web view draws it now, its scrollbars included;
// "test_pointer" {action: "move 120 340" or "click 120 340"}: the pointer
// goes to that point of the page (CSS pixels), and clicks there.
std::vector<CommandDef> window_commands(WindowHooks hooks);

}  // namespace quorvane::desktop::test_mode
