#pragma once
// Launching the local API service as a child process and ending it again.
// The child runs in its own process group (the "job"): ending the job sends
// SIGTERM to the whole group, waits a short grace period for a clean stop
// (so the service can clear its runtime file), then SIGKILLs the group and
// reaps the child. The child also gets SIGKILL when the host dies
// (PR_SET_PDEATHSIG), so no service outlives a crashed host.
// Thread-safe: a BackendProcess is owned by one holder at a time.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>

#include "backend/shared/core/environment.h"

namespace quorvane::desktop {

class BackendProcess {
 public:
  BackendProcess(pid_t pid, std::string instance_id, std::string api_token);
  BackendProcess(BackendProcess&& other) noexcept;
  BackendProcess& operator=(BackendProcess&& other) noexcept;
  BackendProcess(const BackendProcess&) = delete;
  BackendProcess& operator=(const BackendProcess&) = delete;
  // Ends a job still held (SIGKILL to the group) and reaps the child.
  ~BackendProcess();

  pid_t pid() const { return pid_; }
  const std::string& instance_id() const { return instance_id_; }
  const std::string& api_token() const { return api_token_; }

  // Ends the whole group and waits for the child; a second call only waits
  // for (already reaped) nothing. Throws HostError
  // "failed to wait for backend process {pid}: {error}".
  void terminate(std::chrono::milliseconds grace = std::chrono::milliseconds(2000));

 private:
  void release() noexcept;
  pid_t pid_ = -1;
  bool job_ = false;
  bool reaped_ = false;
  std::string instance_id_;
  std::string api_token_;
};

// Binds a listening socket to port 0 of `host`, reads the given port,
// closes it. Throws HostError with the texts of the launch.
std::uint16_t reserve_backend_port(const std::string& host);

// What the launch settles before starting anything.
struct LaunchPlan {
  std::string host;
  std::uint16_t port = 0;
  std::string base_url;
  std::string instance_id;
  std::string api_token;
};

// Reads QUORVANE_API_PORT / _HOST / _BASE_URL from `env` and settles the
// address, then makes the instance id and the token (in that order).
// Throws HostError "invalid QUORVANE_API_PORT: {value}" (port 0 included)
// or "invalid QUORVANE_API_HOST: {value}" for a non-loopback host.
LaunchPlan plan_backend_launch(const Environment& env);

// Whether LC_ALL, else LC_CTYPE, else LANG (the first that is set and not
// empty) names a UTF-8 locale.
bool names_utf8_locale(const std::map<std::string, std::string>& vars);

// The child's environment: the host's own plus the service's variables,
// and LC_ALL=C.UTF-8 unless the host's locale already is UTF-8.
std::map<std::string, std::string> backend_environment(const Environment& env, const LaunchPlan& plan,
                                                       const std::filesystem::path& project_root);

// Starts `program` (no arguments) in `project_root` with the planned
// environment in a new process group. Throws HostError
// "failed to launch backend: {error}" and the job texts.
BackendProcess launch_backend_process(const Environment& env, const std::filesystem::path& project_root,
                                      const std::optional<std::filesystem::path>& program);

}  // namespace quorvane::desktop
