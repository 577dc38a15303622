/*
 * Owns the planning parts and passes each port call on to the one that does the work, adding no
 * logic, locking or checks of its own. The parts are wired to each other in the constructor, and
 * all of them reach the hub through the same host. Callers hold the ports, so a change in
 * behaviour belongs in the part behind the call, while a change of signature has to be made in the
 * port as well.
 */
#include "backend/app/planning/planning_state.h"

#include <nlohmann/json.hpp>

#include "backend/app/planning/task_planner_adapter.h"
#include "backend/app/sessions/session_models.h"
#include "backend/organize/plan_records.h"

namespace quorvane {

// Members are built in the order the class declares them, not in the order of this list, and each
// part receives references to parts built before it. For example, schema_ keeps a reference to
// inspection_, and session_snapshots_ is handed repairs_, so moving a declaration above something
// it depends on would pass on an object that does not exist yet.
PlanningState::PlanningState(app::PlanningHost& host, const organize::StrategyCatalog& catalog, const Clock& clock)
    : snapshots_(host),
      progress_(host, clock),
      forms_(host, clock, snapshots_),
      baseline_(host, forms_),
      context_(host, forms_),
      inspection_(host),
      schema_(host, inspection_),
      repairs_(host, clock, progress_, snapshots_, forms_, baseline_, inspection_, schema_),
      session_snapshots_(host, catalog, progress_, forms_, baseline_, repairs_),
      forwarder_(host, clock, progress_, session_snapshots_) {}

PlanningStatePort::LoadRepairs PlanningState::repair_on_load(OrganizerSession& session, const RepairNote* known) {
  return repairs_.repair_on_load(session, known);
}
void PlanningState::normalize(OrganizerSession& session) { session_snapshots_.normalize(session); }
Json PlanningState::build_normalized_snapshot(OrganizerSession& session) {
  return session_snapshots_.build_normalized_snapshot(session);
}
Json PlanningState::build_snapshot(OrganizerSession& session) { return session_snapshots_.build_snapshot(session); }
Json PlanningState::build_loaded_snapshot(OrganizerSession& session) {
  return session_snapshots_.build_loaded_snapshot(session);
}
void PlanningState::forward_planner_event(OrganizerSession& session, const std::string& event_type, const Json& data) {
  forwarder_.forward_planner_event(session, event_type, data);
}
void PlanningState::sync_session_views(OrganizerSession& session) { forms_.sync_session_views(session); }
// Works from a const task and returns the resulting one, so the caller must use the return value;
// the task passed in stays as it was.
OrganizeTask PlanningState::apply_pending_plan(const OrganizeTask& task, const PendingPlan& plan,
                                               const std::filesystem::path& session_folder, bool strict) {
  return forms_.apply_pending_plan(task, plan, session_folder, strict);
}

PendingPlan PlanningState::pending_plan_from_session(const OrganizerSession& session) const {
  return forms_.pending_plan_from_session(session);
}
PendingPlan PlanningState::pending_plan_from_payload(const OrganizerSession& session, const Json& payload) const {
  return forms_.pending_plan_from_payload(session, payload);
}
FinalPlan PlanningState::final_plan_from_session(const OrganizerSession& session) const {
  return forms_.final_plan_from_session(session);
}
// The ports header only forward-declares the adapter, and returning it by value needs the full
// type, hence the include of its header above.
TaskPlannerAdapter PlanningState::task_planner_adapter(const OrganizerSession& session) const {
  return forms_.task_planner_adapter(session);
}
// The plan is taken by value and moved on, so a caller that still needs its own plan passes a
// copy.
void PlanningState::apply_pending_plan_state(OrganizerSession& session, PendingPlan plan, const Json& cycle_result,
                                             bool prefer_local_summary, const OrganizeTask* task) {
  forms_.apply_pending_plan_state(session, std::move(plan), cycle_result, prefer_local_summary, task);
}
PendingPlan PlanningState::apply_task_state(OrganizerSession& session, const OrganizeTask& task,
                                            const Json& cycle_result, bool prefer_local_summary) {
  return forms_.apply_task_state(session, task, cycle_result, prefer_local_summary);
}
bool PlanningState::normalize_last_ai_pending_plan(OrganizerSession& session) {
  return baseline_.normalize_last_ai_pending_plan(session);
}
void PlanningState::set_last_ai_pending_state(OrganizerSession& session) {
  baseline_.set_last_ai_pending_state(session);
}
// The edits are measured from the baseline that set_last_ai_pending_state stores, so calling that
// first changes what counts as a manual edit.
void PlanningState::sync_manual_diff_from_last_ai(OrganizerSession& session, const PendingPlan& plan) {
  baseline_.sync_manual_diff_from_last_ai(session, plan);
}
Json PlanningState::planning_context(OrganizerSession& session) { return context_.planning_context(session); }

}  // namespace quorvane
