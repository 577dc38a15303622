#pragma once
// The host's start-up once its parts are built, on any Platform: the page's
// hooks (page loads, bridge messages, refused navigations, the exit
// request), the main window with the host bridge, the notification
// identity, the state handed to the bridge and the removal's context, the
// service's handshake from the main loop, a second start's request to
// show, the signals; then the main loop until it ends (the caller stops
// the service). Set-up failures are written to stderr as "Failed to setup
// app: ".
// Thread-safe: main thread only.
#include <string>
#include <vector>

#include "desktop/src/bg_removal/host_context.h"
#include "desktop/src/bridge/command_bridge.h"
#include "desktop/src/startup/desktop_state.h"
#include "desktop/src/startup/single_instance.h"
#include "desktop/src/startup/startup.h"
#include "desktop/src/platform/platform.h"

namespace quorvane::desktop {

struct HostStart {
  DesktopState& state;
  LaunchedBackend launched;
  CommandBridge& bridge;
  DesktopStateContext& removal_context;
  // The running instance's listener; null when the check was unavailable.
  SingleInstance* instance = nullptr;
  // Added after the window exists (the test build's page script).
  std::vector<std::string> document_end_scripts;
  WaitTiming timing;
};

// The program's exit status: 1 when the service was not accepted, else 0.
int run_host(Platform& platform, HostStart start);

}  // namespace quorvane::desktop
