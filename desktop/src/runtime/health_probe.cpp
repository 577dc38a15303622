#include "desktop/src/runtime/health_probe.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "desktop/src/lib/host_error.h"
#include "desktop/src/lib/loopback.h"

namespace quorvane::desktop {

namespace {

constexpr size_t kMaxReply = 64 * 1024;

using Clock = std::chrono::steady_clock;

int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

bool connect_with_limit(int fd, const addrinfo* ai, std::chrono::milliseconds limit) {
  if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) return true;
  if (errno != EINPROGRESS) return false;
  pollfd p{fd, POLLOUT, 0};
  int r;
  do {
    r = ::poll(&p, 1, static_cast<int>(limit.count()));
  } while (r < 0 && errno == EINTR);
  if (r <= 0) return false;
  int err = 0;
  socklen_t len = sizeof err;
  return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
}

bool send_all(int fd, const std::string& data, Clock::time_point deadline) {
  size_t sent = 0;
  while (sent < data.size()) {
    ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, remaining_ms(deadline)) <= 0) return false;
      continue;
    }
    return false;
  }
  return true;
}

// Reads until the peer closes; false on time-out, error or an oversized reply.
bool read_all(int fd, std::string& out, Clock::time_point deadline) {
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, remaining_ms(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > kMaxReply) return false;
  }
}

}  // namespace

bool health_reply_accepted(const std::string& reply, const std::string& expected_instance_id) {
  auto split = reply.find("\r\n\r\n");
  if (split == std::string::npos) return false;
  try {
    auto payload = parse_health_payload(reply.substr(split + 4));
    return payload.status == "ok" && payload.instance_id && *payload.instance_id == expected_instance_id;
  } catch (const HostError&) {
    return false;
  }
}

bool verify_backend_health(const DesktopRuntimeConfig& record, const std::string& expected_instance_id,
                           std::chrono::milliseconds connect_limit, std::chrono::milliseconds read_limit) {
  if (record.port == 0 || !is_loopback_host(record.host)) return false;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  std::string port = std::to_string(record.port);
  if (::getaddrinfo(record.host.c_str(), port.c_str(), &hints, &found) != 0) return false;
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, ::freeaddrinfo);

  for (const addrinfo* ai = found; ai; ai = ai->ai_next) {
    Socket sock(::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol));
    if (sock.fd() < 0) continue;
    if (!connect_with_limit(sock.fd(), ai, connect_limit)) continue;
    // The first connection made is the one used.
    auto deadline = Clock::now() + read_limit;
    std::string request = "GET /api/health HTTP/1.1\r\nHost: " + host_for_url(record.host) + ":" + port +
                          "\r\nConnection: close\r\n\r\n";
    std::string reply;
    if (!send_all(sock.fd(), request, deadline) || !read_all(sock.fd(), reply, deadline)) return false;
    return health_reply_accepted(reply, expected_instance_id);
  }
  return false;
}

}  // namespace quorvane::desktop
