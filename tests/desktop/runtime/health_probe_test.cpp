// The health probe against small loopback servers: a good answer, answers
// refused for their status, form or size, an answer slower than the
// connect limit, peers that never answer or trickle (bounded by the
// limits), and hosts the probe never contacts.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "desktop/src/runtime/health_probe.h"
#include "tests/support/wait.h"

namespace qd = quorvane::desktop;
using namespace std::chrono_literals;

namespace {

constexpr auto kGuard = quorvane::testing::kHangGuard;

enum class Answer { Whole, Silent, Trickle, Late };

// Listens on 127.0.0.1; the first connection gets `reply` in one piece, or
// nothing, or a byte every 50 ms, or the whole after 400 ms, then is closed.
class TinyServer {
 public:
  TinyServer(std::string reply, bool silent) : TinyServer(std::move(reply), silent ? Answer::Silent : Answer::Whole) {}
  TinyServer(std::string reply, Answer answer) : reply_(std::move(reply)), answer_(answer) {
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
      if (answer_ == Answer::Silent) {
        while (!stop_) std::this_thread::sleep_for(10ms);
      } else if (answer_ == Answer::Trickle) {
        for (std::size_t i = 0; i < reply_.size() && !stop_; ++i) {
          if (::send(c, reply_.data() + i, 1, MSG_NOSIGNAL) != 1) break;
          std::this_thread::sleep_for(50ms);
        }
      } else {
        if (answer_ == Answer::Late) std::this_thread::sleep_for(400ms);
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
  Answer answer_;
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
  EXPECT_TRUE(qd::verify_backend_health(record_for("127.0.0.1", server.port()), "id-1", kGuard, kGuard));
}

// The connect limit bounds connecting only: a service that takes longer
// than it to answer is accepted within the read limit.
TEST(HealthProbe, AnAnswerSlowerThanTheConnectLimitIsAccepted) {
  TinyServer server("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n{\"status\":\"ok\",\"instance_id\":\"id-1\"}",
                    Answer::Late);
  EXPECT_TRUE(qd::verify_backend_health(record_for("127.0.0.1", server.port()), "id-1", 250ms, kGuard));
}

TEST(HealthProbe, RefusesAnswersByStatusFormAndSize) {
  const std::string good_body = "{\"status\":\"ok\",\"instance_id\":\"id-1\"}";
  struct Case {
    const char* name;
    std::string reply;
  } cases[] = {
      {"status 500", "HTTP/1.1 500 Internal Server Error\r\nConnection: close\r\n\r\n" + good_body},
      {"no blank line", "HTTP/1.1 200 OK\r\n" + good_body},
      {"not HTTP", good_body},
      {"other instance", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n{\"status\":\"ok\",\"instance_id\":\"id-2\"}"},
      {"body over 64 KiB",
       "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n{\"status\":\"ok\",\"instance_id\":\"id-1\",\"pad\":\"" +
           std::string(qd::kHealthReplyLimit, 'x') + "\"}"},
  };
  for (const auto& c : cases) {
    TinyServer server(c.reply, false);
    EXPECT_FALSE(qd::verify_backend_health(record_for("127.0.0.1", server.port()), "id-1", kGuard, kGuard)) << c.name;
  }
}

// The trickle takes over 10 s; the probe ends long before.
TEST(HealthProbe, APeerThatTricklesIsBoundedByTheWholeLimit) {
  TinyServer server("HTTP/1.1 200 OK\r\nX-Slow: " + std::string(200, 'x') + "\r\n\r\n{}", Answer::Trickle);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(qd::verify_backend_health(record_for("127.0.0.1", server.port()), "id-1", 250ms, 300ms));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(HealthProbe, APeerThatNeverAnswersIsBoundedByTheReadLimit) {
  TinyServer server("", true);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(qd::verify_backend_health(record_for("127.0.0.1", server.port()), "id-1", 250ms, 300ms));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(HealthProbe, NeverContactsPortZeroOrOtherHosts) {
  // A contact would wait out a connect limit far longer than the bound.
  EXPECT_FALSE(qd::verify_backend_health(record_for("127.0.0.1", 0), "id-1", kGuard));
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(qd::verify_backend_health(record_for("192.0.2.1", 80), "id-1", kGuard));
  EXPECT_FALSE(qd::verify_backend_health(record_for("example.invalid", 80), "id-1", kGuard));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}
