#pragma once
// The HTTP server: serves an Application over cpp-httplib's request parsing
// and reply writing, with the connections handled by a ConnectionLoop (a
// poller reads request heads, a pool of request workers serves requests,
// event streams run on stream threads of their own), so that neither open
// streams nor slow or idle clients can take every worker and leave health
// unanswered. The token and the declared body size are checked once the
// head is in, before any body is read: refused requests answer 401 or 413
// and close their connection. A body of undeclared length (chunked) is read
// through the library's content reader up to its route's limit and answered
// 413 past it, with no more of it kept.
// Port choice binds the real listener at each candidate (no probe-then-bind
// gap in which another process could take the port). Listeners are bound
// without SO_REUSEPORT, so a port already served by anyone counts as taken.
// Once stop() is called, every connection is shut down: streams see
// client_connected() false and write() fail, so serve() returns promptly.
// Around every request the worker serves it calls RequestHooks::begin and,
// once the reply has been written and freed, RequestHooks::end, told whether
// the reply was a large one (at least RequestHooks::large_bytes): the service
// hands the memory large replies freed back to the system when it is idle.
// Thread-safe: bind*/serve from the starting thread; stop() from any thread.
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "backend/api/application.h"
#include "backend/api/connection_loop.h"

namespace quorvane::api {

inline constexpr int DEFAULT_PORT = 8765;
inline constexpr int PORT_FALLBACK_ATTEMPTS = 20;
inline constexpr std::size_t DEFAULT_WORKER_COUNT = 64;

struct RequestHooks {
  std::size_t large_bytes = 4u << 20;  // a 1,000-item session's snapshot is about 3 MB
  std::function<void()> begin;         // each may be empty
  std::function<void(bool large)> end;
};

class HttpServer {
 public:
  explicit HttpServer(const Application& app, std::size_t workers = DEFAULT_WORKER_COUNT);
  HttpServer(const Application& app, const ConnectionLimits& limits, RequestHooks hooks = {});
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
  // The most request workers, and those started so far (they start as
  // requests need them).
  std::size_t workers() const { return loop_->limits().workers; }
  std::size_t started_workers() const { return loop_->started_workers(); }
  std::size_t open_streams() const { return loop_->open_streams(); }

  class Listener;

 private:
  const Application& app_;
  std::unique_ptr<Listener> server_;
  std::unique_ptr<ConnectionLoop> loop_;
  RequestHooks hooks_;
  std::atomic<bool> large_pending_{false};  // a large reply was made since the last end
  int port_ = 0;
};

}  // namespace quorvane::api
