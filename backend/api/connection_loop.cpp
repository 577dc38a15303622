/*
 * Serves many HTTP connections with one epoll thread and a bounded set of workers. The poller
 * holds a connection while it waits for a complete request head, then queues it for a worker,
 * which serves it and either closes it, passes it back or turns it into a stream with a thread of
 * its own. Connections move between these threads by ownership, so a connection's own state needs
 * no lock; the queues, the set of open sockets and the counters have theirs. Shutdown is stop
 * followed by join, and the destructor does both.
 */
#include "backend/api/connection_loop.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdint>
#include <map>
#include <stdexcept>

#include "backend/shared/core/text.h"

namespace quorvane::api {

using SteadyClock = std::chrono::steady_clock;

// One client connection. Exactly one holder has it at a time: the incoming queue, the poller's
// map, the ready queue, a worker or a stream thread.
struct ConnectionLoop::Conn {
  int fd = -1;
  std::string buf;  // received and not yet consumed from `pos` on
  std::size_t pos = 0;
  SteadyClock::time_point deadline{};
  bool head_started = false;
  bool draining = false;  // reply sent, write side shut: what arrives is read and dropped
  int served = 0;
};

namespace {

struct PendingStream {
  std::string head;
  std::function<void(StreamWriter&)> producer;
};

// End of the head in `buf` from `from` (index past the blank line), or npos.
std::size_t head_end(const std::string& buf, std::size_t from) {
  // Accepts both line ending styles and takes whichever blank line comes first. "GET / HTTP/1.1"
  // followed by CRLF CRLF ends at 14 + 4 = 18.
  std::size_t crlf = buf.find("\r\n\r\n", from);
  std::size_t lf = buf.find("\n\n", from);
  if (crlf == std::string::npos && lf == std::string::npos) return std::string::npos;
  if (lf == std::string::npos || (crlf != std::string::npos && crlf < lf)) return crlf + 4;
  return lf + 2;
}

struct HeadFacts {
  std::size_t head_bytes = 0;
  unsigned long long content_length = 0;
  bool chunked = false;
};

// Reads just enough of the head to know how many bytes the request should take up. The search
// starts at the first line feed, which skips the request line. Without a complete head all facts
// stay zero.
HeadFacts inspect_head(const std::string& buf, std::size_t from) {
  HeadFacts facts;
  std::size_t end = head_end(buf, from);
  if (end == std::string::npos) return facts;
  facts.head_bytes = end - from;
  std::size_t line = buf.find('\n', from);
  while (line != std::string::npos && line + 1 < end) {
    std::size_t start = line + 1;
    line = buf.find('\n', start);
    std::string text = buf.substr(start, (line == std::string::npos ? end : line) - start);
    std::size_t colon = text.find(':');
    if (colon == std::string::npos) continue;
    const std::string_view name = std::string_view(text).substr(0, colon);
    std::string value = text.substr(colon + 1);
    // strtoull skips the leading space and stops at the carriage return, so " 12\r" gives 12. With
    // repeated headers the last one counts.
    if (equals_icase(name, "content-length")) facts.content_length = std::strtoull(value.c_str(), nullptr, 10);
    if (equals_icase(name, "transfer-encoding")) facts.chunked = true;
  }
  return facts;
}

// Waits until fd is ready for `events` or the time is up; true when ready
// (an error or hang-up counts as ready: the next call reports it).
bool wait_ready(int fd, short events, std::chrono::milliseconds timeout) {
  pollfd p{fd, events, 0};
  int ms = static_cast<int>(std::max<long long>(0, timeout.count()));
  for (;;) {
    int r = ::poll(&p, 1, ms);
    if (r < 0 && errno == EINTR) continue;
    return r > 0;
  }
}

// Sends all of `data` before `deadline`; false when the peer is gone or
// stalls past it.
bool send_all(int fd, const char* data, std::size_t size, SteadyClock::time_point deadline) {
  std::size_t sent = 0;
  while (sent < size) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE could
    // end the process.
    ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The deadline covers the whole buffer, so a peer that takes a few bytes at a time cannot
      // extend it.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
      if (left.count() <= 0 || !wait_ready(fd, POLLOUT, left)) return false;
      continue;
    }
    return false;
  }
  return true;
}

