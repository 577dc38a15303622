#pragma once
// The planning schema check of a load: a session stored with an older
// planning schema (and not finished) becomes stale; a current one gets the
// source tree entries or planner items its scan lines imply when they are
// missing.
// Thread-safe: no state of its own; every call works on the caller's own
// session record.
namespace quorvane {
struct OrganizerSession;
class InspectionContext;
namespace app {
class PlanningHost;
}

class PlanningSchemaCheck {
 public:
  PlanningSchemaCheck(app::PlanningHost& host, InspectionContext& inspection);

  // Whether the session changed.
  bool ensure_planning_schema_compatibility(OrganizerSession& session);

 private:
  app::PlanningHost& host_;
  InspectionContext& inspection_;
};

}  // namespace quorvane
