#pragma once
// Set-up and the service's life cycle: the per-user data folder under the
// XDG data home, the service program beside the host, the runtime handshake
// (stale runtime file, launch, wait, runtime object stored and evaluated in
// the main window), bringing the window forward on a second start.
// Thread-safe: called on the main thread only.
#include <filesystem>
#include <memory>

#include "backend/shared/core/environment.h"
#include "desktop/src/lib/desktop_state.h"
#include "desktop/src/platform/platform.h"
#include "desktop/src/runtime/runtime_wait.h"

namespace quorvane::desktop {

// $XDG_DATA_HOME (when absolute) or $HOME/.local/share, joined with the
// application identifier. Throws HostError "failed to resolve app data dir: ...".
std::filesystem::path resolve_app_data_dir(const Environment& env);

// Creates the data folder and finds {resource_dir}/backend/quorvane_api or
// {resource_dir}/quorvane_api (the first regular file). Throws HostError.
std::unique_ptr<DesktopState> resolve_backend_executable(const Environment& env,
                                                         const std::filesystem::path& resource_dir);

// The whole handshake; on success the state holds the service, the runtime
// script and the runtime object, and the script ran in the main window.
// Throws HostError with the failing step's text; a service that started but
// was not accepted has been ended.
void start_backend(DesktopState& state, const Environment& env, Platform& platform,
                   const WaitTiming& timing = {});

// Runs `setup_app`'s steps after the notification identity: the state,
// QUORVANE_PROJECT_ROOT in the host's own environment, the handshake.
std::unique_ptr<DesktopState> setup_app(Environment& env, Platform& platform,
                                        const std::filesystem::path& resource_dir, const WaitTiming& timing = {});

// Show, restore only when it was minimised, focus.
void focus_main_window(Platform& platform);

// Evaluates the stored runtime script in a page of the application's own
// origin that has just loaded; other pages get nothing.
void reinject_runtime_script(const DesktopState& state, Platform& platform, const std::string& page_uri);

}  // namespace quorvane::desktop
