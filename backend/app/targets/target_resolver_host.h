#pragma once
// What the target resolver (target_resolver.h) needs of the session hub: the
// organise task, whose targets name the slots a plan may use, and the
// incremental selection of a session. The hub implements it.
// Thread-safe: the hub's implementation may be called from any request or
// scan thread, each call on a session record that its caller holds alone.
#include "backend/shared/core/json.h"

namespace quorvane {

struct OrganizerSession;
struct OrganizeTask;
struct PendingPlan;

class TargetResolverHost {
 public:
  virtual ~TargetResolverHost() = default;
  // The organise task of the session for `plan` (the pending plan when null).
  virtual OrganizeTask build_organize_task(OrganizerSession& session, const PendingPlan* plan) = 0;
  // The incremental selection merged over its defaults.
  virtual Json incremental_selection_snapshot(const OrganizerSession& session) = 0;
};

}  // namespace quorvane
