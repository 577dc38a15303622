/*
 * Settles which process is the running host with a non-blocking file lock, then passes one short
 * message between processes over a Unix socket. The lock is taken first and only its holder
 * creates or removes the socket file, so a later start cannot displace a live listener.
 */
#include "desktop/src/startup/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "desktop/src/common/host_error.h"
#include "desktop/src/common/host_identity.h"

namespace quorvane::desktop {

namespace fs = std::filesystem;

namespace {

constexpr char kShowRequest[] = "show\n";

// Returns false when the path and its closing NUL do not fit in `sun_path`. On Linux that field
// has 108 bytes, so 107 characters is the longest path accepted.
bool socket_address(const fs::path& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const std::string& s = path.native();
  if (s.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return true;
}

}  // namespace

fs::path instance_dir(const std::string& xdg_runtime_dir, const fs::path& app_data_dir) {
  if (!xdg_runtime_dir.empty() && fs::path(xdg_runtime_dir).is_absolute())
    return fs::path(xdg_runtime_dir) / kAppIdentifier;
  return app_data_dir;
}

SingleInstance::SingleInstance(const fs::path& dir) : socket_path_(dir / "instance.sock") {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw HostError("failed to create instance folder " + dir.string() + ": " + os_error_text(ec.value()));
  fs::path lock_path = dir / "instance.lock";
  // The lock belongs to the open file description, so a child that inherited this descriptor could
  // keep it held after the host ends. O_CLOEXEC prevents that across exec.
  lock_fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_fd_ < 0) throw HostError("failed to open instance lock " + lock_path.string() + ": " + os_error_text(errno));
  if (::flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    role_ = Role::Secondary;
    return;
  }
  role_ = Role::Primary;
  sockaddr_un addr;
  // From here a failure leaves the role Primary and `listen_fd_` at -1. The old socket file has to
  // go before bind, which fails on an existing path.
  if (!socket_address(socket_path_, addr)) return;
  ::unlink(socket_path_.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) {
    ::close(fd);
    return;
  }
  ::chmod(socket_path_.c_str(), 0600);
  listen_fd_ = fd;
}

// The socket file is removed while the lock is still held; in the other order, this could delete
// the socket of an instance that had just taken over.
SingleInstance::~SingleInstance() {
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    ::unlink(socket_path_.c_str());
  }
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

bool SingleInstance::accept_request() {
  if (listen_fd_ < 0) return false;
  int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return false;
  std::string got;
  char buf[64];
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  // A stream may deliver the text in pieces, such as "sh" then "ow\n", so reading goes on until 5
  // bytes (the array's 6 less its NUL), end of stream or 500 ms.
  while (got.size() < sizeof kShowRequest - 1 && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return got.starts_with(kShowRequest);
}

bool SingleInstance::ask_primary_to_show(std::chrono::milliseconds patience) const {
  sockaddr_un addr;
  if (!socket_address(socket_path_, addr)) return false;
  auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // Each try uses a new socket, since one whose connect failed is not reliably reusable. A
    // failed connect is retried, a failed send is not; MSG_NOSIGNAL turns a closed peer into an
    // error instead of a SIGPIPE.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      bool ok = ::send(fd, kShowRequest, sizeof kShowRequest - 1, MSG_NOSIGNAL) ==
                static_cast<ssize_t>(sizeof kShowRequest - 1);
      ::close(fd);
      return ok;
    }
    ::close(fd);
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace quorvane::desktop
