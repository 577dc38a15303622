#pragma once
// The session snapshot: every key the page reads of a session, built after
// the in-memory repairs it shows (message ids, plan identifiers, AI
// baseline, plan-snapshot consistency, derived views). Never saves.
// Thread-safe: its only state, the plan snapshot of a session without a
// plan, is built once and never changes; every call works on the caller's
// own session record.
#include "backend/shared/core/json.h"

namespace quorvane {
struct OrganizerSession;
class AiBaseline;
class PlanForms;
class PlanLoadRepairs;
class PlannerProgress;
namespace app {
class PlanningHost;
}
namespace organize {
class StrategyCatalog;
}

class SessionSnapshots {
 public:
  SessionSnapshots(app::PlanningHost& host, const organize::StrategyCatalog& catalog, PlannerProgress& progress,
                   PlanForms& forms, AiBaseline& baseline, PlanLoadRepairs& repairs);

  // Message ids, identifier repair, baseline, snapshot consistency and view
  // sync, in memory.
  void normalize(OrganizerSession& session);
  // Every key of the session snapshot, as a copy.
  Json build_normalized_snapshot(OrganizerSession& session);
  Json build_snapshot(OrganizerSession& session);
  // Message ids and view sync, then the snapshot.
  Json build_loaded_snapshot(OrganizerSession& session);

 private:
  void assign_message_ids(OrganizerSession& session);

  app::PlanningHost& host_;
  const organize::StrategyCatalog& catalog_;
  PlannerProgress& progress_;
  PlanForms& forms_;
  AiBaseline& baseline_;
  PlanLoadRepairs& repairs_;
  const Json empty_plan_snapshot_;
};

}  // namespace quorvane
