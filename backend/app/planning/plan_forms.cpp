/*
 * Converts a session's plan between pending plan, task state and snapshot, and writes a new plan
 * to all three in one pass. Manual edits enter as a task through apply_task_state, which derives
 * the pending plan and hands both to apply_pending_plan_state; a plan without a task enters there
 * directly and has its task built by the host. That method also sets the stage and ends in
 * sync_session_views, which refreshes the task state and drops the derived views. Nothing here
 * saves the session.
 */
#include "backend/app/planning/plan_forms.h"

#include <set>

#include <nlohmann/json.hpp>

#include "backend/app/planning/planning_fields.h"
#include "backend/app/planning/planning_host.h"
#include "backend/app/planning/snapshot_builder.h"
#include "backend/app/planning/task_planner_adapter.h"
#include "backend/app/sessions/session_constants.h"
#include "backend/app/sessions/session_models.h"
#include "backend/shared/path_utils.h"
#include "backend/shared/record_fields.h"

namespace quorvane {

using planning_fields::is_incremental;
using planning_fields::text_of;

PlanForms::PlanForms(app::PlanningHost& host, const Clock& clock, SnapshotBuilder& snapshots)
    : host_(host), clock_(clock), snapshots_(snapshots) {}

std::string PlanForms::local_pending_summary(const PendingPlan& plan) {
  std::size_t total = plan.moves.size(), unresolved = plan.unresolved_items.size();
  // Five moves with two unresolved items give three classified. The guard keeps the unsigned
  // subtraction from wrapping when there are more unresolved items than moves.
  std::size_t classified = total > unresolved ? total - unresolved : 0;
  return "已分类 " + std::to_string(classified) + " 项，待移动 " + std::to_string(total) + " 项，待确认 " +
         std::to_string(unresolved) + " 项";
}

// Writes the chosen summary to both the plan and the session, so it must run before the plan is
// turned into a payload, or the stored plan would keep the old text.
std::string PlanForms::sync_pending_summary(OrganizerSession& session, PendingPlan& plan, bool prefer_local) {
  std::string summary = record::trim(plan.summary);
  if (prefer_local || summary.empty()) summary = local_pending_summary(plan);
  plan.summary = summary;
  session.summary = summary;
  return summary;
}

PendingPlan PlanForms::pending_plan_from_payload(const OrganizerSession& session, const Json& payload) const {
  auto stored = PendingPlanPayload::from_dict(payload);
  if (!stored || stored->is_empty()) {
    PendingPlan plan;
    plan.user_constraints = session.user_constraints;
    return plan;
  }
  PendingPlan plan = stored->to_plan();
  // The plan's own constraints win; the session's only fill a gap.
  if (plan.user_constraints.empty()) plan.user_constraints = session.user_constraints;
  return plan;
}

PendingPlan PlanForms::pending_plan_from_session(const OrganizerSession& session) const {
  if (!session.pending_plan || session.pending_plan->is_empty()) {
    PendingPlan plan;
    plan.user_constraints = session.user_constraints;
    return plan;
  }
  PendingPlan plan = session.pending_plan->to_plan();
  if (plan.user_constraints.empty()) plan.user_constraints = session.user_constraints;
  return plan;
}

FinalPlan PlanForms::final_plan_from_session(const OrganizerSession& session) const {
  PendingPlan plan = pending_plan_from_session(session);
  FinalPlan out;
  out.directories = plan.directories;
  out.moves = plan.moves;
  out.unresolved_items = plan.unresolved_items;
  return out;
}

// The set gives sorted folders without duplicates. A target without a slash, such as "a.pdf", lies
// at the top level and adds no folder.
std::vector<std::string> PlanForms::directories_from_moves(const std::vector<PlanMove>& moves) {
  std::set<std::string> dirs;
  for (auto& m : moves)
    if (m.target.find('/') != std::string::npos) dirs.insert(parent_path_text(m.target));
  return {dirs.begin(), dirs.end()};
}

TaskPlannerAdapter PlanForms::task_planner_adapter(const OrganizerSession& session) const {
  return TaskPlannerAdapter(session.resolved_target_dir(), clock_, is_incremental(session));
}

// The stored task state counts as soon as it has a source, a target or a mapping; otherwise the
// host builds the task afresh.
OrganizeTask PlanForms::task_from_session(OrganizerSession& session) {
  const auto& ts = session.task_state;
  if (ts && (!ts->sources.empty() || !ts->targets.empty() || !ts->mappings.empty())) {
    OrganizeTask task = ts->to_task(session.session_id);
    // The task state does not keep the constraints, so they are filled in from the session.
    task.user_constraints = session.user_constraints;
    return task;
  }
  return host_.build_organize_task(session, nullptr);
}

// The current plan is handed to the adapter along with the task. Here the session's constraints
// replace the plan's whenever there are any, unlike in pending_plan_from_session, where the plan's
// come first.
PendingPlan PlanForms::pending_plan_from_task(const OrganizerSession& session, const OrganizeTask& task) const {
  PendingPlan current = pending_plan_from_session(session);
  PendingPlan plan = task_planner_adapter(session).to_pending_plan(task, &current);
  if (!session.user_constraints.empty()) plan.user_constraints = session.user_constraints;
  return plan;
}

OrganizeTask PlanForms::apply_pending_plan(const OrganizeTask& task, const PendingPlan& plan,
                                           const std::filesystem::path& session_folder, bool strict) const {
  return TaskPlannerAdapter(session_folder, clock_, strict).apply_pending_plan(task, plan);
}

void PlanForms::sync_session_views(OrganizerSession& session, const OrganizeTask* task) {
  // Runs before the task state is taken, since task_from_session may build the task from the
  // session's fields.
  host_.reconcile_session_strategy_fields(session);
  // User constraints are not part of the view: only the task's own members are kept.
  if (task)
    session.task_state = TaskState::from_task(task);
  else
    session.task_state = TaskState::from_task(task_from_session(session));
  // No view held: the record is written with these two made from its own
  // fields, so they always agree and no second copy is kept.
  session.conversation_state.reset();
  session.execution_state.reset();
}

// The order matters: the summary is settled before the payload is made from the plan, and the plan
// and task are stored before the snapshot is built, because the builder is handed the session as
// well.
void PlanForms::apply_pending_plan_state(OrganizerSession& session, PendingPlan plan, const Json& cycle_result,
                                         bool prefer_local_summary, const OrganizeTask* task) {
  OrganizeTask t = task ? *task : host_.build_organize_task(session, &plan);
  sync_pending_summary(session, plan, prefer_local_summary);
  session.pending_plan = PendingPlanPayload::from_plan(plan);
  session.task_state = TaskState::from_task(&t);
  Json snapshot = snapshots_.plan_snapshot(plan, cycle_result, session.scan_lines, session.planner_items, &session);
  session.plan_snapshot = PlanSnapshotPayload::from_dict(std::move(snapshot));
  session.stage = planning_stage_for(plan);
  // A precheck made for the earlier plan says nothing about this one.
  session.precheck_summary = Json(nullptr);
  sync_session_views(session, &t);
}

// Works on a copy of the task, whose strategy, phase and any constraints come from the session.
// The returned plan is read back from the session because apply_pending_plan_state takes its plan
// by value and settles the summary on its own copy.
PendingPlan PlanForms::apply_task_state(OrganizerSession& session, const OrganizeTask& task, const Json& cycle_result,
                                        bool prefer_local_summary) {
  OrganizeTask t = task;
  t.strategy = host_.strategy_selection(session);
  if (!session.user_constraints.empty()) t.user_constraints = session.user_constraints;
  t.phase = task_phase_for_stage(session.stage);
  PendingPlan plan = pending_plan_from_task(session, t);
  apply_pending_plan_state(session, plan, cycle_result, prefer_local_summary, &t);
  return pending_plan_from_session(session);
}

// A positive move count is enough; failing that, one item that is not invalidated counts, so a
// snapshot without stats is still recognised.
bool PlanForms::plan_snapshot_has_moves(const Json& snapshot) {
  if (!snapshot.is_object()) return false;
  const Json* stats = json_field(snapshot, "stats");
  if (stats && json_int(stats->value("move_count", Json(0))).value_or(0) > 0) return true;
  if (auto it = snapshot.find("items"); it != snapshot.end() && it->is_array())
    for (auto& item : *it)
      if (text_of(item, "status") != "invalidated") return true;
  return false;
}

// The empty cycle result means that no invalidated items or diff lines from an earlier snapshot
// are passed in.
Json PlanForms::structured_plan_snapshot_for_pending(OrganizerSession& session, const PendingPlan& plan) {
  return snapshots_.plan_snapshot(plan, Json::object(), session.scan_lines, session.planner_items, &session);
}

}  // namespace quorvane
