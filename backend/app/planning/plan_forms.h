#pragma once
// One plan of a session in its coordinated forms, kept in step: the pending
// plan (what the organiser edits and execution reads), the task state (what
// manual edits change) and the plan snapshot (what the page shows). Reads
// each form from the session, converts between them, applies a new plan or
// task state to all of them at once and refreshes the derived views before
// a save.
// Thread-safe: no state of its own; every call works on the caller's own
// session record and takes no lock (the store serialises writes).
#include <filesystem>
#include <string>
#include <vector>

#include "backend/shared/clock.h"
#include "backend/shared/core/json.h"

namespace quorvane {
struct OrganizerSession;
struct OrganizeTask;
struct PendingPlan;
struct FinalPlan;
struct PlanMove;
class SnapshotBuilder;
class TaskPlannerAdapter;
namespace app {
class PlanningHost;
}

class PlanForms {
 public:
  PlanForms(app::PlanningHost& host, const Clock& clock, SnapshotBuilder& snapshots);

  static std::string local_pending_summary(const PendingPlan& plan);
  std::string sync_pending_summary(OrganizerSession& session, PendingPlan& plan, bool prefer_local = false);
  PendingPlan pending_plan_from_session(const OrganizerSession& session) const;
  // Payload (JSON) to plan; an empty payload carries the session's constraints.
  PendingPlan pending_plan_from_payload(const OrganizerSession& session, const Json& payload) const;
  FinalPlan final_plan_from_session(const OrganizerSession& session) const;
  static std::vector<std::string> directories_from_moves(const std::vector<PlanMove>& moves);
  TaskPlannerAdapter task_planner_adapter(const OrganizerSession& session) const;
  OrganizeTask task_from_session(OrganizerSession& session);
  PendingPlan pending_plan_from_task(const OrganizerSession& session, const OrganizeTask& task) const;
  // The task planner adapter's application of a plan (the hub's task build).
  OrganizeTask apply_pending_plan(const OrganizeTask& task, const PendingPlan& plan,
                                  const std::filesystem::path& session_folder, bool strict) const;

  // Refreshes task_state (from `task`, else the session's task),
  // conversation_state and execution_state.
  void sync_session_views(OrganizerSession& session, const OrganizeTask* task = nullptr);
  void apply_pending_plan_state(OrganizerSession& session, PendingPlan plan, const Json& cycle_result,
                                bool prefer_local_summary, const OrganizeTask* task = nullptr);
  PendingPlan apply_task_state(OrganizerSession& session, const OrganizeTask& task, const Json& cycle_result,
                               bool prefer_local_summary);
  static bool plan_snapshot_has_moves(const Json& snapshot);
  Json structured_plan_snapshot_for_pending(OrganizerSession& session, const PendingPlan& plan);

 private:
  app::PlanningHost& host_;
  const Clock& clock_;
  SnapshotBuilder& snapshots_;
};

}  // namespace quorvane
