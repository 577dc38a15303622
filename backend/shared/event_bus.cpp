/*
 * Publishing copies a record's pointer into a bounded queue per subscriber, and each reader pops
 * from its own queue, so a slow reader never blocks the publisher. A queue that overflows closes
 * itself, and the publish that caused it takes it off the bus. The bus lock guards the subscriber
 * map and each queue's lock its items; the bus lock is released before a queue's lock is taken.
 */
#include "backend/shared/event_bus.h"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace quorvane {

// At least 1: with a bound of 0 the first offer would already overflow and close the queue.
EventQueue::EventQueue(std::size_t bound) : bound_(std::max<std::size_t>(bound, 1)) {}

// Null means either that the time ran out or that the queue is closed and empty; closed() tells
// which. Records queued before close() are still handed out first.
EventRecord EventQueue::pop(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  ready_.wait_for(lock, timeout, [&] { return !items_.empty() || closed_; });
  if (items_.empty()) return nullptr;
  EventRecord record = std::move(items_.front());
  items_.pop_front();
  return record;
}

bool EventQueue::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::size_t EventQueue::size() const {
  std::lock_guard lock(mutex_);
  return items_.size();
}

bool EventQueue::offer(const EventRecord& record) {
  bool accepted = false;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    // With a bound of 2, the third record offered before any pop clears the two held and is itself
    // refused.
    if (items_.size() >= bound_) {
      // What it still holds is worthless without the dropped tail: the
      // stream ends at once and the page reloads the snapshot.
      items_.clear();
      closed_ = true;
    } else {
      items_.push_back(record);
      accepted = true;
    }
  }
  // Reached on overflow as well, so that a waiting pop wakes and sees the closed queue.
  ready_.notify_all();
  return accepted;
}

void EventQueue::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  ready_.notify_all();
}

SessionEventBus::SessionEventBus(std::size_t bound) : bound_(bound) {}

EventQueuePtr SessionEventBus::subscribe(const std::string& session_id) {
  auto queue = std::make_shared<EventQueue>(bound_);
  std::lock_guard lock(mutex_);
  subscribers_[session_id].push_back(queue);
  return queue;
}

void SessionEventBus::unsubscribe(const std::string& session_id, const EventQueuePtr& queue) {
  {
    std::lock_guard lock(mutex_);
    remove_locked(session_id, queue);
  }
  // Wakes a reader still waiting in pop. The queue is closed even if publish or forget had already
  // taken it off the map.
  if (queue) queue->close();
}

// The caller holds mutex_. A queue or session no longer present is no error, and a session's entry
// goes with its last queue, so the map holds no empty lists.
void SessionEventBus::remove_locked(const std::string& session_id, const EventQueuePtr& queue) {
  auto it = subscribers_.find(session_id);
  if (it == subscribers_.end()) return;
  auto& list = it->second;
  list.erase(std::remove(list.begin(), list.end(), queue), list.end());
  if (list.empty()) subscribers_.erase(it);
}

void SessionEventBus::publish(const std::string& session_id, const EventRecord& record) {
  std::vector<EventQueuePtr> targets;
  {
    std::lock_guard lock(mutex_);
    auto it = subscribers_.find(session_id);
    if (it == subscribers_.end()) return;
    // The copied pointers keep the queues alive and let the offers run without the bus lock. A
    // queue unsubscribed in the meantime may still be offered the record.
    targets = it->second;
  }
  std::vector<EventQueuePtr> dropped;
  for (const auto& queue : targets) {
    if (!queue->offer(record)) dropped.push_back(queue);
  }
  if (dropped.empty()) return;
  // The lock was released in between, so a queue may be gone already; remove_locked then does
  // nothing.
  std::lock_guard lock(mutex_);
  for (const auto& queue : dropped) remove_locked(session_id, queue);
}

// Drops the bus's references without closing the queues: a holder can still pop what is queued,
// but later publishes no longer reach it.
void SessionEventBus::forget(const std::string& session_id) {
  std::lock_guard lock(mutex_);
  subscribers_.erase(session_id);
}

std::size_t SessionEventBus::subscriber_count(const std::string& session_id) const {
  std::lock_guard lock(mutex_);
  auto it = subscribers_.find(session_id);
  return it == subscribers_.end() ? 0 : it->second.size();
}

}  // namespace quorvane
