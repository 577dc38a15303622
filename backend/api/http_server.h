#pragma once
// The HTTP server: serves an Application over cpp-httplib with a pool of
// worker threads. Event streams and slow model calls each hold a worker
// while they run, so the pool is sized well above the streams open at once.
// Port choice binds the real listener at each candidate (no probe-then-bind
// gap in which another process could take the port). Listeners are bound
// without SO_REUSEPORT, so a port already served by anyone counts as taken.
// Once stop() is called, streamed responses see client_connected() false
// and write() fail, so their producers end and the workers can finish.
// Thread-safe: bind*/serve from the starting thread; stop() from any thread.
#include <atomic>
#include <cstddef>
#include <memory>
#include <string>

#include "backend/api/application.h"

namespace httplib {
class Server;
}

namespace quorvane::api {

inline constexpr int DEFAULT_PORT = 8765;
inline constexpr int PORT_FALLBACK_ATTEMPTS = 20;
inline constexpr std::size_t DEFAULT_WORKER_COUNT = 64;

class HttpServer {
 public:
  explicit HttpServer(const Application& app, std::size_t workers = DEFAULT_WORKER_COUNT);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds the listener on host:port; false when the port cannot be bound.
  bool bind(const std::string& host, int port);
  // Binds the first free port of preferred .. preferred + attempts - 1 and
  // returns it; throws std::runtime_error
  // "no available port in range {a}-{b} on {host}" when none can be bound.
  int bind_first_available(const std::string& host, int preferred, int attempts = PORT_FALLBACK_ATTEMPTS);
  // Serves until stop(); false when the server ended with an error.
  bool serve();
  void stop();
  bool is_running() const;
  int port() const { return port_; }
  std::size_t workers() const { return workers_; }

 private:
  const Application& app_;
  std::size_t workers_;
  std::unique_ptr<httplib::Server> server_;
  std::shared_ptr<std::atomic<bool>> stopping_;
  int port_ = 0;
};

}  // namespace quorvane::api
