/*
 * Keeps the last plan of the model as a baseline in the session and tells the model, in one
 * internal user message, how the current plan differs from it. Setting the baseline stores the
 * plan with a structured snapshot; a later sync builds the same kind of snapshot for the edited
 * plan and turns the differences into message lines. PlanForms supplies the conversions, and the
 * methods change the session in memory without saving it.
 */
#include "backend/app/planning/ai_baseline.h"

#include <nlohmann/json.hpp>

#include "backend/app/planning/plan_forms.h"
#include "backend/app/planning/planning_fields.h"
#include "backend/app/planning/planning_host.h"
#include "backend/app/planning/snapshot_builder.h"
#include "backend/app/sessions/session_constants.h"
#include "backend/app/sessions/session_models.h"

namespace quorvane {

using planning_fields::text_of;

AiBaseline::AiBaseline(app::PlanningHost& host, PlanForms& forms) : host_(host), forms_(forms) {}

// Rebuilds the baseline beside the stored one and replaces it only when the two differ, so a
// consistent baseline does not mark the session as changed.
bool AiBaseline::normalize_last_ai_pending_plan(OrganizerSession& session) {
  if (!session.last_ai_pending_plan) return false;
  const AIPendingBaseline& stored = *session.last_ai_pending_plan;
  PendingPlan plan =
      forms_.pending_plan_from_payload(session, stored.pending_plan ? stored.pending_plan->to_dict() : Json::object());
  AIPendingBaseline rebuilt;
  rebuilt.schema_version = CURRENT_AI_BASELINE_SCHEMA_VERSION;
  rebuilt.pending_plan = PendingPlanPayload::from_plan(plan);
  // A stored snapshot that is not empty is kept as it is; one is computed from the plan only when
  // it is missing or empty.
  if (stored.plan_snapshot && !stored.plan_snapshot->is_empty())
    rebuilt.plan_snapshot = stored.plan_snapshot;
  else
    rebuilt.plan_snapshot = PlanSnapshotPayload::from_dict(forms_.structured_plan_snapshot_for_pending(session, plan));
  if (rebuilt == stored) return false;
  session.last_ai_pending_plan = std::move(rebuilt);
  return true;
}

void AiBaseline::set_last_ai_pending_state(OrganizerSession& session, const PendingPlan* plan,
                                           const OrganizeTask* task) {
  // A given task wins, then a task built from the given plan, then the session's own. Without a
  // plan, the plan is derived from that task, so both describe one state.
  OrganizeTask t = task ? *task : plan ? host_.build_organize_task(session, plan) : forms_.task_from_session(session);
  PendingPlan p = plan ? *plan : forms_.pending_plan_from_task(session, t);
  AIPendingBaseline baseline;
  baseline.schema_version = CURRENT_AI_BASELINE_SCHEMA_VERSION;
  baseline.pending_plan = PendingPlanPayload::from_plan(p);
  baseline.plan_snapshot = PlanSnapshotPayload::from_dict(forms_.structured_plan_snapshot_for_pending(session, p));
  session.last_ai_pending_plan = std::move(baseline);
  forms_.sync_session_views(session, &t);
}

bool AiBaseline::is_manual_adjustment_message(const Json& message) {
  return message.is_object() && text_of(message, "role") == "user" && text_of(message, "visibility") == "internal" &&
         text_of(message, "content").find(MANUAL_ADJUSTMENT_TAG) != std::string::npos;
}

// Returns whether a message was removed; the session's array is replaced only then.
bool AiBaseline::clear_manual_sync_messages(OrganizerSession& session) {
  Json& messages = session.messages;
  if (!messages.is_array()) return false;
  Json kept = Json::array();
  for (auto& m : messages)
    if (!is_manual_adjustment_message(m)) kept.push_back(m);
  bool removed = kept.size() != messages.size();
  if (removed) messages = std::move(kept);
  return removed;
}

void AiBaseline::sync_manual_diff_from_last_ai(OrganizerSession& session, const PendingPlan& plan) {
  // With no baseline to compare with, the current plan becomes the baseline, and an earlier
  // adjustment message no longer applies.
  if (!session.last_ai_pending_plan) {
    set_last_ai_pending_state(session, &plan);
    clear_manual_sync_messages(session);
    return;
  }
  const AIPendingBaseline& baseline = *session.last_ai_pending_plan;
  Json before;
  if (baseline.plan_snapshot && !baseline.plan_snapshot->is_empty()) {
    before = baseline.plan_snapshot->to_dict();
  } else {
    PendingPlan base_plan = forms_.pending_plan_from_payload(
        session, baseline.pending_plan ? baseline.pending_plan->to_dict() : Json::object());
    before = forms_.structured_plan_snapshot_for_pending(session, base_plan);
  }
  Json after = forms_.structured_plan_snapshot_for_pending(session, plan);
  auto lines = SnapshotBuilder::build_manual_sync_diff_lines(before, after);
  // Edits that cancel out leave no difference, so the message about them goes too.
  if (lines.empty()) {
    clear_manual_sync_messages(session);
    return;
  }
  std::string content = std::string(MANUAL_ADJUSTMENT_TAG) + "\n用户在预览区域对方案进行了如下手动调整：";
  for (auto& l : lines) content += "\n- " + l;
  Json& messages = session.messages;
  if (!messages.is_array()) messages = Json::array();
  // The newest adjustment message is rewritten in place and keeps its id and position, so repeated
  // edits do not pile up messages; a new one is appended only when none exists.
  for (auto it = messages.rbegin(); it != messages.rend(); ++it)
    if (is_manual_adjustment_message(*it)) {
      (*it)["content"] = content;
      (*it)["visibility"] = "internal";
      return;
    }
  messages.push_back(
      {{"role", "user"}, {"content", content}, {"visibility", "internal"}, {"id", host_.new_message_id("user")}});
}

}  // namespace quorvane
