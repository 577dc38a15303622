#pragma once
// Session stages, the named stage sets, task phases and the stage guards.
// Every guard normalises the stage first (trimmed, lower-cased; null is the
// empty text, which belongs to no set). The review area's names are passed
// on from one place.
// Thread-safe: constants and pure functions.
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "backend/organize/plan_records.h"
#include "backend/shared/review.h"

namespace quorvane {

inline constexpr const char* STAGE_DRAFT = "draft";
inline constexpr const char* STAGE_SCANNING = "scanning";
inline constexpr const char* STAGE_SELECTING_INCREMENTAL_SCOPE = "selecting_incremental_scope";
inline constexpr const char* STAGE_PLANNING = "planning";
inline constexpr const char* STAGE_READY_FOR_PRECHECK = "ready_for_precheck";
inline constexpr const char* STAGE_READY_TO_EXECUTE = "ready_to_execute";
inline constexpr const char* STAGE_EXECUTING = "executing";
inline constexpr const char* STAGE_ROLLING_BACK = "rolling_back";
inline constexpr const char* STAGE_COMPLETED = "completed";
inline constexpr const char* STAGE_ABANDONED = "abandoned";
inline constexpr const char* STAGE_STALE = "stale";
inline constexpr const char* STAGE_INTERRUPTED = "interrupted";

inline constexpr const char* TASK_PHASE_SETUP = "setup";
inline constexpr const char* TASK_PHASE_ANALYZING = "analyzing";
inline constexpr const char* TASK_PHASE_PLANNING = "planning";
inline constexpr const char* TASK_PHASE_REVIEWING = "reviewing";
inline constexpr const char* TASK_PHASE_EXECUTING = "executing";
inline constexpr const char* TASK_PHASE_DONE = "done";

inline constexpr const char* SESSION_STAGE_CONFLICT = "SESSION_STAGE_CONFLICT";
inline constexpr const char* SESSION_LOCKED = "SESSION_LOCKED";
// last_error of a planner run that no longer runs (a restart, the service's stop).
inline constexpr const char* PLANNING_INTERRUPTED_ERROR = "planning_interrupted";

// The integrity-flag key of a session completed because its folder was empty.
inline constexpr const char* EMPTY_SCAN_RESULT_FLAG = "empty_scan_result";

// A set of stage names; the named sets below convert to it, and so does a
// braced list: is_stage_in(stage, {"draft", "planning"}).
using StageSet = std::span<const std::string_view>;

inline constexpr std::string_view TERMINAL_STAGES[] = {"abandoned", "completed", "stale"};
inline constexpr std::string_view LOCKED_STAGES[] = {"scanning", "executing", "rolling_back"};
inline constexpr std::string_view PLANNING_MUTABLE_STAGES[] = {"planning", "ready_for_precheck"};
inline constexpr std::string_view RECOVERY_STAGES[] = {"stale", "interrupted"};
inline constexpr std::string_view RECLAIMABLE_LOCK_STAGES[] = {"abandoned", "completed", "stale"};

// A stage as text or null (nullopt).
using StageText = std::optional<std::string_view>;

std::string normalize_stage(StageText stage);
// The expected stage is compared as given, not normalised.
bool is_stage(StageText stage, std::string_view expected);
bool is_stage_in(StageText stage, StageSet allowed);
bool is_stage_in(StageText stage, std::initializer_list<std::string_view> allowed);
bool is_terminal_stage(StageText stage);
bool is_locked_stage(StageText stage);
bool is_planning_mutable_stage(StageText stage);
bool is_recovery_stage(StageText stage);
bool is_reclaimable_lock_stage(StageText stage);

// Refuse with conflict(error_code) unless the guard holds.
void ensure_stage(StageText stage, std::string_view expected, const std::string& error_code = SESSION_STAGE_CONFLICT);
void ensure_stage_in(StageText stage, StageSet allowed, const std::string& error_code = SESSION_STAGE_CONFLICT);
void ensure_stage_in(StageText stage, std::initializer_list<std::string_view> allowed,
                     const std::string& error_code = SESSION_STAGE_CONFLICT);

// SESSION_LOCKED for a locked stage.
void ensure_not_locked(StageText stage);
// SESSION_STAGE_CONFLICT unless the plan may be edited (planning,
// ready_for_precheck).
void ensure_mutable_stage(StageText stage);

// The task phase of a stage; unknown, empty and rolling_back give "setup".
std::string task_phase_for_stage(StageText stage);

// Stage after a plan is stored: unresolved items -> planning; else moves ->
// ready_for_precheck; else planning.
std::string planning_stage_for(const PendingPlan& plan);
std::string planning_stage_for(std::size_t move_count, std::size_t unresolved_count);

}  // namespace quorvane
