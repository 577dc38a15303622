/*
 * Speaks HTTP over a bare IPv4 loopback socket, with poll guarding each wait for reading or
 * writing. The descriptor doubles as the connection state: -1 means closed, and the methods then
 * do no I/O. Received bytes gather in one buffer that both read_reply and closed_by_peer append to
 * and that is never trimmed, so a later read_reply starts again from the first head.
 */
#include "tests/support/raw_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace quorvane::testing {

RawConnection::RawConnection(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd_ < 0) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Closing resets fd_ to -1, which is how connected() reports a refused connection.
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) close();
}

RawConnection::~RawConnection() { close(); }

void RawConnection::close() {
  if (fd_ >= 0) ::close(fd_);
  // Marking it closed makes a second close(), such as the destructor's, do nothing.
  fd_ = -1;
}

void RawConnection::set_small_receive_buffer() {
  int size = 4096;
  if (fd_ >= 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
}

bool RawConnection::send(const std::string& data) {
  std::size_t sent = 0;
  // The kernel may take only part of the data, so the loop goes on from what was sent; each wait
  // for room lasts at most 5 seconds.
  while (fd_ >= 0 && sent < data.size()) {
    pollfd p{fd_, POLLOUT, 0};
    if (::poll(&p, 1, 5000) <= 0 || (p.revents & (POLLERR | POLLHUP))) return false;
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE would
    // end the test process.
    ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return fd_ >= 0;
}

std::optional<RawReply> RawConnection::read_reply(std::chrono::milliseconds guard, const std::string& until) {
  const auto deadline = std::chrono::steady_clock::now() + guard;
  auto complete = [&]() -> std::optional<RawReply> {
    auto end = pending_.find("\r\n\r\n");
    if (end == std::string::npos) return std::nullopt;
    RawReply reply;
    // The head keeps the line end of its last header but not the blank line, hence 2 here and 4
    // for the body.
    reply.head = pending_.substr(0, end + 2);
    reply.body = pending_.substr(end + 4);
    if (!until.empty() && reply.body.find(until) == std::string::npos) return std::nullopt;
    // In "HTTP/1.1 200 OK" the status digits start at offset 9 and end before 12, so a longer head
    // holds all three.
    if (reply.head.size() > 12) reply.status = std::atoi(reply.head.c_str() + 9);
    return reply;
  };
  while (fd_ >= 0) {
    if (auto reply = complete()) return reply;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char buf[8192];
    ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
    if (n <= 0) break;
    pending_.append(buf, static_cast<std::size_t>(n));
  }
  // The peer closed, or the socket already was: whatever arrived counts as the reply if its head
  // is complete, even when `until` never appeared.
  if (pending_.find("\r\n\r\n") == std::string::npos) return std::nullopt;
  RawReply reply;
  auto end = pending_.find("\r\n\r\n");
  reply.head = pending_.substr(0, end + 2);
  reply.body = pending_.substr(end + 4);
  if (reply.head.size() > 12) reply.status = std::atoi(reply.head.c_str() + 9);
  return reply;
}

bool RawConnection::closed_by_peer(std::chrono::milliseconds guard) {
  const auto deadline = std::chrono::steady_clock::now() + guard;
  while (fd_ >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r <= 0) return false;
    char buf[8192];
    ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
    if (n <= 0) return true;
    // Data that arrives before the close is kept, so read_reply can still return it afterwards.
    pending_.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace quorvane::testing
