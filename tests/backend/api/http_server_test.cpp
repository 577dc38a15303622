#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "backend/api/app.h"
#include "backend/api/http_server.h"
#include "backend/api/responses.h"
#include "tests/support/raw_http.h"
#include "tests/support/wait.h"

namespace quorvane::api {
namespace {

using namespace std::chrono_literals;

// A plain listening socket on 127.0.0.1:port (0 = any); -1 when taken.
int listen_on(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int port_of(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

// Two listeners on consecutive free ports; returns the first port.
int occupy_two(int fds[2]) {
  for (int tries = 0; tries < 50; ++tries) {
    fds[0] = listen_on(0);
    int p = port_of(fds[0]);
    if (p < 65535 && (fds[1] = listen_on(p + 1)) >= 0) return p;
    ::close(fds[0]);
  }
  return -1;
}

TEST(PortChoice, SkipsTakenPortsAndReportsTheRange) {
  Application app("");
  int fds[2] = {-1, -1};
  int base = occupy_two(fds);
  ASSERT_GT(base, 0);
  {
    HttpServer all_taken(app, 2);
    try {
      all_taken.bind_first_available("127.0.0.1", base, 2);
      FAIL() << "expected no port";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "no available port in range " + std::to_string(base) + "-" +
                                           std::to_string(base + 1) + " on 127.0.0.1");
    }
  }
  ::close(fds[1]);  // base + 1 is free again, base is still taken
  HttpServer server(app, 2);
  EXPECT_EQ(server.bind_first_available("127.0.0.1", base, 2), base + 1);
  // The chosen port is held by the bound listener: nobody else can take it.
  EXPECT_EQ(listen_on(base + 1), -1);
  HttpServer second(app, 2);
  EXPECT_FALSE(second.bind("127.0.0.1", base + 1));
  EXPECT_FALSE(second.bind("127.0.0.1", 0));
  EXPECT_FALSE(second.bind("127.0.0.1", 70000));
  ::close(fds[0]);
}

constexpr std::size_t kBigReply = 200000;

class ServedApp : public ::testing::Test {
 protected:
  void SetUp() override {
    app_.add("GET", "/api/health", [](const HttpRequest&) { return json_response(Json{{"status", "ok"}}); });
    app_.add("GET", "/api/big", [](const HttpRequest&) {
      return json_response(Json{{"text", std::string(kBigReply, 'x')}});
    });
    app_.add("GET", "/api/stream", [this](const HttpRequest&) {
      HttpResponse r;
      r.content_type = "text/event-stream";
      r.stream = [this](StreamWriter& out) {
        ++open_streams_;
        out.write("event: snapshot\ndata: {}\n\n");
        while (out.client_connected()) {
          if (!out.write(": keep-alive\n\n")) break;
          std::this_thread::sleep_for(20ms);
        }
        --open_streams_;
      };
      return r;
    });
    server_ = std::make_unique<HttpServer>(app_);
    port_ = server_->bind_first_available("127.0.0.1", 20000 + (::getpid() % 20000), 200);
    serving_ = std::thread([this] { server_->serve(); });
    testing::eventually([this] { return server_->is_running(); }, testing::kHangGuard, 5ms);
  }
  void TearDown() override {
    server_->stop();
    if (serving_.joinable()) serving_.join();
  }

  Application app_{""};
  std::unique_ptr<HttpServer> server_;
  std::thread serving_;
  int port_ = 0;
  std::atomic<int> open_streams_{0};
};

TEST_F(ServedApp, StreamsStayOpenWhileOtherRequestsAreAnswered) {
  constexpr int kStreams = 8;
  std::atomic<bool> stop_clients{false};
  std::atomic<int> snapshots{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kStreams; ++i) {
    clients.emplace_back([&] {
      httplib::Client client("127.0.0.1", port_);
      client.set_read_timeout(testing::kHangGuard);
      bool counted = false;
      client.Get("/api/stream", [&](const char* data, size_t len) {
        if (!counted && std::string(data, len).find("event: snapshot") != std::string::npos) {
          counted = true;
          ++snapshots;
        }
        return !stop_clients.load();
      });
    });
  }
  ASSERT_TRUE(testing::eventually([this] { return open_streams_.load() == kStreams; })) << open_streams_.load();

  httplib::Client client("127.0.0.1", port_);
  client.set_read_timeout(testing::kHangGuard);
  for (int i = 0; i < 20; ++i) {
    auto res = client.Get("/api/health");
    ASSERT_TRUE(res) << "request " << i << " not answered";
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, R"({"status":"ok"})");
  }
  auto missing = client.Get("/nowhere");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(open_streams_.load(), kStreams);  // none was dropped meanwhile

  stop_clients = true;
  for (auto& t : clients) t.join();
  EXPECT_EQ(snapshots.load(), kStreams);
  EXPECT_TRUE(testing::eventually([this] { return open_streams_.load() == 0; }))
      << "producers notice the client leaving";
}

// A browser offers "br" on every request; the library would answer a large
// JSON reply with Brotli at its highest quality (tens of seconds for a
// 10,000-item snapshot). Over loopback every reply goes out as it is.
TEST_F(ServedApp, RepliesAreNeverCompressed) {
  const std::string big(kBigReply, 'x');
  for (const char* offered : {"gzip, deflate, br, zstd", "br", "gzip"}) {
    testing::RawConnection raw(port_);
    ASSERT_TRUE(raw.connected());
    ASSERT_TRUE(raw.send(std::string("GET /api/big HTTP/1.1\r\nHost: x\r\nConnection: close\r\nAccept-Encoding: ") +
                         offered + "\r\n\r\n"));
    auto reply = raw.read_reply(testing::kHangGuard, big + "\"}");
    ASSERT_TRUE(reply) << offered;
    EXPECT_EQ(reply->status, 200) << offered;
    EXPECT_EQ(reply->head.find("Content-Encoding"), std::string::npos) << offered << "\n" << reply->head;
    EXPECT_NE(reply->body.find(big), std::string::npos) << offered;
  }
}

TEST_F(ServedApp, StopEndsOpenStreams) {
  std::thread client([&] {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(testing::kHangGuard);
    c.Get("/api/stream", [](const char*, size_t) { return true; });
  });
  ASSERT_TRUE(testing::eventually([this] { return open_streams_.load() == 1; }));
  server_->stop();
  serving_.join();
  client.join();
  EXPECT_EQ(open_streams_.load(), 0);
}

// Every request is framed by the service's hooks, and the end tells a large
// reply from a small one (main hands the freed memory back after large
// ones). The body alone counts.
TEST(ConnectionHandling, RequestsAreFramedByTheHooksAndLargeRepliesAreTold) {
  Application app("");
  std::atomic<int> big_replies{0};
  app.add("GET", "/api/health", [](const HttpRequest&) { return json_response(Json{{"status", "ok"}}); });
  app.add("GET", "/api/big", [&big_replies](const HttpRequest&) {
    ++big_replies;
    return json_response(Json{{"text", std::string(kBigReply, 'x')}});
  });
  std::mutex mutex;
  std::atomic<int> begun{0};
  std::vector<int> released;  // the count of large replies made, at each end told of one
  int ended = 0;
  RequestHooks hooks{.large_bytes = kBigReply,
                     .begin = [&] { ++begun; },
                     .end =
                         [&](bool large) {
                           std::lock_guard lock(mutex);
                           ++ended;
                           if (large) released.push_back(big_replies.load());
                         }};
  HttpServer server(app, ConnectionLimits{}, hooks);
  const int port = server.bind_first_available("127.0.0.1", 20000 + (::getpid() % 20000), 200);
  std::thread serving([&] { server.serve(); });
  ASSERT_TRUE(testing::eventually([&] { return server.is_running(); }));
  const auto calls = [&] {
    std::lock_guard lock(mutex);
    return released;
  };

  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(testing::kHangGuard);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(client.Get("/api/health")->status, 200);
  auto big = client.Get("/api/big");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->body.size(), kBigReply + 11);  // the whole reply went out
  ASSERT_TRUE(testing::eventually([&] { return calls().size() == 1; }));
  EXPECT_EQ(calls(), std::vector<int>{1});
  for (int i = 0; i < 5; ++i) ASSERT_EQ(client.Get("/api/health")->status, 200);
  ASSERT_EQ(client.Get("/api/big")->status, 200);
  ASSERT_TRUE(testing::eventually([&] { return calls().size() == 2; }));
  EXPECT_EQ(calls(), (std::vector<int>{1, 2}));
  EXPECT_TRUE(testing::eventually([&] {
    std::lock_guard lock(mutex);
    return ended == 12;
  }));
  EXPECT_EQ(begun.load(), 12);
  server.stop();
  serving.join();
}

// Request workers start as requests need them: one while idle, and six
// requests that each wait for all six to arrive are served at once (with
// one worker they would wait on each other until released by the guard).
TEST(ConnectionHandling, WorkersStartAsRequestsNeedThem) {
  Application app("");
  std::mutex mutex;
  std::condition_variable changed;
  int inside = 0;
  bool all_met = false;
  app.add("GET", "/api/meet", [&](const HttpRequest&) {
    std::unique_lock<std::mutex> lock(mutex);
    ++inside;
    changed.notify_all();
    bool met = changed.wait_for(lock, testing::kHangGuard, [&] { return inside >= 6; });
    if (met) all_met = true;
    return json_response(Json{{"met", met}});
  });
  ConnectionLimits limits;
  limits.workers = 6;
  HttpServer server(app, limits);
  const int port = server.bind_first_available("127.0.0.1", 20000 + (::getpid() % 20000), 200);
  std::thread serving([&] { server.serve(); });
  ASSERT_TRUE(testing::eventually([&] { return server.is_running(); }));
  EXPECT_EQ(server.started_workers(), 1u);

  std::vector<std::thread> clients;
  std::atomic<int> answered{0};
  for (int i = 0; i < 6; ++i)
    clients.emplace_back([&] {
      httplib::Client c("127.0.0.1", port);
      c.set_read_timeout(std::chrono::duration_cast<std::chrono::seconds>(testing::kHangGuard).count(), 0);
      auto res = c.Get("/api/meet");
      if (res && res->status == 200 && res->body == R"({"met":true})") ++answered;
    });
  for (auto& t : clients) t.join();
  EXPECT_EQ(answered.load(), 6);
  EXPECT_TRUE(all_met);
  EXPECT_EQ(server.started_workers(), 6u);
  server.stop();
  serving.join();
}

// Streams and slow clients beyond the worker count: with 4 workers, 12
// streams and 12 connections that never finish their head, requests are
// still answered, and the slow ones are closed once their head time is up.
TEST(ConnectionHandling, StreamsAndSlowClientsHoldNoWorker) {
  Application app("");
  std::atomic<int> open{0};
  app.add("GET", "/api/health", [](const HttpRequest&) { return json_response(Json{{"status", "ok"}}); });
  app.add("GET", "/api/stream", [&open](const HttpRequest&) {
    HttpResponse r;
    r.content_type = "text/event-stream";
    r.stream = [&open](StreamWriter& out) {
      ++open;
      out.write("event: snapshot\ndata: {}\n\n");
      while (out.client_connected()) std::this_thread::sleep_for(20ms);
      --open;
    };
    return r;
  });
  ConnectionLimits limits;
  limits.workers = 4;
  limits.head_timeout = 500ms;
  HttpServer server(app, limits);
  const int port = server.bind_first_available("127.0.0.1", 20000 + (::getpid() % 20000), 200);
  std::thread serving([&] { server.serve(); });

  std::vector<std::unique_ptr<testing::RawConnection>> streams, slow;
  for (int i = 0; i < 12; ++i) {
    streams.push_back(std::make_unique<testing::RawConnection>(port));
    ASSERT_TRUE(streams.back()->send("GET /api/stream HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(streams.back()->read_reply(testing::kHangGuard, "event: snapshot")) << "stream " << i;
    slow.push_back(std::make_unique<testing::RawConnection>(port));
    ASSERT_TRUE(slow.back()->send("G"));
  }
  EXPECT_EQ(open.load(), 12);
  EXPECT_EQ(server.open_streams(), 12u);
  for (int i = 0; i < 3; ++i) {
    testing::RawConnection c(port);
    ASSERT_TRUE(c.send("GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto reply = c.read_reply(testing::kHangGuard, "}");
    ASSERT_TRUE(reply) << "health not answered";
    EXPECT_EQ(reply->status, 200);
  }
  // Keep-alive: later requests on one connection are served too.
  httplib::Client kept("127.0.0.1", port);
  kept.set_keep_alive(true);
  kept.set_read_timeout(testing::kHangGuard);
  for (int i = 0; i < 3; ++i) {
    auto res = kept.Get("/api/health");
    ASSERT_TRUE(res) << "keep-alive request " << i;
    EXPECT_EQ(res->status, 200);
  }
  for (auto& c : slow) EXPECT_TRUE(c->closed_by_peer()) << "a head that never ends was kept";

  streams.clear();  // clients leave: their producers end
  EXPECT_TRUE(testing::eventually([&] { return open.load() == 0; })) << open.load();
  server.stop();
  serving.join();
}

// A client that stops reading: the stream's writes stall, and the stream is
// dropped once a write has made no progress for the write time-out. Stop
// does not wait for a stalled stream either.
TEST(ConnectionHandling, StalledStreamIsDroppedAndStopDoesNotWaitForIt) {
  Application app("");
  std::atomic<int> open{0};
  std::atomic<bool> write_failed{false};
  app.add("GET", "/api/flood", [&](const HttpRequest&) {
    HttpResponse r;
    r.content_type = "text/event-stream";
    r.stream = [&](StreamWriter& out) {
      ++open;
      const std::string chunk(64 * 1024, 'x');
      while (out.write(chunk)) {}
      write_failed = true;
      --open;
    };
    return r;
  });
  ConnectionLimits limits;
  limits.workers = 2;
  limits.write_timeout = 300ms;
  HttpServer server(app, limits);
  const int port = server.bind_first_available("127.0.0.1", 20000 + (::getpid() % 20000), 200);
  std::thread serving([&] { server.serve(); });

  testing::RawConnection stalled(port);
  stalled.set_small_receive_buffer();
  ASSERT_TRUE(stalled.send("GET /api/flood HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_TRUE(testing::eventually([&] { return write_failed.load(); })) << "a stalled stream was kept";
  EXPECT_TRUE(testing::eventually([&] { return open.load() == 0; }));

  // A second stalled stream, this time with a write time-out longer than the
  // wait for the stop below: a stop that waited for the stream fails it.
  ConnectionLimits patient;
  patient.workers = 2;
  patient.write_timeout = 2 * testing::kHangGuard;
  Application app2("");
  app2.add("GET", "/api/flood", [&](const HttpRequest&) {
    HttpResponse r;
    r.stream = [](StreamWriter& out) {
      const std::string chunk(64 * 1024, 'x');
      while (out.write(chunk)) {}
    };
    return r;
  });
  auto second = std::make_unique<HttpServer>(app2, patient);
  const int port2 = second->bind_first_available("127.0.0.1", port + 1, 200);
  std::atomic<bool> served{false};
  std::thread serving2([&] {
    second->serve();
    served = true;
  });
  testing::RawConnection stalled2(port2);
  stalled2.set_small_receive_buffer();
  ASSERT_TRUE(stalled2.send("GET /api/flood HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(stalled2.read_reply());
  EXPECT_TRUE(testing::eventually([&] { return second->open_streams() == 1u; })) << second->open_streams();
  second->stop();
  EXPECT_TRUE(testing::eventually([&] { return served.load(); })) << "stop waited for a stalled stream";
  serving2.join();
  server.stop();
  serving.join();
}

// A worker waits a moment after a reply for the same client's next request:
// a head arriving in pieces within that moment is served, a head left
// unfinished goes back to the poller with what it has, and the only worker
// is free for another client meanwhile.
TEST(ConnectionHandling, AKeptConnectionIsServedAgainWithoutHoldingTheWorker) {
  Application app("");
  app.add("GET", "/api/health", [](const HttpRequest&) { return json_response(Json{{"status", "ok"}}); });
  ConnectionLimits limits;
  limits.workers = 1;
  limits.linger = 200ms;
  HttpServer server(app, limits);
  const int port = server.bind_first_available("127.0.0.1", 20000 + (::getpid() % 20000), 200);
  std::thread serving([&] { server.serve(); });
  const std::string line = "GET /api/health HTTP/1.1\r\n", rest = "Host: x\r\n\r\n";
  auto answered = [](testing::RawConnection& c) {
    auto reply = c.read_reply(testing::kHangGuard, "}");
    return reply && reply->status == 200;
  };

  testing::RawConnection kept(port);
  ASSERT_TRUE(kept.send(line + rest));
  ASSERT_TRUE(answered(kept));
  // Within the wait, in two pieces.
  ASSERT_TRUE(kept.send(line));
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(kept.send(rest));
  EXPECT_TRUE(answered(kept)) << "a head split within the wait";
  // Past the wait: the piece stays with the connection, another client is served.
  ASSERT_TRUE(kept.send("GET /api/hea"));
  std::this_thread::sleep_for(400ms);
  testing::RawConnection other(port);
  ASSERT_TRUE(other.send(line + rest));
  EXPECT_TRUE(answered(other)) << "the only worker stayed with an idle connection";
  ASSERT_TRUE(kept.send("lth HTTP/1.1\r\n" + rest));
  EXPECT_TRUE(answered(kept)) << "a head split past the wait";
  server.stop();
  serving.join();
}

}  // namespace
}  // namespace quorvane::api
