#pragma once
// The connections of the HTTP server, handled so that no slow, idle or
// stalled client holds a request worker:
// - one poller thread reads the request heads (request line and headers) of
//   every waiting connection at once; a head must be whole within
//   `head_timeout` of its first byte and an idle keep-alive connection is
//   closed after `idle_timeout`; only a connection with a whole head goes to
//   a worker;
// - up to `workers` request threads serve one request each (body, handler,
//   reply), wait up to `linger` for the next whole head on the same
//   connection (a client sending its requests one after another is served
//   without a hand-off), and otherwise hand the connection back to the
//   poller; a worker is started when a whole head finds none idle, so an
//   idle service holds one, and a started worker stays;
// - a handler that streams hands its connection over to a stream thread of
//   its own (at most `max_streams` at once), which frees the worker at once;
//   a stream write that cannot go on for `write_timeout` drops the stream.
// stop() shuts every open connection down, so blocked reads and writes end
// and join() returns promptly even while clients stall.
// Thread-safe: adopt() from the accept thread, begin_stream() from a handler
// on a worker, stop() from any thread, start() and join() once each from the
// serving thread.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "backend/api/http.h"

namespace httplib {
class Stream;
}

namespace quorvane::api {

struct ConnectionLimits {
  std::size_t workers = 64;
  std::size_t max_streams = 256;
  std::chrono::milliseconds head_timeout{5000};
  std::chrono::milliseconds idle_timeout{5000};
  std::chrono::milliseconds read_timeout{10000};
  std::chrono::milliseconds write_timeout{5000};
  std::chrono::milliseconds drain_timeout{2000};  // unread body after a refusal
  std::size_t max_head_bytes = 64 * 1024;
  // The page keeps one connection for its many small requests: a close
  // every 100 would put a fresh connection among the slowest 1 %.
  int max_requests_per_connection = 1000;
  // After a reply, how long a worker waits for the next request on the same
  // connection before handing it back: the hand-off wakes two threads and
  // costs more than serving a small request.
  std::chrono::microseconds linger{2000};
};

class ConnectionLoop {
 public:
  // Serves one request read from the stream and writes its reply; false
  // when the connection must close. Sets `connection_closed` when the
  // request asked for that.
  using ServeRequest = std::function<bool(httplib::Stream&, bool close_connection, bool& connection_closed)>;

  ConnectionLoop(ConnectionLimits limits, ServeRequest serve);
  ~ConnectionLoop();
  ConnectionLoop(const ConnectionLoop&) = delete;
  ConnectionLoop& operator=(const ConnectionLoop&) = delete;

  void start();
  // Takes over an accepted socket.
  void adopt(int fd);
  // Called by a handler on a worker: once the current request is done, its
  // connection belongs to a stream thread that sends `head` (status line and
  // headers, chunked) and runs `producer`; whatever the server would write
  // for the request itself is dropped. False, with nothing changed, when
  // `max_streams` are open or the caller is not a worker.
  bool begin_stream(std::string head, std::function<void(StreamWriter&)> producer);
  void stop();
  void join();

  std::size_t open_streams() const;
  // Request workers started so far.
  std::size_t started_workers() const;
  const ConnectionLimits& limits() const { return limits_; }

  struct Conn;
  struct Worker;

 private:
  void poll_loop();
  void work(Worker& self);
  void serve_connection(Worker& self, std::unique_ptr<Conn> conn);
  void hand_back(std::unique_ptr<Conn> conn);
  enum class NextHead { ready, none, gone };
  NextHead await_next_head(Conn& conn);
  void start_stream(std::unique_ptr<Conn> conn, Worker& self);
  // With ready_mutex_ held: a worker more when none is idle and the limit allows.
  void add_worker_if_needed();
  void close_conn(Conn& conn);
  void wake_poller();

  ConnectionLimits limits_;
  ServeRequest serve_;
  std::atomic<bool> stopping_{false};
  bool started_ = false;
  bool joined_ = false;
  int epoll_fd_ = -1;
  int wake_fd_ = -1;
  std::thread poller_;

  std::mutex incoming_mutex_;
  std::vector<std::unique_ptr<Conn>> incoming_;  // new or handed back, for the poller

  mutable std::mutex ready_mutex_;
  std::condition_variable ready_cv_;
  std::deque<std::unique_ptr<Conn>> ready_;       // whole heads, for the workers
  std::vector<std::unique_ptr<Worker>> workers_;  // grows under ready_mutex_
  std::size_t idle_workers_ = 0;                  // waiting for a head, under ready_mutex_

  mutable std::mutex open_mutex_;
  std::set<int> open_fds_;  // every socket we hold, to shut down on stop
  std::size_t open_streams_ = 0;
  struct StreamThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<StreamThread> stream_threads_;
};

}  // namespace quorvane::api
