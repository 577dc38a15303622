/*
 * Carries out a user's planning requests by loading the session, changing the copy, saving it and
 * returning a snapshot. Requests that change the plan take the planning gate first and the session
 * lock second, and keep that order. Manual edits go through a task and save_manual_edit, while a
 * chat turn frees the session lock during the model call and checks the stored stage again before
 * saving. Refusals are thrown before the save, so a refused edit leaves the stored session as it
 * was. Accepted name suggestions are saved first and then prechecked.
 */
#include "backend/app/planning/planning_conversation_service.h"

#include <algorithm>
#include <exception>
#include <map>

#include <nlohmann/json.hpp>

#include "backend/app/planning/planner_turn.h"
#include "backend/app/planning/plan_forms.h"
#include "backend/app/planning/planning_ports.h"
#include "backend/app/planning/task_planner_adapter.h"
#include "backend/app/sessions/message_ids.h"
#include "backend/app/sessions/session_constants.h"
#include "backend/app/sessions/session_models.h"
#include "backend/app/sessions/session_orchestrator.h"
#include "backend/app/targets/target_resolver.h"
#include "backend/shared/core/text.h"
#include "backend/shared/core/utf8.h"
#include "backend/shared/errors.h"
#include "backend/shared/path_utils.h"
#include "backend/shared/review.h"