void address_of(int fd, bool peer, std::string& ip, int& port) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len)
                : ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  // On failure the caller's ip and port stay as they were.
  if (rc != 0) return;
  char text[INET6_ADDRSTRLEN] = {0};
  if (addr.ss_family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&addr);
    ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    port = ntohs(a->sin_port);
  } else if (addr.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
    ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
    port = ntohs(a->sin6_port);
  }
  ip = text;
}

// One request's view of its connection for the server library: buffered
// head bytes first, then the socket, each wait bounded.
class Exchange final : public httplib::Stream {
 public:
  Exchange(ConnectionLoop::Conn& conn, const ConnectionLimits& limits) : conn_(conn), limits_(limits) {}

  bool is_readable() const override {
    return conn_.pos < conn_.buf.size() || wait_ready(conn_.fd, POLLIN, limits_.read_timeout);
  }
  bool is_writable() const override { return discard || wait_ready(conn_.fd, POLLOUT, limits_.write_timeout); }

  ssize_t read(char* ptr, size_t size) override {
    if (size == 0) return 0;
    // Bytes the poller already received come before anything on the socket; a read is served from
    // one source or the other, not both.
    if (conn_.pos < conn_.buf.size()) {
      std::size_t n = std::min(size, conn_.buf.size() - conn_.pos);
      std::memcpy(ptr, conn_.buf.data() + conn_.pos, n);
      conn_.pos += n;
      // Counted for buffered and socket bytes alike, since serve_connection compares the total
      // with the request's expected size.
      consumed += n;
      return static_cast<ssize_t>(n);
    }
    for (;;) {
      ssize_t n = ::recv(conn_.fd, ptr, size, MSG_DONTWAIT);
      if (n > 0) {
        consumed += static_cast<std::size_t>(n);
        return n;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait_ready(conn_.fd, POLLIN, limits_.read_timeout))
        continue;
      // Reached on a timeout, an error or the peer closing. The flag tells serve_connection to
      // close the connection instead of reusing it.
      failed = true;
      return -1;
    }
  }

  ssize_t write(const char* ptr, size_t size) override {
    // Claims success, so the server library finishes its reply normally while none of it reaches
    // the socket that now belongs to the stream.
    if (discard) return static_cast<ssize_t>(size);
    if (!send_all(conn_.fd, ptr, size, SteadyClock::now() + limits_.write_timeout)) {
      failed = true;
      return -1;
    }
    return static_cast<ssize_t>(size);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { address_of(conn_.fd, true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address_of(conn_.fd, false, ip, port); }
  socket_t socket() const override { return conn_.fd; }

  bool discard = false;  // the connection went to a stream thread
  bool failed = false;
  std::size_t consumed = 0;

 private:
  ConnectionLoop::Conn& conn_;
  const ConnectionLimits& limits_;
};

// The chunked body of a stream on its own thread.
class ChunkWriter final : public StreamWriter {
 public:
  ChunkWriter(int fd, const ConnectionLimits& limits, const std::atomic<bool>& stopping)
      : fd_(fd), limits_(limits), stopping_(stopping) {}

  bool send_raw(const std::string& data) {
    if (broken_ || stopping_.load()) return false;
    // A failure is permanent: part of a chunk may already be out, and more data after it would
    // break the framing.
    broken_ = !send_all(fd_, data.data(), data.size(), SteadyClock::now() + limits_.write_timeout);
    return !broken_;
  }
  bool write(const std::string& chunk) override {
    if (!client_connected()) return false;
    // A chunk of size zero is the end marker of a chunked body, so empty data must not be sent.
    if (chunk.empty()) return true;
    char size[24];
    // The size goes out in hexadecimal: 26 bytes are announced as "1a".
    std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
    return send_raw(size + chunk + "\r\n");
  }
  bool client_connected() const override {
    if (broken_ || stopping_.load()) return false;
    pollfd p{fd_, POLLRDHUP, 0};
    // A zero timeout makes this a check without waiting. Nothing pending, or only events other
    // than a hang-up or error, means the client is still there.
    return ::poll(&p, 1, 0) == 0 || !(p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL));
  }
  void finish() { send_raw("0\r\n\r\n"); }

 private:
  int fd_;
  const ConnectionLimits& limits_;
  const std::atomic<bool>& stopping_;
  bool broken_ = false;
};

}  // namespace

