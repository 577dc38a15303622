/*
 * Tells which named set a session stage belongs to, refuses work in the wrong stage, and derives
 * the task phase and the stage that follows a stored plan. The checks all go through
 * normalize_stage, so " Planning " counts as "planning". The guards return quietly when the stage
 * fits and throw a conflict otherwise.
 */
#include "backend/app/sessions/session_constants.h"

#include <algorithm>

#include "backend/shared/errors.h"
#include "backend/shared/record_fields.h"

namespace quorvane {

std::string normalize_stage(StageText stage) {
  if (!stage) return {};
  return record::lower(record::trim(std::string(*stage)));
}

// The stage is lower-cased and trimmed, so an expected text with capitals or outer spaces matches
// nothing. A null stage equals an empty expected text.
bool is_stage(StageText stage, std::string_view expected) { return normalize_stage(stage) == expected; }

bool is_stage_in(StageText stage, StageSet allowed) {
  const std::string s = normalize_stage(stage);
  return std::find(allowed.begin(), allowed.end(), s) != allowed.end();
}

bool is_stage_in(StageText stage, std::initializer_list<std::string_view> allowed) {
  // Building the StageSet explicitly picks the other overload; passing the list itself would call
  // this one again. The span only borrows the list, which outlives the call.
  return is_stage_in(stage, StageSet(allowed.begin(), allowed.size()));
}

bool is_terminal_stage(StageText stage) { return is_stage_in(stage, TERMINAL_STAGES); }
bool is_locked_stage(StageText stage) { return is_stage_in(stage, LOCKED_STAGES); }
bool is_planning_mutable_stage(StageText stage) { return is_stage_in(stage, PLANNING_MUTABLE_STAGES); }
bool is_recovery_stage(StageText stage) { return is_stage_in(stage, RECOVERY_STAGES); }
bool is_reclaimable_lock_stage(StageText stage) { return is_stage_in(stage, RECLAIMABLE_LOCK_STAGES); }

void ensure_stage(StageText stage, std::string_view expected, const std::string& error_code) {
  if (!is_stage(stage, expected)) throw conflict(error_code);
}

void ensure_stage_in(StageText stage, StageSet allowed, const std::string& error_code) {
  if (!is_stage_in(stage, allowed)) throw conflict(error_code);
}

void ensure_stage_in(StageText stage, std::initializer_list<std::string_view> allowed, const std::string& error_code) {
  if (!is_stage_in(stage, allowed)) throw conflict(error_code);
}

void ensure_not_locked(StageText stage) {
  // Locked stages get their own code, so callers can tell them from the default
  // SESSION_STAGE_CONFLICT.
  if (is_locked_stage(stage)) throw conflict(SESSION_LOCKED);
}

void ensure_mutable_stage(StageText stage) { ensure_stage_in(stage, PLANNING_MUTABLE_STAGES); }

std::string task_phase_for_stage(StageText stage) {
  const std::string s = normalize_stage(stage);
  if (s == STAGE_SCANNING) return TASK_PHASE_ANALYZING;
  if (s == STAGE_PLANNING || s == STAGE_READY_FOR_PRECHECK) return TASK_PHASE_PLANNING;
  if (s == STAGE_READY_TO_EXECUTE) return TASK_PHASE_REVIEWING;
  if (s == STAGE_EXECUTING) return TASK_PHASE_EXECUTING;
  if (s == STAGE_COMPLETED || s == STAGE_ABANDONED || s == STAGE_STALE || s == STAGE_INTERRUPTED)
    return TASK_PHASE_DONE;
  return TASK_PHASE_SETUP;
}

std::string planning_stage_for(std::size_t move_count, std::size_t unresolved_count) {
  // Unresolved items outrank moves: 5 moves with 1 unresolved stay in planning, 5 with none go to
  // ready_for_precheck.
  if (unresolved_count > 0) return STAGE_PLANNING;
  if (move_count > 0) return STAGE_READY_FOR_PRECHECK;
  return STAGE_PLANNING;
}

std::string planning_stage_for(const PendingPlan& plan) {
  return planning_stage_for(plan.moves.size(), plan.unresolved_items.size());
}

}  // namespace quorvane
