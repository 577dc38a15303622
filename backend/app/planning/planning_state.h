#pragma once
// The planning state of a session, built once over the hub's PlanningHost:
// the parts, one per concern, and the ports through which the hub and the
// services reach them (planning_ports.h). Each port call goes to the part
// that does it:
//   PlanForms              pending plan, task state and plan snapshot in step
//   AiBaseline             the AI baseline and the manual-adjustment message
//   PlanningContext        the planning context handed to the organiser
//   InspectionContext      the inspection context and the planner items
//   PlanningSchemaCheck    the planning schema check of a load
//   PlanLoadRepairs        the ordered repairs of a load
//   SessionSnapshots       the session snapshot
//   PlannerEventForwarder  the forwarding of planner events
// with the plan snapshot builder and the planner progress they share; the
// precheck issue rows are free functions (precheck_issues.h).
// Thread-safe: as its parts: no shared state beyond the planner-run marker
// in PlannerProgress, the held-back typing of the forwarder and two atomic
// counters; every call works on the caller's own session record and takes
// no lock (the store serialises writes).
#include <filesystem>
#include <string>

#include "backend/app/planning/ai_baseline.h"
#include "backend/app/planning/inspection_context.h"
#include "backend/app/planning/plan_forms.h"
#include "backend/app/planning/plan_load_repairs.h"
#include "backend/app/planning/planner_event_forwarder.h"
#include "backend/app/planning/planner_progress.h"
#include "backend/app/planning/planning_context.h"
#include "backend/app/planning/planning_ports.h"
#include "backend/app/planning/planning_schema_check.h"
#include "backend/app/planning/session_snapshots.h"
#include "backend/app/planning/snapshot_builder.h"
#include "backend/shared/clock.h"

namespace quorvane {
namespace organize {
class StrategyCatalog;
}

class PlanningState : public app::PlanningPorts {
 public:
  PlanningState(app::PlanningHost& host, const organize::StrategyCatalog& catalog, const Clock& clock);

  PlanForms& forms() { return forms_; }
  AiBaseline& baseline() { return baseline_; }
  PlanningSchemaCheck& schema_check() { return schema_; }
  PlanLoadRepairs& repairs() { return repairs_; }

  // ---- PlanningStatePort (the hub) ----------------------------------------
  LoadRepairs repair_on_load(OrganizerSession& session, const RepairNote* known) override;
  void normalize(OrganizerSession& session) override;
  Json build_normalized_snapshot(OrganizerSession& session) override;
  Json build_snapshot(OrganizerSession& session) override;
  Json build_loaded_snapshot(OrganizerSession& session) override;
  void forward_planner_event(OrganizerSession& session, const std::string& event_type, const Json& data) override;
  void sync_session_views(OrganizerSession& session) override;
  OrganizeTask apply_pending_plan(const OrganizeTask& task, const PendingPlan& plan,
                                  const std::filesystem::path& session_folder, bool strict) override;

  // ---- the services' ports ------------------------------------------------
  PendingPlan pending_plan_from_session(const OrganizerSession& session) const override;
  PendingPlan pending_plan_from_payload(const OrganizerSession& session, const Json& payload) const override;
  FinalPlan final_plan_from_session(const OrganizerSession& session) const override;
  TaskPlannerAdapter task_planner_adapter(const OrganizerSession& session) const override;
  void apply_pending_plan_state(OrganizerSession& session, PendingPlan plan, const Json& cycle_result,
                                bool prefer_local_summary, const OrganizeTask* task) override;
  PendingPlan apply_task_state(OrganizerSession& session, const OrganizeTask& task, const Json& cycle_result,
                               bool prefer_local_summary) override;
  bool normalize_last_ai_pending_plan(OrganizerSession& session) override;
  void set_last_ai_pending_state(OrganizerSession& session) override;
  void sync_manual_diff_from_last_ai(OrganizerSession& session, const PendingPlan& plan) override;
  Json planning_context(OrganizerSession& session) override;
  SnapshotBuilder& snapshots() override { return snapshots_; }
  PlannerProgress& progress() override { return progress_; }
  void interrupt_planner_run(OrganizerSession& session) override { repairs_.interrupt_planner_run(session); }

 private:
  SnapshotBuilder snapshots_;
  PlannerProgress progress_;
  PlanForms forms_;
  AiBaseline baseline_;
  PlanningContext context_;
  InspectionContext inspection_;
  PlanningSchemaCheck schema_;
  PlanLoadRepairs repairs_;
  SessionSnapshots session_snapshots_;
  PlannerEventForwarder forwarder_;
};

}  // namespace quorvane
