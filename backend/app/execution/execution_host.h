#pragma once
// What the session execution service (execution_app_service.h) needs of the
// session hub: the session's lock with the load (load repairs included) and
// save made under it, the session snapshot, the organise task for a plan
// (its identifier registry is left in the session's id_registry_state) and
// a folder's latest execution. Events, log lines and debug events go
// through SessionReporter. The hub implements it privately.
// Thread-safe: the hub's implementation may be called from any request or
// scan thread.
#include <optional>
#include <string>

#include "backend/app/sessions/session_lock.h"
#include "backend/app/sessions/session_reporter.h"
#include "backend/shared/core/json.h"

namespace quorvane {
struct OrganizerSession;
struct OrganizeTask;
struct PendingPlan;
}  // namespace quorvane

namespace quorvane::app {

class ExecutionHost : public virtual SessionReporter {
 public:
  [[nodiscard]] virtual SessionLock lock_session(const std::string& session_id) = 0;
  // Not found SESSION_NOT_FOUND.
  virtual OrganizerSession load(const SessionLock& lock) = 0;
  virtual void save(const SessionLock& lock, OrganizerSession& session) = 0;
  virtual Json snapshot(OrganizerSession& session) = 0;
  virtual OrganizeTask build_organize_task(OrganizerSession& session, const PendingPlan* plan) = 0;
  virtual std::optional<std::string> latest_execution_id(const std::string& folder) = 0;
};

}  // namespace quorvane::app