// A pool thread and what it is doing now. The exchange pointer is set only while a request is
// being served, and the stream is filled in by begin_stream during that time and picked up once
// serving returns.
struct ConnectionLoop::Worker {
  const ConnectionLoop* loop = nullptr;
  std::thread thread;
  Exchange* exchange = nullptr;
  std::optional<PendingStream> stream;
};

namespace {

// The worker running on this thread, for begin_stream (a handler calls it
// from inside the worker's serve).
thread_local ConnectionLoop::Worker* current_worker = nullptr;

}  // namespace

// The callback does the actual HTTP work for one request; this class only decides when and on
// which thread it runs.
ConnectionLoop::ConnectionLoop(ConnectionLimits limits, ServeRequest serve)
    : limits_(limits), serve_(std::move(serve)) {}

ConnectionLoop::~ConnectionLoop() {
  stop();
  join();
}

void ConnectionLoop::start() {
  if (started_) return;
  started_ = true;
  epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (epoll_fd_ < 0 || wake_fd_ < 0) throw std::runtime_error("cannot set up the connection poller");
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = wake_fd_;
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &ev);
  {
    std::lock_guard<std::mutex> lock(ready_mutex_);
    // One worker is started up front; the others come as heads queue up.
    add_worker_if_needed();
  }
  poller_ = std::thread([this] { poll_loop(); });
}

// Takes over the socket: from here on this class closes it.
void ConnectionLoop::adopt(int fd) {
  int flags = ::fcntl(fd, F_GETFL, 0);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  auto conn = std::make_unique<Conn>();
  conn->fd = fd;
  {
    std::lock_guard<std::mutex> lock(open_mutex_);
    // Registered before the flag is read. A stop running at the same time either finds the socket
    // in the set and shuts it down, or has set the flag already and is noticed below.
    open_fds_.insert(fd);
  }
  if (stopping_.load()) {
    close_conn(*conn);
    return;
  }
  hand_back(std::move(conn));
}

void ConnectionLoop::hand_back(std::unique_ptr<Conn> conn) {
  if (conn->pos > 0) {
    // Drops consumed bytes so that the buffer starts at the next head, which is where the poller
    // looks for one.
    conn->buf.erase(0, conn->pos);
    conn->pos = 0;
  }
  conn->head_started = !conn->buf.empty();
  // Three waits with separate limits: the rest of an unread body, the remainder of a head that has
  // begun, or the first byte of a new request.
  conn->deadline = SteadyClock::now() + (conn->draining       ? limits_.drain_timeout
                                         : conn->head_started ? limits_.head_timeout
                                                              : limits_.idle_timeout);
  {
    std::lock_guard<std::mutex> lock(incoming_mutex_);
    incoming_.push_back(std::move(conn));
  }
  // The poller may be asleep in epoll_wait and would otherwise notice the queue only at its next
  // timeout.
  wake_poller();
}

void ConnectionLoop::wake_poller() {
  if (wake_fd_ < 0) return;
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
}

void ConnectionLoop::close_conn(Conn& conn) {
  if (conn.fd < 0) return;
  {
    std::lock_guard<std::mutex> lock(open_mutex_);
    // Removed before the close, because the system may give the same number to a new connection at
    // once, and stop must not shut down a socket it finds under an old entry.
    open_fds_.erase(conn.fd);
  }
  ::shutdown(conn.fd, SHUT_RDWR);
  ::close(conn.fd);
  conn.fd = -1;
}

