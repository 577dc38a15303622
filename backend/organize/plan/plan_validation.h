#pragma once
// Validation of a complete final plan against the planning scope, and the
// pending plan made from a valid one. A valid final plan moves every scope
// item exactly once, in scope order, into a target that ends with the
// item's own name, outside the review area (and in the incremental mode
// only into the selected target directories), and lists exactly the
// directories its relative targets need. Faults never throw: they are the
// lists of the validation result, which goes back to the model.
// Thread-safe: pure functions.
#include <string>
#include <vector>

#include "backend/organize/plan_records.h"
#include "backend/shared/core/json.h"

namespace quorvane::organize {

// {is_valid, missing, extra, duplicates, order_errors, invalid_lines,
// path_errors, rename_errors, duplicate_mkdirs, missing_mkdirs,
// unused_mkdirs, conflicting_targets, mode_errors, unresolved_items}, every
// key always present; is_valid when the twelve lists from missing to
// mode_errors are empty. A move that leaves its item where it is (target
// equal to the source) needs no directories.
Json validate_final_plan(const std::string& scan_lines, const FinalPlan& plan, const Json& planner_items,
                         const Json& planning_context);
// The same with the plan given as its JSON object (read leniently).
Json validate_final_plan(const std::string& scan_lines, const Json& plan, const Json& planner_items,
                         const Json& planning_context);

// Copies of the moves and unresolved items, directories derived from the
// moves, no user constraints, the pending summary.
PendingPlan pending_from_final(const FinalPlan& plan);

// ['a', "it's", 'c\\d'] — the list as the correction texts print it.
std::string bracket_list(const std::vector<std::string>& items);

}  // namespace quorvane::organize
