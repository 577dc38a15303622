// The raw health probe against small loopback servers: a good answer, a
// peer that accepts and never answers (bounded by the read limit), and
// hosts the probe never contacts.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "desktop/src/runtime/health_probe.h"

namespace qd = quorvane::desktop;
using namespace std::chrono_literals;

namespace {

// Listens on 127.0.0.1; each connection gets `reply` (or nothing when
// `silent`), then is closed.
class TinyServer {
 public:
  TinyServer(std::string reply, bool silent) : reply_(std::move(reply)), silent_(silent) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(fd_, 4);
    thread_ = std::thread([this] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[1024];
      ::recv(c, buf, sizeof buf, 0);
      if (silent_) {
        while (!stop_) std::this_thread::sleep_for(10ms);
      } else {
        ::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
      }
      ::close(c);
    });
  }
  ~TinyServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  std::string reply_;
  bool silent_;
  int fd_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

qd::DesktopRuntimeConfig record_for(const std::string& host, std::uint16_t port) {
  return {"http://" + host + ":" + std::to_string(port), host, port, 1, "t", "id-1"};
}

}  // namespace

TEST(HealthProbe, AcceptsTheExpectedInstance) {
  TinyServer server("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n{\"status\":\"ok\",\"instance_id\":\"id-1\"}", false);
  EXPECT_TRUE(qd::verify_backend_health(record_for("127.0.0.1", server.port()), "id-1", 250ms));
}

TEST(HealthProbe, APeerThatNeverAnswersIsBoundedByTheReadLimit) {
  TinyServer server("", true);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(qd::verify_backend_health(record_for("127.0.0.1", server.port()), "id-1", 250ms, 300ms));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST(HealthProbe, NeverContactsPortZeroOrOtherHosts) {
  EXPECT_FALSE(qd::verify_backend_health(record_for("127.0.0.1", 0), "id-1", 250ms));
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(qd::verify_backend_health(record_for("192.0.2.1", 80), "id-1", 250ms));
  EXPECT_FALSE(qd::verify_backend_health(record_for("example.invalid", 80), "id-1", 250ms));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms);
}