// The poller thread. Each round takes in arrived connections, waits for events or the nearest
// deadline, reads what came, passes complete heads to the workers and drops what has expired. The
// map of waiting connections is local, so no other thread can touch it.
void ConnectionLoop::poll_loop() {
  std::map<int, std::unique_ptr<Conn>> waiting;
  std::vector<epoll_event> events(128);
  auto drop = [&](int fd) {
    auto it = waiting.find(fd);
    if (it == waiting.end()) return;
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
    close_conn(*it->second);
    waiting.erase(it);
  };
  for (;;) {
    std::vector<std::unique_ptr<Conn>> arrived;
    {
      std::lock_guard<std::mutex> lock(incoming_mutex_);
      // Swapped out under the lock, so epoll calls and closes run without holding up threads that
      // hand connections back.
      arrived.swap(incoming_);
    }
    for (auto& conn : arrived) {
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLRDHUP;
      ev.data.fd = conn->fd;
      if (stopping_.load() || ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, conn->fd, &ev) != 0) {
        close_conn(*conn);
        continue;
      }
      int fd = conn->fd;
      waiting[fd] = std::move(conn);
    }
    if (stopping_.load()) {
      while (!waiting.empty()) drop(waiting.begin()->first);
      return;
    }

    auto now = SteadyClock::now();
    auto next = now + std::chrono::seconds(1);
    for (const auto& [fd, conn] : waiting) next = std::min(next, conn->deadline);
    int timeout = static_cast<int>(
        std::max<long long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1));
    int n = ::epoll_wait(epoll_fd_, events.data(), static_cast<int>(events.size()), timeout);
    for (int i = 0; i < n; ++i) {
      int fd = events[i].data.fd;
      if (fd == wake_fd_) {
        uint64_t count;
        // Several wake-ups add up in one counter; reading it empty stops epoll from reporting it
        // again.
        while (::read(wake_fd_, &count, sizeof count) > 0) {}
        continue;
      }
      auto it = waiting.find(fd);
      if (it == waiting.end()) continue;
      Conn& conn = *it->second;
      bool gone = false;
      char chunk[16384];
      int drained = 0;  // bounded per wake-up, so one sender cannot hold the poller
      for (;;) {
        ssize_t got = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (got > 0 && conn.draining) {
          if (++drained >= 64) break;
          continue;
        }
        if (got > 0) {
          // The head's time limit starts with its first byte and is not renewed by later ones, so
          // a slow sender cannot stretch it.
          if (!conn.head_started) {
            conn.head_started = true;
            conn.deadline = SteadyClock::now() + limits_.head_timeout;
          }
          conn.buf.append(chunk, static_cast<std::size_t>(got));
          // Stops reading at a complete head or above the size limit; bytes beyond that stay in
          // the socket for the worker or for the refusal.
          if (conn.buf.size() > limits_.max_head_bytes || head_end(conn.buf, 0) != std::string::npos) break;
          continue;
        }
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        gone = true;  // closed by the client, or an error
        break;
      }
      if (conn.draining) {
        if (gone) drop(fd);
        continue;
      }
      std::size_t end = head_end(conn.buf, 0);
      if (end != std::string::npos && end <= limits_.max_head_bytes) {
        ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
        std::unique_ptr<Conn> ready = std::move(it->second);
        waiting.erase(it);
        {
          std::lock_guard<std::mutex> lock(ready_mutex_);
          ready_.push_back(std::move(ready));
          add_worker_if_needed();
        }
        ready_cv_.notify_one();
        continue;
      }
      if (conn.buf.size() > limits_.max_head_bytes) {
        static const char kTooLarge[] =
            "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        // Only a brief attempt, since this runs on the poller thread and all other waiting
        // connections stand still meanwhile.
        send_all(fd, kTooLarge, sizeof kTooLarge - 1, SteadyClock::now() + std::chrono::milliseconds(100));
        gone = true;
      }
      if (gone) drop(fd);
    }
    now = SteadyClock::now();
    // Collected first, because drop erases from the map this loop walks over.
    std::vector<int> expired;
    for (const auto& [fd, conn] : waiting)
      if (conn->deadline <= now) expired.push_back(fd);
    for (int fd : expired) drop(fd);
  }
}

// Call with ready_mutex_ held and after the connection is queued. A worker is added only when more
// heads are waiting than workers are idle: with 2 idle and 3 queued one more starts, up to the
// configured maximum, which counts as at least one.
void ConnectionLoop::add_worker_if_needed() {
  if (stopping_.load() || workers_.size() >= std::max<std::size_t>(1, limits_.workers)) return;
  if (!workers_.empty() && idle_workers_ >= ready_.size()) return;
  workers_.push_back(std::make_unique<Worker>());
  Worker* self = workers_.back().get();
  self->loop = this;
  ++idle_workers_;  // counted from the start, so a burst starts one per head
  self->thread = std::thread([this, self] { work(*self); });
}

