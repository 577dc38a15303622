#pragma once
// The test build of the host (quorvane-desktop-testhost only): dialogs
// answer from a scripted queue, the file manager and links are recorded
// instead of launched, a page script can be injected, and the command
// "test_finish" writes the page's results to a file and ends the host.
// Driven by QUORVANE_TEST_* variables; the shipped program has none of it.
// Thread-safe: main thread only.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "backend/shared/core/environment.h"
#include "backend/shared/core/json.h"
#include "desktop/src/lib/command_bridge.h"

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

}  // namespace quorvane::desktop::test_mode
