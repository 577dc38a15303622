#pragma once
// What the session execution service (execution_app_service.h) needs of the
// session hub: the session record calls (session_access.h) and the organise
// task for a plan (its identifier registry is left in the session's
// id_registry_state). The hub implements it privately.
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
};

}  // namespace quorvane::app
