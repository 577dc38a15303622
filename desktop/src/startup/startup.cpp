/*
 * Takes the host from its environment to an accepted service. The state comes first because the
 * launch needs its data folder and program path. A LaunchedBackend then owns the process until
 * accept_backend moves it into the state. The wait between has two forms, start_backend blocking
 * its thread and BackendHandshake working from the main loop, and both end the process when the
 * wait fails.
 */
#include "desktop/src/startup/startup.h"

#include <system_error>
#include <utility>

#include "desktop/src/common/host_error.h"
#include "desktop/src/common/host_identity.h"
#include "desktop/src/bridge/origin.h"
#include "desktop/src/bridge/page_scripts.h"
#include "desktop/src/common/env_text.h"
#include "desktop/src/runtime/health_probe.h"

namespace quorvane::desktop {

namespace fs = std::filesystem;

// A relative value is passed over, not resolved: XDG_DATA_HOME=data with HOME=/home/u gives
// /home/u/.local/share plus the identifier.
fs::path resolve_app_data_dir(const Environment& env) {
  auto xdg = get_text_var(env, "XDG_DATA_HOME");
  if (xdg && !xdg->empty() && fs::path(*xdg).is_absolute()) return fs::path(*xdg) / kAppIdentifier;
  auto home = get_text_var(env, "HOME");
  if (!home || home->empty() || !fs::path(*home).is_absolute())
    throw HostError("failed to resolve app data dir: no absolute XDG_DATA_HOME or HOME");
  return fs::path(*home) / ".local" / "share" / kAppIdentifier;
}

std::unique_ptr<DesktopState> resolve_backend_executable(const Environment& env, const fs::path& resource_dir) {
  fs::path data_dir = resolve_app_data_dir(env);
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  if (ec) throw HostError("failed to create app data dir " + data_dir.string() + ": " + os_error_text(ec.value()));
  if (resource_dir.empty()) throw HostError("failed to resolve resource dir: unknown program location");
  for (const fs::path& candidate : {resource_dir / "backend" / "quorvane_api", resource_dir / "quorvane_api"}) {
    std::error_code e;
    // The error code overload makes a missing or inaccessible candidate count as no match, so the
    // search moves on without an exception.
    if (fs::is_regular_file(candidate, e)) return std::make_unique<DesktopState>(data_dir, candidate);
  }
  throw HostError("bundled backend executable was not found under " + resource_dir.string());
}

LaunchedBackend launch_backend(const DesktopState& state, const Environment& env, const WaitTiming& timing) {
  fs::path path = runtime_file_path(state.app_data_dir());
  std::error_code ec;
  if (fs::exists(path, ec)) {
    bool owned = false;
    // A file that cannot be read or parsed, or that has no instance id, leaves `owned` false and
    // is removed as stale. The id is tested before it is dereferenced.
    try {
      auto stale = read_runtime_config(path);
      owned = stale.instance_id && verify_backend_health(stale, *stale.instance_id, timing.connect_limit);
    } catch (const HostError&) {}
    // Thrown outside the try block above, whose handler would otherwise swallow it and let the
    // file of a live service be deleted.
    if (owned) throw HostError("runtime file " + path.string() + " is already owned by an active backend instance");
    std::error_code rm;
    fs::remove(path, rm);
    if (rm) throw HostError("failed to clear stale runtime file " + path.string() + ": " + os_error_text(rm.value()));
  }
  return {launch_backend_process(env, state.app_data_dir(), state.backend_executable()), path};
}

void accept_backend(DesktopState& state, Platform& platform, LaunchedBackend launched,
                    const DesktopRuntimeConfig& record) {
  // Both values need the process's token, so they are built before the process is moved into the
  // state.
  std::string script = build_runtime_init_script(record, launched.process.api_token());
  InjectedRuntimeConfig runtime = build_injected_runtime(record, launched.process.api_token());
  state.store_backend(std::move(launched.process));
  state.set_runtime_script(script);
  state.set_injected_runtime(std::move(runtime));
  // Later pages get the object before their own scripts run; the page that
  // may already be showing gets it now.
  platform.add_document_start_script(own_origin_only(script));
  if (platform.has_main_window()) platform.evaluate_in_main_window(script);
}

void start_backend(DesktopState& state, const Environment& env, Platform& platform, const WaitTiming& timing) {
  LaunchedBackend launched = launch_backend(state, env, timing);
  DesktopRuntimeConfig record;
  try {
    // No pid is expected here, so the record is matched by the instance id of the process just
    // launched.
    record = wait_for_runtime_file(launched.runtime_file, std::nullopt, launched.process.instance_id(), timing);
  } catch (const HostError&) {
    // The inner handler keeps a termination error from replacing the wait's error, which `throw`
    // then passes on unchanged.
    try {
      launched.process.terminate();
    } catch (...) {}
    throw;
  }
  accept_backend(state, platform, std::move(launched), record);
}

BackendHandshake::BackendHandshake(DesktopState& state, Platform& platform, LaunchedBackend launched, WaitTiming timing,
                                   Failed failed)
    : state_(state), platform_(platform), launched_(std::move(launched)), timing_(timing), failed_(std::move(failed)) {
  last_error_ = "runtime file " + launched_->runtime_file.string() + " was not created";
}

// Turns off callbacks still queued on the main loop, then ends a service that was neither accepted
// nor already ended by the time limit.
BackendHandshake::~BackendHandshake() {
  *alive_ = false;
  if (!launched_) return;
  try {
    launched_->process.terminate();
  } catch (...) {}
}

void BackendHandshake::start() {
  deadline_ = std::chrono::steady_clock::now() + timing_.limit;
  // The queued callback holds only a weak reference, so if the handshake is destroyed first it
  // does nothing instead of using a dangling `this`.
  std::weak_ptr<bool> alive = alive_;
  platform_.post_to_main([this, alive] {
    if (auto a = alive.lock(); a && *a) attempt();
  });
}

// One step of the wait. It queues its own successor instead of sleeping, so the loop is held only
// while an attempt runs.
void BackendHandshake::attempt() {
  if (!launched_) return;
  if (auto record = try_runtime_file(launched_->runtime_file, std::nullopt, launched_->process.instance_id(),
                                     timing_.connect_limit, last_error_)) {
    // A moved-from optional still has a value, so the reset is what marks the handshake finished.
    // Doing it before accept_backend means the destructor will not touch the handed-over process.
    LaunchedBackend accepted = std::move(*launched_);
    launched_.reset();
    accept_backend(state_, platform_, std::move(accepted), *record);
    return;
  }
  if (std::chrono::steady_clock::now() >= deadline_) {
    try {
      launched_->process.terminate();
    } catch (...) {}
    launched_.reset();
    // Called after the reset, so the callback already sees finished() as true. An empty callback
    // is skipped.
    if (failed_) failed_(last_error_);
    return;
  }
  std::weak_ptr<bool> alive = alive_;
  platform_.run_on_main_after(timing_.poll_period, [this, alive] {
    if (auto a = alive.lock(); a && *a) attempt();
  });
}

std::unique_ptr<DesktopState> prepare_state(Environment& env, const fs::path& resource_dir) {
  auto state = resolve_backend_executable(env, resource_dir);
  // Has to happen before launch_backend, which hands an environment to the new process.
  env.set("QUORVANE_PROJECT_ROOT", state->app_data_dir().string());
  return state;
}

std::unique_ptr<DesktopState> setup_app(Environment& env, Platform& platform, const fs::path& resource_dir,
                                        const WaitTiming& timing) {
  auto state = prepare_state(env, resource_dir);
  start_backend(*state, env, platform, timing);
  return state;
}

void focus_main_window(Platform& platform) {
  if (!platform.has_main_window()) return;
  // Read before the window is shown, so the choice rests on its earlier state; an unknown state
  // counts as not minimised.
  bool minimized = platform.main_window_minimized().value_or(false);
  platform.show_main_window();
  if (minimized) platform.unminimize_main_window();
  platform.focus_main_window();
}

void reinject_runtime_script(const DesktopState& state, Platform& platform, const std::string& page_uri) {
  // The script is built with the service's token, so pages of other origins must not receive it.
  // Before acceptance no script is stored and nothing runs; accept_backend then serves the page
  // already showing.
  if (!is_app_origin(page_uri)) return;
  if (auto script = state.runtime_script()) platform.evaluate_in_main_window(*script);
}

}  // namespace quorvane::desktop
