#pragma once
// The user's planning requests on a session: the snapshot read, a chat
// message to the organiser, moving one item by hand, restoring the model's
// choice for an item, and accepting the precheck's names for conflicting
// targets (then prechecking again).
//
// Planning mutations of one session are serialised by the planning gate
// (session_lock.h) held for the whole request, the model turn included, so a
// chat turn and a manual edit never undo each other; the automatic plan
// after a scan and the precheck pass the same gate. The accepted conflict
// names are saved under the gate and the precheck after them takes it anew. Every load-change-save takes the
// session's mutex, which is never held across the model call; the turn's
// progress saves meanwhile never write over a session abandoned in the
// meantime. When the turn ends, the session is loaded again: one that was
// abandoned or left planning meanwhile is not saved (SESSION_STAGE_CONFLICT);
// a failed turn stores only its error and failed progress on the fresh
// record, never the copy it loaded before the turn.
//
// Suggested conflict targets are checked like a hand-picked target: a
// normalised relative path inside the session's placement base, never the
// review area's subfolders, in incremental sessions one of the selected
// folders, and keeping the item's folder; anything else is refused with the
// resolver's code.
//
// Refusals: conflict "SESSION_STAGE_CONFLICT", "AI_SUGGESTION_NOT_FOUND",
// "TARGET_CONFLICT_SUGGESTIONS_NOT_FOUND", "INCREMENTAL_TARGET_NOT_ALLOWED";
// not found "SESSION_NOT_FOUND", "ITEM_NOT_FOUND", "TARGET_SLOT_NOT_FOUND";
// invalid input "ABSOLUTE_TARGET_DIR_NOT_ALLOWED", "TARGET_DIR_OUTSIDE_ROOT",
// "REVIEW_SUBDIRECTORY_NOT_ALLOWED"; a chat turn that fails (the model
// unreachable or refusing, an error it sent, the service's stop) is the
// lookup failure PLANNING_MODEL_FAILED whose detail is the failure's text,
// the failure nested in it.
// Thread-safe: yes; request threads of different sessions run at once.
#include <optional>
#include <string>

#include "backend/app/planning/conversation_host.h"
#include "backend/app/sessions/session_lock.h"
#include "backend/execution/execution_services.h"
#include "backend/organize/organizer_services.h"
#include "backend/shared/logging.h"

namespace quorvane {
class PlannerTurn;
class SessionOrchestrator;
class TargetResolver;
struct OrganizerSession;
}  // namespace quorvane

namespace quorvane::app {

class ConversationPlanning;

inline constexpr const char* PLANNING_MODEL_FAILED = "PLANNING_MODEL_FAILED";

struct ConversationDeps {
  ConversationHost* host = nullptr;
  ConversationPlanning* planning = nullptr;
  PlannerTurn* planner = nullptr;
  SessionOrchestrator* orchestrator = nullptr;  // the planner turn of a chat message
  const TargetResolver* resolver = nullptr;
  ExecutionService* execution = nullptr;  // the precheck after accepted suggestions
  PlanningGates* gates = nullptr;
  std::function<bool()> debug_mode;  // the whole chat text goes to the debug event
};

class PlanningConversationService final : public PlanningConversation {
 public:
  explicit PlanningConversationService(ConversationDeps deps) : d_(std::move(deps)) {}

  Json get_snapshot(const std::string& session_id) override;
  Json submit_user_intent(const std::string& session_id, const std::string& content) override;
  Json update_item_target(const std::string& session_id, const std::string& item_id,
                          const std::optional<std::string>& target_dir, const std::optional<std::string>& target_slot,
                          bool move_to_review) override;
  Json restore_ai_mapping(const std::string& session_id, const std::string& item_id) override;
  Json apply_target_conflict_suggestions(const std::string& session_id) override;

 private:
  // The item's source path: a planner item's (by id or path), else a plan
  // move's source; ITEM_NOT_FOUND otherwise.
  std::string item_source(const OrganizerSession& session, const std::string& item_id) const;
  // Applies a changed task as a manual edit, saves and announces it.
  Json save_manual_edit(const SessionLock& lock, OrganizerSession& session, const OrganizeTask& task,
                        const std::string& diff_kind);

  ConversationDeps d_;
  Logger log_{"quorvane.app.planning"};
};

}  // namespace quorvane::app
