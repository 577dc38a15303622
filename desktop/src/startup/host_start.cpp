/*
 * Connects the platform's events to the state and the bridge, then blocks in the main loop. The
 * service's handshake runs inside that loop, and its failure callback sets the status returned
 * here and ends the loop.
 */
#include "desktop/src/startup/host_start.h"

#include <iostream>

#include "desktop/src/bridge/page_scripts.h"
#include "desktop/src/commands/shell_commands.h"

namespace quorvane::desktop {

int run_host(Platform& platform, HostStart start) {
  DesktopState& state = start.state;
  CommandBridge& bridge = start.bridge;
  // The hooks are in place before the window is created, so its first page load and messages
  // already have handlers.
  platform.set_hooks({
      .page_loaded = [&](const std::string& uri) { reinject_runtime_script(state, platform, uri); },
      .page_message =
          [&](const std::string& uri, const std::string& message, std::function<void(const std::string&)> answer) {
            // `answer` is captured by copy, so it stays valid if the bridge replies after this
            // hook has returned.
            bridge.handle_page_message(uri, message,
                                       [answer](bool ok, const Json& value) { answer(bridge_answer_text(ok, value)); });
          },
      .external_navigation = [&](const std::string& uri) { open_url(platform, uri); },
      .exit_requested = [&] { state.stop_backend(); },
  });

  platform.create_main_window(host_bridge_script());
  for (const auto& script : start.document_end_scripts) platform.add_document_end_script(script);
  if (auto error = platform.register_notification_identity(); !error.empty())
    std::cerr << "failed to prepare notification identity: " << error << std::endl;
  bridge.set_state(&state);
  start.removal_context.set_state(&state);

  // Declared before the handshake, whose callback writes to it by reference, so it outlives that
  // object.
  int status = 0;
  BackendHandshake handshake(state, platform, std::move(start.launched), start.timing, [&](const std::string& error) {
    std::cerr << "Failed to setup app: " << error << std::endl;
    status = 1;
    platform.quit();
  });
  handshake.start();

  SingleInstance* instance = start.instance;
  if (instance && instance->listen_fd() >= 0) {
    // Only a request read in full brings the window forward; a connection that sends something
    // else is dropped.
    platform.watch_readable(instance->listen_fd(), [instance, &platform] {
      if (instance->accept_request()) {
        std::cerr << "second start: bringing the main window forward" << std::endl;
        focus_main_window(platform);
      }
    });
  }
  platform.quit_on_signals();
  platform.run();
  return status;
}

}  // namespace quorvane::desktop
