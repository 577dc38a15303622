#pragma once
// Fan-out of event records to the event streams of a session (organising
// sessions and icon sessions each have their own bus).
// Each subscriber owns one bounded first-in-first-out queue. Publishing never
// waits for a reader: when a queue is full, its subscriber has fallen too far
// behind; the queue is closed and removed from the session's list, so its
// stream ends and the page reconnects (and re-reads the whole snapshot)
// instead of the service growing memory without limit.
// Thread-safe: every member of both classes may be called from any thread.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "backend/shared/core/json.h"

namespace quorvane {

using EventRecord = std::shared_ptr<const Json>;

class EventQueue {
 public:
  explicit EventQueue(std::size_t bound);

  // The next record, waiting up to `timeout`; null on time-out or once the
  // queue is closed and drained.
  EventRecord pop(std::chrono::milliseconds timeout);
  // Closed queues receive nothing more; a dropped subscriber sees this.
  bool closed() const;
  std::size_t size() const;
  std::size_t bound() const { return bound_; }

 private:
  friend class SessionEventBus;
  // False (and the queue closed) when the record would exceed the bound.
  bool offer(const EventRecord& record);
  void close();

  const std::size_t bound_;
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<EventRecord> items_;
  bool closed_ = false;
};

using EventQueuePtr = std::shared_ptr<EventQueue>;

class SessionEventBus {
 public:
  static constexpr std::size_t kDefaultBound = 1024;
  explicit SessionEventBus(std::size_t bound = kDefaultBound);

  EventQueuePtr subscribe(const std::string& session_id);
  // Removes the queue (by identity) and closes it; unknown queues are ignored.
  void unsubscribe(const std::string& session_id, const EventQueuePtr& queue);
  // Delivers one record to every subscriber of the session, in subscription
  // order; subscribers whose queue is full are dropped.
  void publish(const std::string& session_id, const EventRecord& record);
  // Drops the session's list without closing its queues: open streams stay
  // until their clients leave, receiving nothing more.
  void forget(const std::string& session_id);
  std::size_t subscriber_count(const std::string& session_id) const;

 private:
  void remove_locked(const std::string& session_id, const EventQueuePtr& queue);

  const std::size_t bound_;
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<EventQueuePtr>> subscribers_;
};

}  // namespace quorvane
