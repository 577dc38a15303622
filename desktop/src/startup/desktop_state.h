#pragma once
// The host state: the per-user data folder (the service's project root),
// the service program, and three guarded fields (the running service, the
// runtime script, the runtime object), each behind its own lock. A holder
// takes one lock at a time and only to read, replace or take the field.
// Thread-safe: the guarded fields; the two paths never change after set-up.
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "desktop/src/backend/backend_process.h"
#include "desktop/src/runtime/injected_runtime.h"

namespace quorvane::desktop {

class DesktopState {
 public:
  DesktopState(std::filesystem::path app_data_dir, std::optional<std::filesystem::path> backend_executable)
      : app_data_dir_(std::move(app_data_dir)), backend_executable_(std::move(backend_executable)) {}

  const std::filesystem::path& app_data_dir() const { return app_data_dir_; }
  const std::optional<std::filesystem::path>& backend_executable() const { return backend_executable_; }

  void store_backend(BackendProcess process) {
    std::lock_guard lock(backend_mutex_);
    backend_process_ = std::move(process);
  }
  // Ends and releases the stored service, if any, under the backend lock;
  // its termination error is ignored. A second call finds nothing.
  void stop_backend() {
    std::lock_guard lock(backend_mutex_);
    if (!backend_process_) return;
    try {
      backend_process_->terminate();
    } catch (...) {}
    backend_process_.reset();
  }
  bool has_backend() const {
    std::lock_guard lock(backend_mutex_);
    return backend_process_.has_value();
  }

  void set_runtime_script(std::string script) {
    std::lock_guard lock(script_mutex_);
    runtime_script_ = std::move(script);
  }
  std::optional<std::string> runtime_script() const {
    std::lock_guard lock(script_mutex_);
    return runtime_script_;
  }

  void set_injected_runtime(InjectedRuntimeConfig runtime) {
    std::lock_guard lock(runtime_mutex_);
    injected_runtime_ = std::move(runtime);
  }
  std::optional<InjectedRuntimeConfig> injected_runtime() const {
    std::lock_guard lock(runtime_mutex_);
    return injected_runtime_;
  }

 private:
  const std::filesystem::path app_data_dir_;
  const std::optional<std::filesystem::path> backend_executable_;
  mutable std::mutex backend_mutex_;
  std::optional<BackendProcess> backend_process_;
  mutable std::mutex script_mutex_;
  std::optional<std::string> runtime_script_;
  mutable std::mutex runtime_mutex_;
  std::optional<InjectedRuntimeConfig> injected_runtime_;
};

}  // namespace quorvane::desktop
