#pragma once
// Applying the model's plan diff to the pending plan of a session, and the
// summaries of a plan and of a change between two plans. Faulty updates are
// reported in the error list and skipped; the plan is returned even then
// (the organiser discards it). Inputs are never changed.
// Thread-safe: pure functions.
#include <optional>
#include <string>
#include <vector>

#include "backend/organize/plan_records.h"
#include "backend/shared/core/json.h"

namespace quorvane::organize {

struct PlanDiffOutcome {
  PendingPlan plan;
  std::vector<std::string> change_summary;
  std::vector<std::string> errors;
};

// `valid_sources`: the planning scope; when given, updates of other
// sources are refused, source letter case follows the scope (an exact
// match first), and every scope source without a move stays in place.
// In the incremental mode renames are refused and target directories must
// pass incremental_target_dir_allowed. Unresolved entries are removed when
// a removal (or a move out of the review area) names the same path, a free
// note after the path allowed ("a.txt 需要确认", "a.txt（待定）"); a mere
// substring never matches, so "a.txt" leaves "data.txt" alone.
PlanDiffOutcome apply_plan_diff(const PendingPlan* current, const PlanDiff& diff,
                                const std::optional<std::vector<std::string>>& valid_sources,
                                const Json& planning_context);
// The same with the diff given as its JSON object (read leniently).
PlanDiffOutcome apply_plan_diff(const PendingPlan* current, const Json& diff,
                                const std::optional<std::vector<std::string>>& valid_sources,
                                const Json& planning_context);

// True when the unresolved entry is settled by the removal text.
bool unresolved_entry_matches(const std::string& entry, const std::string& removal);

// "已分类 X 项，待移动 Y 项，待确认 Z 项".
std::string system_pending_summary(const PendingPlan& plan);
// The lines of what changed from `previous` to `updated` (directories,
// moves, unresolved entries), the updated summary first;
// "计划未发生结构性变化" when there is nothing to say.
std::vector<std::string> build_plan_change_summary(const PendingPlan& previous, const PendingPlan& updated);

}  // namespace quorvane::organize
