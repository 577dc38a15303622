#pragma once
// Set-up and the service's life cycle: the per-user data folder under the
// XDG data home, the service program beside the host, the runtime handshake
// (stale runtime file, launch, wait, runtime object stored and evaluated in
// the main window), bringing the window forward on a second start.
// Thread-safe: called on the main thread only.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "backend/shared/core/environment.h"
#include "desktop/src/startup/desktop_state.h"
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

// The service started but not yet accepted, and the file that announces it.
struct LaunchedBackend {
  BackendProcess process;
  std::filesystem::path runtime_file;
};

// The handshake's first steps: a stale runtime file is removed (one whose
// service answers with its instance id refuses the start), then the
// service is launched. Throws HostError with the failing step's text.
LaunchedBackend launch_backend(const DesktopState& state, const Environment& env, const WaitTiming& timing = {});

// The last step: the accepted service, its runtime script and runtime
// object go into the state; the script is added for later pages and run in
// the main window's page. Main thread.
void accept_backend(DesktopState& state, Platform& platform, LaunchedBackend launched,
                    const DesktopRuntimeConfig& record);

// The whole handshake on the calling thread; on success the state holds the
// service, the runtime script and the runtime object, and the script ran in
// the main window. Throws HostError with the failing step's text; a service
// that started but was not accepted has been ended.
void start_backend(DesktopState& state, const Environment& env, Platform& platform, const WaitTiming& timing = {});

// The wait for a launched service driven by the main loop, so the window
// and its page load meanwhile: the first attempt runs on the loop at once,
// later ones `timing.poll_period` apart, until one is accepted
// (accept_backend) or `timing.limit` has passed; then the service is ended
// and `failed` gets the last attempt's text. A service not yet accepted is
// ended with this object.
// Thread-safe: main thread only.
class BackendHandshake {
 public:
  using Failed = std::function<void(const std::string& error)>;
  BackendHandshake(DesktopState& state, Platform& platform, LaunchedBackend launched, WaitTiming timing, Failed failed);
  ~BackendHandshake();
  BackendHandshake(const BackendHandshake&) = delete;
  BackendHandshake& operator=(const BackendHandshake&) = delete;

  void start();
  bool finished() const { return !launched_; }

 private:
  void attempt();

  DesktopState& state_;
  Platform& platform_;
  std::optional<LaunchedBackend> launched_;
  WaitTiming timing_;
  Failed failed_;
  std::chrono::steady_clock::time_point deadline_{};
  std::string last_error_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Resolves the state and exports QUORVANE_PROJECT_ROOT in the host's own
// environment (setup_app's first steps, before the launch).
std::unique_ptr<DesktopState> prepare_state(Environment& env, const std::filesystem::path& resource_dir);

// Runs `setup_app`'s steps after the notification identity: the state,
// QUORVANE_PROJECT_ROOT in the host's own environment, the handshake.
std::unique_ptr<DesktopState> setup_app(Environment& env, Platform& platform, const std::filesystem::path& resource_dir,
                                        const WaitTiming& timing = {});

// Show, restore only when it was minimised, focus.
void focus_main_window(Platform& platform);

// Evaluates the stored runtime script in a page of the application's own
// origin that has just loaded; other pages get nothing.
void reinject_runtime_script(const DesktopState& state, Platform& platform, const std::string& page_uri);

}  // namespace quorvane::desktop
