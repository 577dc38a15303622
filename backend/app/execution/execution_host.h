#pragma once
// What the session execution service (execution_app_service.h) needs of the
// session hub: the session record calls (session_access.h) and the organise
// task for a plan (its identifier registry is left in the session's
// id_registry_state), and the save and event of a stage change. The hub implements it privately.
// Thread-safe: the hub's implementation may be called from any request or
// scan thread.
#include <string>

#include "backend/app/sessions/session_access.h"

namespace quorvane {
struct OrganizeTask;
struct PendingPlan;
}  // namespace quorvane

namespace quorvane::app {

class ExecutionHost : public virtual SessionAccess {
 public:
  virtual OrganizeTask build_organize_task(OrganizerSession& session, const PendingPlan* plan) = 0;
  // save(), for a session loaded under `lock` and changed since only in
  // fields the load repairs never read (stage, reports, precheck summary,
  // journal id, last error, flags, derived views): what the load found on
  // the plan holds for the saved record too, so the next load does not
  // check it again.
  virtual void save_stage_change(const SessionLock& lock, OrganizerSession& session) = 0;
  // snapshot(), for a session just saved by save_stage_change under `lock`:
  // when the saved record keeps the note of a load that found its plan
  // sound, and every folder it resolved resolves alike, the plan is shown
  // as stored (what the repairs would leave it); otherwise the full snapshot.
  virtual Json snapshot_after_stage_change(const SessionLock& lock, OrganizerSession& session) = 0;
  // record_event(), for a session just saved that nothing saves again after
  // the event: the snapshot's in-memory repairs then matter only to a
  // listener, so with none nothing is built.
  virtual void record_event_after_save(const std::string& event_type, OrganizerSession& session, const Json& extra) = 0;
};

}  // namespace quorvane::app
