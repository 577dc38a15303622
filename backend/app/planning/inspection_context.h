#pragma once
// The inspection context of a session (`inspection_context`): per planner
// item, its display name, kind, absolute path and allowed base folder, read
// from the entry context of the session's sources (every entry looked at),
// and the planner items it is built over.
// Thread-safe: no state of its own; every call works on the caller's own
// session record.
#include <string>

#include "backend/shared/core/json.h"

namespace quorvane {
struct OrganizerSession;
namespace app {
class PlanningHost;
}

class InspectionContext {
 public:
  explicit InspectionContext(app::PlanningHost& host);

  // Rebuilds the planner items from the scan lines (the session's when
  // null), then syncs the inspection context; whether either changed.
  bool ensure_planner_items(OrganizerSession& session, const std::string* scan_lines = nullptr);
  Json build_inspection_context(const OrganizerSession& session);
  // Stores the context when it differs; whether it did.
  bool sync_inspection_context(OrganizerSession& session);
  // The same with a context built already.
  bool set_inspection_context(OrganizerSession& session, Json built);

 private:
  app::PlanningHost& host_;
};

}  // namespace quorvane
