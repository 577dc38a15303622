#pragma once
// What the session layer needs of planning's organiser conversation and rule
// advisor. Planning implements these; the session hub and the routes call
// them. A planning turn may block for minutes on the chat model and reports
// its progress through the event handler on the caller's thread.
// Thread-safe: implementations are called from request and scan threads at
// once; each call works on values its caller owns.
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend/organize/plan_records.h"
#include "backend/shared/core/json.h"
#include "backend/shared/events.h"
#include "backend/shared/json_readers.h"

namespace quorvane {

namespace ai {
class CancelToken;
}

struct OrganizerCycleInput {
  Json messages = Json::array();  // the conversation so far
  std::string scan_lines;
  Json planner_items = Json::array();
  PendingPlan pending_plan;
  std::vector<std::string> user_constraints;
  std::string strategy_instructions;
  Json planning_context = Json::object();
  EventHandler event_handler;  // model waits, tool starts, streamed text, progress
  std::string session_id;
  std::string target_dir;
  std::string model;  // "" = the organiser model of the settings
  int attempts = 3;   // plan submissions before the repair call
  // Set from another thread to end the turn with "planning_cancelled".
  std::shared_ptr<const ai::CancelToken> cancel;
};

struct OrganizerCycleOutput {
  std::string assistant_reply;
  // At least pending_plan, assistant_message, assistant_context_message(s),
  // diff_summary, is_valid, user_constraints; null when the turn gave none.
  Json result;
};

class OrganizerConversation {
 public:
  virtual ~OrganizerConversation() = default;
  // The system message (organiser prompt from the planner items, else the
  // scan lines) and the first user request; message ids are not set.
  // organize::build_initial_messages (prompt/organizer_prompt.h) computes it.
  virtual Json build_initial_messages(const std::string& scan_lines, const Json& planner_items, const Json& strategy,
                                      const std::vector<std::string>& user_constraints,
                                      const Json& planning_context) = 0;
  // One planning turn (organize::OrganizerCycle, conversation/
  // organizer_cycle.h). Model failures, "planning_cancelled" and a stream
  // time-out are thrown to the caller; a model that keeps inspecting ends
  // the turn with the plan unchanged rather than failing it.
  virtual OrganizerCycleOutput run_organizer_cycle(const OrganizerCycleInput& input) = 0;
};

struct RuleDraftContextEntry {
  std::string path;
  std::string label;
  std::string description;
  std::string relation;
};

struct RuleDraftError {
  std::string code;     // e.g. "RULE_DRAFTS_MODEL_AUTH"
  std::string message;  // Chinese text for the page
};

class RuleAdvisor {
 public:
  virtual ~RuleAdvisor() = default;
  // Extension counts, sample names and totals of the first 500 entries;
  // never fails (an unreadable folder is marked so). A relative folder is
  // taken inside `base_dir` (the session's folder), never the working
  // directory.
  virtual Json collect_directory_content_profile(const std::string& folder, const std::string& label,
                                                 const std::string& current_description,
                                                 const std::string& base_dir) = 0;
  // Drafts for the profiled folders from one forced "submit_rule_drafts"
  // call; empty for no profiles. Throws on a missing tool call, bad JSON or
  // a model failure. Relative paths nest inside `base_dir` as above.
  virtual Json generate_rule_drafts(const Json& profiles, const std::vector<RuleDraftContextEntry>& context,
                                    const std::string& base_dir) = 0;
  // Code and message for a rule-draft failure; never fails.
  virtual RuleDraftError classify_rule_draft_error(const std::exception& failure) = 0;
};

// The conversation operations of a session (chat and single-item edits).
// Each mutation returns the session mutation result as JSON
// {session_snapshot, assistant_message, changed, warnings}.
class PlanningConversation {
 public:
  virtual ~PlanningConversation() = default;
  virtual Json get_snapshot(const std::string& session_id) = 0;
  virtual Json submit_user_intent(const std::string& session_id, const std::string& content) = 0;
  virtual Json update_item_target(const std::string& session_id, const std::string& item_id,
                                  const std::optional<std::string>& target_dir,
                                  const std::optional<std::string>& target_slot, bool move_to_review) = 0;
  virtual Json restore_ai_mapping(const std::string& session_id, const std::string& item_id) = 0;
  virtual Json apply_target_conflict_suggestions(const std::string& session_id) = 0;
};

}  // namespace quorvane
