/*
 * Runs one model turn on the caller's session record and turns the reply into session state. A
 * turn seeds the opening messages if there are none, builds a task from the active plan, marks
 * progress as begun and hands a copied input to the organiser cycle. The cycle's plan is then
 * applied to that same task, the assistant message stored, the context messages appended and the
 * AI baseline and progress updated. That order matters, because the later steps read what the
 * earlier ones wrote to the session. A failure leaves its mark on the record before it is thrown
 * on.
 */
#include "backend/app/planning/planner_turn.h"

#include <nlohmann/json.hpp>

#include <exception>
#include <stdexcept>

#include "backend/ai/openai_client.h"
#include "backend/app/planning/planning_host.h"
#include "backend/app/planning/ai_baseline.h"
#include "backend/app/planning/plan_forms.h"
#include "backend/app/planning/planner_progress.h"
#include "backend/app/planning/planning_ports.h"
#include "backend/app/planning/task_planner_adapter.h"
#include "backend/app/sessions/message_ids.h"
#include "backend/app/sessions/session_constants.h"
#include "backend/app/sessions/session_models.h"
#include "backend/organize/strategy_templates.h"

namespace quorvane {

namespace {

// Makes a usable message out of whatever the cycle returned: a non-object becomes an empty object,
// a missing or non-text role becomes "assistant", and missing or null content becomes the reply
// text. Content of another type, such as an array of parts, is kept.
Json with_defaults(Json message, const std::string& reply) {
  if (!message.is_object()) message = Json::object();
  if (!message.contains("role") || !message["role"].is_string()) message["role"] = "assistant";
  if (!message.contains("content") || message["content"].is_null()) message["content"] = reply;
  return message;
}

// A missing key reads as null, so a message without "tool_calls" equals one where it is explicitly
// null.
Json text_of(const Json& message, const char* key) {
  auto it = message.find(key);
  return it == message.end() ? Json(nullptr) : *it;
}

// Needs a role that is text or absent, since value() throws on another type; the messages passed
// here have been through with_defaults or copy one that has, or were built with a role.
std::string trimmed_role(const Json& message) {
  std::string role = message.value("role", std::string());
  const auto b = role.find_first_not_of(" \t\r\n");
  const auto e = role.find_last_not_of(" \t\r\n");
  return b == std::string::npos ? std::string() : role.substr(b, e - b + 1);
}

// The stored assistant message and the context messages appended to the
// conversation, from the reply text and the cycle's result.
std::pair<Json, Json> assistant_messages_from_cycle(const std::string& reply, const Json& result) {
  const bool has_result = result.is_object();
  Json assistant = has_result && result.contains("assistant_message") && result["assistant_message"].is_object()
                       ? with_defaults(result["assistant_message"], reply)
                       : Json{{"role", "assistant"}, {"content", reply}};
  // The assistant message gets its id first, because the matching context message below takes over
  // the same one.
  ensure_message_id(assistant);
  Json context = Json::array();
  // Three sources in order of preference: a non-empty list, a single message, and last a copy of
  // the assistant message, so at least one message is appended to the conversation.
  if (has_result && result.contains("assistant_context_messages") && result["assistant_context_messages"].is_array() &&
      !result["assistant_context_messages"].empty()) {
    for (const Json& m : result["assistant_context_messages"]) context.push_back(with_defaults(m, reply));
  } else if (has_result && result.contains("assistant_context_message") &&
             result["assistant_context_message"].is_object()) {
    context.push_back(with_defaults(result["assistant_context_message"], reply));
  } else {
    // The copy drops its id so that it goes through the matching below like a message from the
    // cycle.
    Json copy = assistant;
    copy.erase("id");
    context.push_back(copy);
  }
  // Links the stored assistant message to its twin in the conversation by a shared id. Only the
  // first match without a usable id gets it; of two identical replies, the second receives an id
  // of its own below, so one id is not given out twice here.
  for (Json& m : context) {
    const bool same = trimmed_role(m) == "assistant" &&
                      text_of(m, "content").dump() == text_of(assistant, "content").dump() &&
                      text_of(m, "tool_calls") == text_of(assistant, "tool_calls");
    if (same && (!m.contains("id") || !m["id"].is_string() || m["id"].get<std::string>().empty())) {
      m["id"] = assistant["id"];
      break;
    }
  }
  for (Json& m : context) ensure_message_id(m);
  return {assistant, context};
}

}  // namespace

bool PlannerTurn::shows_moves(const OrganizerSession& session) const {
  return session.plan_snapshot && PlanForms::plan_snapshot_has_moves(session.plan_snapshot->to_dict());
}

void PlannerTurn::fail_progress(OrganizerSession& session, const std::string& detail) {
  planning_.progress().fail(session, detail);
}

void PlannerTurn::sync_views(OrganizerSession& session) { planning_.sync_session_views(session); }

// Calling this again is harmless: once messages exist it changes nothing. Whoever appends a
// message must seed first, since a conversation holding only that message counts as started and
// would never get its opening.
bool PlannerTurn::seed_initial_messages(OrganizerSession& session) {
  if (session.messages.is_array() && !session.messages.empty()) return false;
  if (session.scan_lines.empty()) return false;
  Json messages =
      conversation_.build_initial_messages(session.scan_lines, session.planner_items, host_.strategy_selection(session),
                                           session.user_constraints, planning_.planning_context(session));
  // An unusable result still counts as seeded, with an empty conversation.
  if (!messages.is_array()) messages = Json::array();
  ensure_message_ids(messages);
  session.messages = messages;
  return true;
}

void PlannerTurn::run(OrganizerSession& session, const std::string& source,
                      const std::optional<PendingPlan>& pending_plan, std::optional<bool> preserving_previous_plan) {
  seed_initial_messages(session);
  // A plan given by the caller takes precedence over the one in the session.
  const PendingPlan active = pending_plan ? *pending_plan : planning_.pending_plan_from_session(session);
  const OrganizeTask task = host_.build_organize_task(session, &active);
  const TaskPlannerAdapter adapter = planning_.task_planner_adapter(session);
  planning_.progress().begin(session, preserving_previous_plan);

  OrganizerCycleInput input;
  input.messages = session.messages;
  input.scan_lines = session.scan_lines;
  input.planner_items = session.planner_items;
  input.pending_plan = active;
  input.user_constraints = session.user_constraints;
  input.strategy_instructions = catalog_.build_strategy_prompt_fragment(host_.strategy_selection(session));
  input.planning_context = planning_.planning_context(session);
  // The handler refers to the caller's session, so events that arrive during the cycle update the
  // same record this turn finishes.
  input.event_handler = [this, &session](const std::string& type, const Json& data) {
    planning_.forward_planner_event(session, type, data);
  };
  input.session_id = session.session_id;
  input.target_dir = session.target_dir;
  input.cancel = stop_;

  OrganizerCycleOutput output;
  try {
    output = conversation_.run_organizer_cycle(input);
  } catch (const std::exception& e) {
    // The stop is tested before the error is looked at, so any exception after a stop counts as an
    // interruption; the original stays nested in the new one.
    if (stop_ && stop_->cancelled()) {
      planning_.interrupt_planner_run(session);
      std::throw_with_nested(std::runtime_error(PLANNING_INTERRUPTED_ERROR));
    }
    // The bare throw keeps the exception's type, which submit_user_intent tests to tell service
    // errors from model failures.
    session.last_error = e.what();
    planning_.progress().fail(session, e.what());
    throw;
  }
  const Json result = output.result;
  // A cycle that returns no plan, for instance when it only answers a question, leaves the active
  // plan in force.
  PendingPlan updated = active;
  if (result.is_object() && result.contains("pending_plan") && result["pending_plan"].is_object())
    updated = planning_.pending_plan_from_payload(session, result["pending_plan"]);
  // An empty list does not erase the constraints the session already has.
  if (!updated.user_constraints.empty()) session.user_constraints = updated.user_constraints;

  const OrganizeTask applied = adapter.apply_pending_plan(task, updated);
  // The last argument is false here and true for edits made by hand.
  planning_.apply_task_state(session, applied, result.is_object() ? result : Json::object(), false);

  auto [assistant, context] = assistant_messages_from_cycle(output.assistant_reply, result);
  session.assistant_message = assistant;
  AiBaseline::clear_manual_sync_messages(session);
  if (!session.messages.is_array()) session.messages = Json::array();
  for (Json& m : context) session.messages.push_back(std::move(m));

  // Comes after apply_task_state, so the baseline is taken from the session with this turn's plan;
  // later manual edits are compared with it.
  planning_.set_last_ai_pending_state(session);
  planning_.progress().complete(session);
  host_.log_runtime_event("plan.updated", session, Json{{"source", source}});
  host_.write_session_debug_event(
      "plan.updated", session,
      Json{{"source", source}, {"summary", session.pending_plan ? session.pending_plan->summary : std::string()}});
}

}  // namespace quorvane