std::size_t ConnectionLoop::started_workers() const {
  std::lock_guard<std::mutex> lock(ready_mutex_);
  return workers_.size();
}

void ConnectionLoop::work(Worker& self) {
  current_worker = &self;
  for (;;) {
    std::unique_ptr<Conn> conn;
    {
      std::unique_lock<std::mutex> lock(ready_mutex_);
      ready_cv_.wait(lock, [this] { return stopping_.load() || !ready_.empty(); });
      // Stopping comes before queued work; join closes what is still in the queue.
      if (stopping_.load()) return;
      conn = std::move(ready_.front());
      ready_.pop_front();
      --idle_workers_;
    }
    serve_connection(self, std::move(conn));
    std::lock_guard<std::mutex> lock(ready_mutex_);
    ++idle_workers_;
  }
}

// Serves one connection for as long as requests keep coming, then gives it up in one of three
// ways: closed, handed back to the poller, or passed to a stream thread. On entry the buffer holds
// a complete head.
void ConnectionLoop::serve_connection(Worker& self, std::unique_ptr<Conn> conn) {
  for (;;) {
    const HeadFacts facts = inspect_head(conn->buf, conn->pos);
    Exchange exchange(*conn, limits_);
    // With a limit of 3, the request that finds 2 already served is the last one, and the callback
    // is told so before it writes its reply.
    const bool close_now = stopping_.load() || conn->served + 1 >= limits_.max_requests_per_connection;
    bool closed = false;
    bool ok = false;
    self.exchange = &exchange;
    try {
      ok = serve_(exchange, close_now, closed);
    } catch (...) {
      ok = false;
    }
    self.exchange = nullptr;
    ++conn->served;
    // Looked at before every other outcome, because the socket now belongs to the stream and must
    // be neither drained nor closed here.
    if (self.stream) {
      start_stream(std::move(conn), self);
      return;
    }
    // A body the handler never read (a refusal before it) cannot be told
    // apart from the next request: the connection ends. Its unread bytes
    // are drained for a moment first, since closing on them would reset the
    // connection and could lose the reply on the client's side.
    const bool body_left = facts.chunked || exchange.consumed < facts.head_bytes + facts.content_length;
    if (body_left && !exchange.failed && !stopping_.load()) {
      ::shutdown(conn->fd, SHUT_WR);
      conn->draining = true;
      conn->buf.clear();
      conn->pos = 0;
      hand_back(std::move(conn));
      return;
    }
    if (!ok || closed || close_now || exchange.failed) {
      close_conn(*conn);
      return;
    }
    // The next request may already be complete in the buffer, where epoll would not report it
    // because the socket itself has nothing new.
    if (head_end(conn->buf, conn->pos) != std::string::npos) continue;  // pipelined
    switch (await_next_head(*conn)) {
      case NextHead::ready: continue;
      case NextHead::gone: close_conn(*conn); return;
      case NextHead::none: hand_back(std::move(conn)); return;
    }
  }
}

