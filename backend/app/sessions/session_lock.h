#pragma once
// One mutex per session id, and the token that proves a caller holds one;
// and the planning gate built on the same mutexes.
// A load-change-save takes the session's lock once; the calls it makes while
// holding it (a load with repairs, a save, the orphan recovery, an
// abandonment) take the SessionLock instead of locking again, so the mutex
// need not be re-entrant and the calls that run under it are visible in
// their signatures. A read that writes nothing may instead share the
// session with other such reads (`read`, a SessionReadLock): the session's
// lock then waits until they are done, and a waiting lock keeps new reads
// out, so a steady stream of reads cannot hold a writer off.
//
// Thread-safe: `lock` and `read` may be called from any thread; a
// SessionLock or SessionReadLock belongs to the thread that took it. Locking
// or reading a session that this thread already locks or reads deadlocks:
// pass the lock down instead.
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

namespace quorvane {

class SessionMutexes;

// The proof that the caller holds a session's lock (SessionLock) or reads
// it (SessionReadLock); released when it goes.
template <class Held>
class SessionHold {
 public:
  SessionHold(SessionHold&&) noexcept = default;
  SessionHold& operator=(SessionHold&&) noexcept = default;

  const std::string& session_id() const { return session_id_; }

 private:
  friend class SessionMutexes;
  SessionHold(std::string session_id, Held held) : session_id_(std::move(session_id)), held_(std::move(held)) {}

  std::string session_id_;
  Held held_;
};

using SessionLock = SessionHold<std::unique_lock<std::shared_mutex>>;
using SessionReadLock = SessionHold<std::shared_lock<std::shared_mutex>>;

class SessionMutexes {
 public:
  // Waits until the session is neither locked nor read. Mutexes are never
  // removed, so a lock outlives no mutex.
  [[nodiscard]] SessionLock lock(const std::string& session_id) {
    Slot& slot = slot_of(session_id);
    // Held while waiting: reads that come meanwhile queue behind this lock.
    std::lock_guard turn(slot.turnstile);
    return SessionLock(session_id, std::unique_lock(slot.mutex));
  }
  // Waits until the session is not locked (other reads do not hold it up).
  [[nodiscard]] SessionReadLock read(const std::string& session_id) {
    Slot& slot = slot_of(session_id);
    { std::lock_guard turn(slot.turnstile); }
    return SessionReadLock(session_id, std::shared_lock(slot.mutex));
  }

 private:
  struct Slot {
    std::mutex turnstile;
    std::shared_mutex mutex;
  };
  Slot& slot_of(const std::string& session_id) {
    std::lock_guard guard(map_lock_);
    auto& slot = mutexes_[session_id];
    if (!slot) slot = std::make_unique<Slot>();
    return *slot;
  }

  std::mutex map_lock_;
  std::map<std::string, std::unique_ptr<Slot>> mutexes_;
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
