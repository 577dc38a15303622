#pragma once
// A plain TCP connection to a local HTTP server for tests that need control
// over what is sent and when: partial heads, slow bytes, unread replies.
// Thread-safe: no; one connection per thread.
#include <chrono>
#include <optional>
#include <string>

#include "tests/support/wait.h"

namespace quorvane::testing {

struct RawReply {
  int status = 0;
  std::string head;  // status line and headers
  std::string body;  // whatever arrived after the head (chunked framing kept)
};

class RawConnection {
 public:
  // Connects to 127.0.0.1:port; connected() tells whether it worked.
  explicit RawConnection(int port);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return fd_ >= 0; }
  // Sends all of `data`; false when the peer has closed or refused it.
  bool send(const std::string& data);
  // Reads until the head is complete and, when `until` is given, until the
  // text appears after it; or until the peer closes or `guard` is up.
  std::optional<RawReply> read_reply(std::chrono::milliseconds guard = kHangGuard, const std::string& until = "");
  // True when the peer has closed the connection within `guard`.
  bool closed_by_peer(std::chrono::milliseconds guard = kHangGuard);
  // Shrinks the receive buffer (before any data) so that a reader that
  // never reads stalls the sender sooner.
  void set_small_receive_buffer();
  void close();

 private:
  int fd_ = -1;
  std::string pending_;
};

}  // namespace quorvane::testing
