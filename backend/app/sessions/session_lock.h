#pragma once
// One mutex per session id, and the token that proves a caller holds one;
// and the planning gate built on the same mutexes.
// A load-change-save takes the session's lock once; the calls it makes while
// holding it (a load with repairs, a save, the orphan recovery, an
// abandonment) take the SessionLock instead of locking again, so the mutex
// need not be re-entrant and the calls that run under it are visible in
// their signatures.
//
// Thread-safe: `lock` may be called from any thread; a SessionLock belongs to
// the thread that took it. Locking a session whose lock this thread already
// holds deadlocks: pass the SessionLock down instead.
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace quorvane {

class SessionLock {
 public:
  SessionLock(SessionLock&&) noexcept = default;
  SessionLock& operator=(SessionLock&&) noexcept = default;

  const std::string& session_id() const { return session_id_; }

 private:
  friend class SessionMutexes;
  SessionLock(std::string session_id, std::mutex& mutex) : session_id_(std::move(session_id)), lock_(mutex) {}

  std::string session_id_;
  std::unique_lock<std::mutex> lock_;
};

class SessionMutexes {
 public:
  // Waits until the session's mutex is free. Mutexes are never removed, so a
  // lock outlives no mutex.
  [[nodiscard]] SessionLock lock(const std::string& session_id) {
    std::mutex* mutex = nullptr;
    {
      std::lock_guard guard(map_lock_);
      auto& slot = mutexes_[session_id];
      if (!slot) slot = std::make_unique<std::mutex>();
      mutex = slot.get();
    }
    return SessionLock(session_id, *mutex);
  }

 private:
  std::mutex map_lock_;
  std::map<std::string, std::unique_ptr<std::mutex>> mutexes_;
};

// The gate every planning mutation of a session passes for its whole
// request: a chat turn with its model call, a hand edit, a restore, the
// accepted conflict names, the automatic plan after a scan and a precheck.
// None of them then loads a copy while another runs and saves over it.
// Taken before the session's mutex, never while holding it, and never
// twice by one thread. Main owns the one instance the services share.
// Thread-safe: as SessionMutexes.
class PlanningGates {
 public:
  [[nodiscard]] SessionLock hold(const std::string& session_id) { return gates_.lock(session_id); }

 private:
  SessionMutexes gates_;
};

}  // namespace quorvane
