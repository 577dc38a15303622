#pragma once
// One running host per user: an exclusive lock on a file in the instance
// folder marks the running instance, which listens on a Unix socket beside
// it. A later start that finds the lock taken sends "show" over the socket
// and ends; the running instance brings its window forward. The lock is
// released by the kernel when the process ends, so a crash leaves nothing
// stale behind (the socket file is replaced by the next instance).
// Thread-safe: one owner; the listening fd is polled by the main loop.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

namespace quorvane::desktop {

class SingleInstance {
 public:
  enum class Role { Primary, Secondary };

  // Creates `dir` when missing. Throws HostError when neither role can be
  // taken (the folder or the lock file cannot be made).
  explicit SingleInstance(const std::filesystem::path& dir);
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  Role role() const { return role_; }
  // Primary: the listening socket (non-blocking), or -1 when the socket
  // could not be set up (the lock still holds).
  int listen_fd() const { return listen_fd_; }
  // Primary: accepts one pending connection; true when it asked to show.
  bool accept_request();
  // Secondary: asks the running instance to show its window; retries the
  // connection for up to `patience` (the first may still be starting).
  bool ask_primary_to_show(std::chrono::milliseconds patience = std::chrono::milliseconds(3000)) const;

 private:
  Role role_ = Role::Secondary;
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  std::filesystem::path socket_path_;
};

// $XDG_RUNTIME_DIR/com.quorvane.desktop when set and absolute, else the
// data folder.
std::filesystem::path instance_dir(const std::string& xdg_runtime_dir, const std::filesystem::path& app_data_dir);

}  // namespace quorvane::desktop
