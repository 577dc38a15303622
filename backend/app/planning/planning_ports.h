#pragma once
// What each service outside the hub needs of a session's planning state,
// one narrow interface per caller (execution, planning conversation, scan
// workflow, planner turn), and `PlanningPorts`, the sum of those and the
// hub's own `PlanningStatePort`, which planning_state.h implements once.
// The hub builds it through HubWiring::planning and hands it out as
// `planning()`; main gives each service its part.
// Thread-safe: implementations work on the caller's own session record;
// they are called from request and scan threads at once.
#include <string>

#include "backend/app/sessions/hub_ports.h"
#include "backend/shared/core/json.h"

namespace quorvane {
struct OrganizerSession;
struct OrganizeTask;
struct PendingPlan;
struct FinalPlan;
class PlannerProgress;
class SnapshotBuilder;
class TaskPlannerAdapter;
}  // namespace quorvane

namespace quorvane::app {

// The precheck, return to planning, execution and rollback.
class ExecutionPlanning {
 public:
  virtual ~ExecutionPlanning() = default;
  virtual PendingPlan pending_plan_from_session(const OrganizerSession& session) const = 0;
  virtual FinalPlan final_plan_from_session(const OrganizerSession& session) const = 0;
  // Refreshes the derived views (task, conversation and execution state).
  virtual void sync_session_views(OrganizerSession& session) = 0;
};

// Hand edits, restores and accepted conflict names.
class ConversationPlanning {
 public:
  virtual ~ConversationPlanning() = default;
  virtual PendingPlan pending_plan_from_session(const OrganizerSession& session) const = 0;
  virtual TaskPlannerAdapter task_planner_adapter(const OrganizerSession& session) const = 0;
  virtual void sync_session_views(OrganizerSession& session) = 0;
  // The plan (or the task, as a plan) into pending plan, task state and plan
  // snapshot at once; apply_task_state returns the stored plan.
  virtual void apply_pending_plan_state(OrganizerSession& session, PendingPlan plan, const Json& cycle_result,
                                        bool prefer_local_summary, const OrganizeTask* task) = 0;
  virtual PendingPlan apply_task_state(OrganizerSession& session, const OrganizeTask& task, const Json& cycle_result,
                                       bool prefer_local_summary) = 0;
  virtual bool normalize_last_ai_pending_plan(OrganizerSession& session) = 0;
  // The internal message describing the edits since the AI baseline.
  virtual void sync_manual_diff_from_last_ai(OrganizerSession& session, const PendingPlan& plan) = 0;
};

// Scans and the plan rebuilt after a rescan.
class ScanPlanning {
 public:
  virtual ~ScanPlanning() = default;
  virtual void sync_session_views(OrganizerSession& session) = 0;
  virtual SnapshotBuilder& snapshots() = 0;
};

// One planner turn.
class TurnPlanning {
 public:
  virtual ~TurnPlanning() = default;
  virtual Json planning_context(OrganizerSession& session) = 0;
  virtual PendingPlan pending_plan_from_session(const OrganizerSession& session) const = 0;
  virtual PendingPlan pending_plan_from_payload(const OrganizerSession& session, const Json& payload) const = 0;
  virtual TaskPlannerAdapter task_planner_adapter(const OrganizerSession& session) const = 0;
  virtual void sync_session_views(OrganizerSession& session) = 0;
  virtual PendingPlan apply_task_state(OrganizerSession& session, const OrganizeTask& task, const Json& cycle_result,
                                       bool prefer_local_summary) = 0;
  // The session's current plan becomes the AI baseline.
  virtual void set_last_ai_pending_state(OrganizerSession& session) = 0;
  virtual void forward_planner_event(OrganizerSession& session, const std::string& event, const Json& data) = 0;
  virtual PlannerProgress& progress() = 0;
  // A run the service's stop cut short (PlanLoadRepairs::interrupt_planner_run).
  virtual void interrupt_planner_run(OrganizerSession& session) = 0;
};

class PlanningPorts : public PlanningStatePort,
                      public ExecutionPlanning,
                      public ConversationPlanning,
                      public ScanPlanning,
                      public TurnPlanning {
 public:
  // One implementation answers every port that shares a call.
  using ConversationPlanning::apply_task_state;
  using ConversationPlanning::task_planner_adapter;
  using ExecutionPlanning::pending_plan_from_session;
  using PlanningStatePort::forward_planner_event;
  using PlanningStatePort::sync_session_views;
};

}  // namespace quorvane::app