// Keeps the worker on the connection for a short while, which saves the trip through the poller
// when the client sends its next request right away. Bytes of an incomplete head stay in the
// buffer for the poller to continue with.
ConnectionLoop::NextHead ConnectionLoop::await_next_head(Conn& conn) {
  if (limits_.linger.count() <= 0 || stopping_.load()) return NextHead::none;
  if (conn.pos > 0) {
    conn.buf.erase(0, conn.pos);
    conn.pos = 0;
  }
  const auto until = SteadyClock::now() + limits_.linger;
  char chunk[16384];
  for (;;) {
    ssize_t got = ::recv(conn.fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (got > 0) {
      conn.buf.append(chunk, static_cast<std::size_t>(got));
      // An oversized head is the poller's to refuse.
      if (conn.buf.size() > limits_.max_head_bytes) return NextHead::none;
      if (head_end(conn.buf, 0) != std::string::npos) return NextHead::ready;
      continue;
    }
    if (got == 0) return NextHead::gone;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return NextHead::gone;
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(until - SteadyClock::now());
    if (left.count() <= 0 || stopping_.load()) return NextHead::none;
    pollfd p{conn.fd, POLLIN, 0};
    // Microseconds are split into seconds and nanoseconds: 1500000 gives 1 s and 500000000 ns.
    timespec wait{static_cast<time_t>(left.count() / 1000000), static_cast<long>(left.count() % 1000000) * 1000};
    if (::ppoll(&p, 1, &wait, nullptr) == 0) return NextHead::none;
  }
}

// Called by a handler on the worker's own thread to turn its reply into a stream. Nothing is sent
// yet: the request is only noted, and the thread starts after the server library has finished.
// False means no stream: wrong thread, no request in progress, one already begun, or the maximum
// reached.
bool ConnectionLoop::begin_stream(std::string head, std::function<void(StreamWriter&)> producer) {
  Worker* self = current_worker;
  if (!self || self->loop != this || !self->exchange || self->stream) return false;
  {
    std::lock_guard<std::mutex> lock(open_mutex_);
    if (open_streams_ >= limits_.max_streams) return false;
    // The place is taken in the same locked step as the check, so two handlers cannot both get the
    // last one. The stream thread gives it back at its end.
    ++open_streams_;
  }
  self->stream = PendingStream{std::move(head), std::move(producer)};
  self->exchange->discard = true;
  return true;
}

void ConnectionLoop::start_stream(std::unique_ptr<Conn> conn, Worker& self) {
  PendingStream pending = std::move(*self.stream);
  self.stream.reset();
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<Conn> owned(std::move(conn));
  std::lock_guard<std::mutex> lock(open_mutex_);
  for (auto it = stream_threads_.begin(); it != stream_threads_.end();) {
    // Finished threads are joined here, so the list does not grow with every stream. Joining under
    // the lock cannot block for long, because a thread sets its flag only after its last use of
    // this mutex.
    if (it->done->load()) {
      it->thread.join();
      it = stream_threads_.erase(it);
    } else {
      ++it;
    }
  }
  std::thread thread([this, owned, pending = std::move(pending), done]() mutable {
    ChunkWriter writer(owned->fd, limits_, stopping_);
    if (writer.send_raw(pending.head)) {
      try {
        pending.producer(writer);
      } catch (...) {}
      writer.finish();
    }
    pending.producer = nullptr;  // what it holds goes before the stream counts as ended
    close_conn(*owned);
    {
      std::lock_guard<std::mutex> guard(open_mutex_);
      --open_streams_;
    }
    done->store(true);
  });
  stream_threads_.push_back(StreamThread{std::move(thread), done});
}

std::size_t ConnectionLoop::open_streams() const {
  std::lock_guard<std::mutex> lock(open_mutex_);
  return open_streams_;
}

// Only signals and shuts down; it closes no descriptor, since their holders still use them. The
// shutdown makes pending waits and reads on the sockets return. Waiting for the threads is left to
// join.
void ConnectionLoop::stop() {
  stopping_.store(true);
  {
    std::lock_guard<std::mutex> lock(open_mutex_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  ready_cv_.notify_all();
  wake_poller();
}

// The order matters. The poller starts workers and workers start streams, so each group is waited
// for only when nothing can add to it any more.
void ConnectionLoop::join() {
  if (!started_ || joined_) return;
  joined_ = true;
  if (poller_.joinable()) poller_.join();
  // The poller is gone, so no worker is added any more.
  for (auto& w : workers_)
    if (w->thread.joinable()) w->thread.join();
  {
    std::lock_guard<std::mutex> lock(ready_mutex_);
    for (auto& conn : ready_) close_conn(*conn);
    ready_.clear();
  }
  std::vector<StreamThread> streams;
  {
    std::lock_guard<std::mutex> lock(open_mutex_);
    // Moved out under the lock but joined without it, because an ending stream needs the same
    // mutex to close its connection.
    streams.swap(stream_threads_);
  }
  for (auto& s : streams) s.thread.join();
  {
    std::lock_guard<std::mutex> lock(incoming_mutex_);
    // Workers may have handed connections back after the poller left; nobody else would close
    // those.
    for (auto& conn : incoming_) close_conn(*conn);
    incoming_.clear();
  }
  ::close(epoll_fd_);
  ::close(wake_fd_);
  // Marked as closed, so a later wake-up returns early instead of writing to a reused number.
  epoll_fd_ = wake_fd_ = -1;
}

}  // namespace quorvane::api