namespace quorvane::app {

namespace {

// A non-object, a missing key and a value that is not text all read as empty, so callers need only
// one test for absent.
std::string text_field(const Json& object, const char* key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Splits at the last slash: "docs/a/b.txt" gives "docs/a" and "b.txt", "b.txt" gives an empty
// folder, and "docs/" gives an empty name, which plain_name then refuses.
std::pair<std::string, std::string> split_target(const std::string& target) {
  const auto slash = target.rfind('/');
  if (slash == std::string::npos) return {"", target};
  return {target.substr(0, slash), target.substr(slash + 1)};
}

// Backslashes are refused as well because Windows reads them as separators, and a NUL because it
// ends a path early in C interfaces.
bool plain_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\\') == std::string::npos && name.find('\0') == std::string::npos;
}

// Reports a change unconditionally, so it is called only once the change has been saved. The
// assistant_message key is absent, not null, when no message is passed.
Json mutation(Json snapshot, const Json* assistant = nullptr) {
  Json out{{"session_snapshot", std::move(snapshot)}, {"changed", true}};
  if (assistant) out["assistant_message"] = *assistant;
  return out;
}

}  // namespace

// A read that may write: messages without ids and an outdated AI baseline are put right and saved,
// so that ids handed to the client stay the same on the next read. When nothing needed changing,
// nothing is saved.
Json PlanningConversationService::get_snapshot(const std::string& session_id) {
  const SessionLock lock = d_.host->lock_session(session_id);
  OrganizerSession session = d_.host->load(lock);
  bool changed = session.messages.is_array() && ensure_message_ids(session.messages);
  if (session.assistant_message.is_object()) {
    // The message is compared with its earlier copy to find out whether an id was added.
    const Json before = session.assistant_message;
    ensure_message_id(session.assistant_message);
    changed = changed || before != session.assistant_message;
  }
  // The call stands before the "or" so that it runs even when changed is already true; the other
  // way round it would be skipped.
  changed = d_.planning->normalize_last_ai_pending_plan(session) || changed;
  if (changed) {
    d_.planning->sync_session_views(session);
    d_.host->save(lock, session);
  }
  return d_.host->snapshot(session);
}

// Accepts a planner id or a source path and returns the normalised path, the form in which the
// task's methods are given the item.
std::string PlanningConversationService::item_source(const OrganizerSession& session,
                                                     const std::string& item_id) const {
  const std::string wanted = trim(item_id);
  if (session.planner_items.is_array()) {
    for (const Json& item : session.planner_items) {
      const std::string source = normalize_relpath(text_field(item, "source_relpath"));
      if (source.empty()) continue;
      if (text_field(item, "planner_id") == wanted || source == normalize_relpath(wanted)) return source;
    }
  }
  const PendingPlan plan = d_.planning->pending_plan_from_session(session);
  // Covers paths that are in the plan but not among the planner items. A path that normalises to
  // nothing matches no move.
  for (const PlanMove& move : plan.moves)
    if (normalize_relpath(move.source) == normalize_relpath(wanted) && !normalize_relpath(wanted).empty())
      return normalize_relpath(wanted);
  throw not_found("ITEM_NOT_FOUND");
}

// The caller must hold the session lock from load to save. The difference from the AI baseline is
// worked out after the task is applied, and the views are synced after that, so the saved record
// holds all three in agreement.
Json PlanningConversationService::save_manual_edit(const SessionLock& lock, OrganizerSession& session,
                                                   const OrganizeTask& task, const std::string& diff_kind) {
  const PendingPlan plan =
      d_.planning->apply_task_state(session, task, Json{{"diff_summary", Json::array({diff_kind})}}, true);
  d_.planning->sync_manual_diff_from_last_ai(session, plan);
  d_.planning->sync_session_views(session);
  d_.host->save(lock, session);
  // Taken after the save and used for both the event and the answer, so listeners and the caller
  // see the same state.
  Json snapshot = d_.host->snapshot(session);
  d_.host->record_event("plan.updated", session, Json::object(), &snapshot);
  return snapshot;
}

// Works on a private copy of the session between two locked sections: load and check, then run the
// model unlocked, then lock again and store the outcome. Success stores the whole copy; failure
// carries only selected fields over to the freshly loaded record.
Json PlanningConversationService::submit_user_intent(const std::string& session_id, const std::string& content) {
  // Held until the method returns, which keeps other planning edits from changing the plan while
  // the model works on the copy.
  const SessionLock gate = d_.gates->hold(session_id);
  ConversationHost& host = *d_.host;
  OrganizerSession session;
  {
    const SessionLock lock = host.lock_session(session_id);
    session = host.load(lock);
    ensure_mutable_stage(session.stage);
  }
  // Must come before the user's message is appended: the planner's own seeding skips a
  // conversation that is not empty, and the model would then miss the opening.
  d_.planner->seed_initial_messages(session);
  if (!session.messages.is_array()) session.messages = Json::array();
  // The id is made here so that the failure branch can recognise this message in the stored
  // conversation.
  Json message{{"role", "user"}, {"content", content}, {"id", new_message_id("user")}};
  session.messages.push_back(message);
  host.log_runtime_event("plan.user_intent_submitted", session,
                         Json{{"message_count", session.messages.size()}, {"preview", utf8_prefix(content, 120)}});
  // An unset debug_mode counts as off; calling the empty function would throw.
  if (d_.debug_mode && d_.debug_mode())
    host.write_session_debug_event("plan.user_intent_submitted", session,
                                   Json{{"message_count", session.messages.size()}, {"content", content}});

  try {
    d_.orchestrator->run_planner_cycle_for_session(session, "user_intent", session.pending_plan);
  } catch (const std::exception& failure) {
    // Only the turn's own outcome goes onto the record as it stands now.
    try {
      const SessionLock lock = host.lock_session(session_id);
      OrganizerSession fresh = host.load(lock);
      // A session that reached a terminal stage during the turn is left untouched, without even
      // the error.
      if (!is_terminal_stage(fresh.stage)) {
        fresh.last_error = session.last_error;
        fresh.planner_progress = session.planner_progress;
        // A turn the service's stop cut short is recorded as interrupted.
        if (session.last_error == PLANNING_INTERRUPTED_ERROR) {
          // The stage moves only if the turn marked its copy as interrupted and the stored session
          // is still planning, so a stage set by someone else in the meantime stands.
          if (session.stage == STAGE_INTERRUPTED && fresh.stage == STAGE_PLANNING) fresh.stage = STAGE_INTERRUPTED;
          if (!fresh.integrity_flags.is_object()) fresh.integrity_flags = Json::object();
          fresh.integrity_flags["interrupted_during"] = "planning";
        }
        // The user's message survives a failed turn. It is appended unless the last stored message
        // already carries its id, which prevents a double entry if it was saved during the turn.
        if (!fresh.messages.is_array() || fresh.messages.empty() ||
            text_field(fresh.messages.back(), "id") != message["id"].get<std::string>()) {
          if (!fresh.messages.is_array()) fresh.messages = Json::array();
          fresh.messages.push_back(message);
        }
        d_.planning->sync_session_views(fresh);
        host.save(lock, fresh);
      }
    } catch (const std::exception& e) {
      // Failing to record the failure is only logged, so the caller still learns why the turn
      // itself failed.
      log_.write(LogLevel::Warning, "plan.failure_not_recorded session_id=" + session_id, e);
    }
    // The inner handler has ended by now, so the bare throw passes on the turn's own exception
    // with its type and code intact.
    if (dynamic_cast<const ServiceError*>(&failure)) throw;
    // The route answers the model's failure in words, not as a fault of its own.
    log_.write(LogLevel::Warning, "plan.turn_failed session_id=" + session_id, failure);
    std::throw_with_nested(lookup_failure(PLANNING_MODEL_FAILED, failure.what()));
  }

  const SessionLock lock = host.lock_session(session_id);
  // Loaded only to check the stage; what gets saved is the turn's copy, in full.
  OrganizerSession fresh = host.load(lock);
  // Abandoned (or otherwise moved on) while the model ran: the turn's result
  // must not bring the session back.
  if (!is_planning_mutable_stage(fresh.stage)) throw conflict(SESSION_STAGE_CONFLICT);
  d_.planning->sync_session_views(session);
  host.save(lock, session);
  Json snapshot = host.snapshot(session);
  host.record_event("plan.updated", session, Json::object(), &snapshot);
  // Copied separately so that the answer carries the new reply next to the snapshot.
  const Json assistant = session.assistant_message;
  return mutation(std::move(snapshot), &assistant);
}

Json PlanningConversationService::update_item_target(const std::string& session_id, const std::string& item_id,
                                                     const std::optional<std::string>& target_dir,
                                                     const std::optional<std::string>& target_slot,
                                                     bool move_to_review) {
  const SessionLock gate = d_.gates->hold(session_id);
  const SessionLock lock = d_.host->lock_session(session_id);
  OrganizerSession session = d_.host->load(lock);
  ensure_mutable_stage(session.stage);
  const std::string source = item_source(session, item_id);
  // At least one destination is required: a folder, a slot or the review area.
  if (!target_dir && !target_slot && !move_to_review) throw not_found("ITEM_NOT_FOUND");
  const PendingPlan plan = d_.planning->pending_plan_from_session(session);
  // The resolver turns the three ways of naming a destination into one normalised folder and
  // throws if it is not allowed, before any task is built.
  const ResolvedTarget target = d_.resolver->normalized_target(session, plan, target_dir, target_slot, move_to_review);
  const OrganizeTask task = d_.host->build_organize_task(session, &plan);
  const OrganizeTask changed =
      d_.planning->task_planner_adapter(session).assign_mapping(task, source, target.normalized_dir, true);
  return mutation(save_manual_edit(lock, session, changed, "update_item"));
}

// Follows the same path as update_item_target, but the destination comes from the model's earlier
// choice instead of the request. The result is still recorded as a manual edit.
Json PlanningConversationService::restore_ai_mapping(const std::string& session_id, const std::string& item_id) {
  const SessionLock gate = d_.gates->hold(session_id);
  const SessionLock lock = d_.host->lock_session(session_id);
  OrganizerSession session = d_.host->load(lock);
  ensure_mutable_stage(session.stage);
  const std::string source = item_source(session, item_id);
  const PendingPlan plan = d_.planning->pending_plan_from_session(session);
  const OrganizeTask task = d_.host->build_organize_task(session, &plan);
  const OrganizeTask restored = d_.planning->task_planner_adapter(session).restore_ai_mapping(task, source);
  return mutation(save_manual_edit(lock, session, restored, "restore_ai_mapping"));
}

Json PlanningConversationService::apply_target_conflict_suggestions(const std::string& session_id) {
  {
    // The precheck below passes the gate itself.
    const SessionLock gate = d_.gates->hold(session_id);
    const SessionLock lock = d_.host->lock_session(session_id);
    OrganizerSession session = d_.host->load(lock);
    // Set before the stage check, so the check sees a planning session.
    if (session.stage == STAGE_READY_TO_EXECUTE) session.stage = STAGE_PLANNING;  // stored only with the change
    ensure_mutable_stage(session.stage);

    const Json& summary = session.precheck_summary;
    const Json groups = summary.is_object() && summary.contains("target_conflict_suggestions") &&
                                summary["target_conflict_suggestions"].is_array()
                            ? summary["target_conflict_suggestions"]
                            : Json::array();
    if (groups.empty()) throw conflict("TARGET_CONFLICT_SUGGESTIONS_NOT_FOUND");

    // Maps planner ids to normalised sources, the same form that keys move_by_source, so one
    // lookup leads to the other.
    std::map<std::string, std::string> sources_by_id;
    if (session.planner_items.is_array()) {
      for (const Json& item : session.planner_items)
        if (const std::string id = text_field(item, "planner_id"); !id.empty())
          sources_by_id[id] = normalize_relpath(text_field(item, "source_relpath"));
    }
    PendingPlan plan = d_.planning->pending_plan_from_session(session);
    // Holds positions in plan.moves, which stay valid because the loop below changes moves but
    // adds and removes none. If two moves share a source, the later one is found.
    std::map<std::string, std::size_t> move_by_source;
    for (std::size_t i = 0; i < plan.moves.size(); ++i) move_by_source[normalize_relpath(plan.moves[i].source)] = i;

    bool changed = false;
    for (const Json& group : groups) {
      if (!group.is_object() || !group.contains("items") || !group["items"].is_array()) continue;
      for (const Json& item : group["items"]) {
        if (!item.is_object()) continue;
        // By the item's id first: the suggestion's source is a display path,
        // absolute for sources outside the session folder.
        std::string source;
        auto known = sources_by_id.find(text_field(item, "item_id"));
        if (known != sources_by_id.end()) source = known->second;
        if (source.empty()) source = normalize_relpath(text_field(item, "source"));
        const std::string suggested = normalize_relpath(text_field(item, "suggested_target"));
        // An incomplete suggestion is passed over, whereas a complete one whose source has no move
        // refuses the whole request, including renames already made on the local plan.
        if (source.empty() || suggested.empty()) continue;
        auto found = move_by_source.find(source);
        if (found == move_by_source.end()) throw not_found("ITEM_NOT_FOUND");
        PlanMove& move = plan.moves[found->second];
        // A suggestion only renames: the folder stays the move's own, which
        // is checked like a hand-picked one; the name is one plain component.
        const auto [folder, current_name] = split_target(normalize_relpath(move.target));
        // Only the last part of the suggestion counts: a move to "docs/a.txt" with the suggestion
        // "other/a_1.txt" becomes "docs/a_1.txt".
        const std::string name = split_target(suggested).second;
        if (!plain_name(name)) throw invalid_input("TARGET_DIR_OUTSIDE_ROOT");
        // Called for its refusals alone; the result is not used. The base itself has no folder to
        // check, and files directly in the review area keep their place.
        if (!folder.empty() && folder != REVIEW_DIR_NAME)
          d_.resolver->normalized_target(session, plan, folder, std::nullopt, false);
        const std::string target = folder.empty() ? name : folder + "/" + name;
        // A name that is already in place is no change. If that holds for every suggestion, the
        // request ends in a conflict below and nothing is saved.
        if (normalize_relpath(move.target) == target) continue;
        move.target = target;
        move.raw.clear();
        changed = true;
      }
    }
    if (!changed) throw conflict("TARGET_CONFLICT_SUGGESTIONS_NOT_FOUND");

    // The directory list is derived from the moves, so it is rebuilt after the renames and before
    // the task is made from the plan.
    plan.directories = PlanForms::directories_from_moves(plan.moves);
    const OrganizeTask task = d_.host->build_organize_task(session, &plan);
    d_.planning->apply_pending_plan_state(
        session, plan, Json{{"diff_summary", Json::array({"apply_target_conflict_suggestions"})}}, true, &task);
    // The plan is read back from the session, so the comparison with the AI baseline uses what was
    // actually stored there rather than the local copy.
    d_.planning->sync_manual_diff_from_last_ai(session, d_.planning->pending_plan_from_session(session));
    d_.planning->sync_session_views(session);
    d_.host->save(lock, session);
    Json snapshot = d_.host->snapshot(session);
    d_.host->record_event("plan.updated", session, Json::object(), &snapshot);
  }
  // Runs after the block has released both the lock and the gate; inside it, the precheck would
  // wait for a gate its own caller holds. The new names are already saved, so a precheck that
  // fails does not undo them.
  return d_.execution->run_precheck(session_id);
}

}  // namespace quorvane::app
