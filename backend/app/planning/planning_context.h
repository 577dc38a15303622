#pragma once
// The planning context handed to the organiser with every cycle and with
// the first messages of a conversation: method and mode, the planning
// scope, the incremental selection, placement roots, target directories
// with their details, the organise task's sources and target slots, and
// the inspection context.
// Thread-safe: no state of its own; every call works on the caller's own
// session record.
#include "backend/shared/core/json.h"

namespace quorvane {
struct OrganizerSession;
class PlanForms;
namespace app {
class PlanningHost;
}

class PlanningContext {
 public:
  PlanningContext(app::PlanningHost& host, const PlanForms& forms);

  Json planning_context(OrganizerSession& session);

 private:
  app::PlanningHost& host_;
  const PlanForms& forms_;
};

}  // namespace quorvane
