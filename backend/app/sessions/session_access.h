#pragma once
// The session record calls the hub's services share: the session's lock,
// and the load and save made under it, and the session snapshot. The ports
// of the scan workflow, the lifecycle, the planning conversation and
// session execution extend it; the hub implements it once. Events, log
// lines and debug events go through SessionReporter.
// Thread-safe: the hub's implementation may be called from any request or
// scan thread.
#include <string>

#include "backend/app/sessions/session_lock.h"
#include "backend/app/sessions/session_reporter.h"
#include "backend/shared/core/json.h"

namespace quorvane {

struct OrganizerSession;

class SessionAccess : public virtual SessionReporter {
 public:
  [[nodiscard]] virtual SessionLock lock_session(const std::string& session_id) = 0;
  // The session of `lock` after the load repairs of the planning state (no
  // orphan recovery: that is the lifecycle's own). Not found
  // SESSION_NOT_FOUND.
  virtual OrganizerSession load(const SessionLock& lock) = 0;
  virtual void save(const SessionLock& lock, OrganizerSession& session) = 0;
  // The session snapshot (never saves).
  virtual Json snapshot(OrganizerSession& session) = 0;
};

}  // namespace quorvane
