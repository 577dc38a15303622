#pragma once
// The chat model names items by their ids ("F001") and destinations by
// slots ("D001", "Review"), directories or whole targets. These functions
// turn the arguments of the tools submit_plan_diff and
// repair_commit_final_plan into plan records: ids become source paths,
// destinations become targets that keep the item's own name. Faulty entries
// are dropped or kept for apply_plan_diff / validate_final_plan to report;
// nothing here throws.
// Thread-safe: pure functions.
#include <string>

#include "backend/organize/plan_records.h"
#include "backend/shared/core/json.h"

namespace quorvane::organize {

// A known id gives its item's source path; a known source path gives
// itself; anything else comes back trimmed; blank gives "".
std::string planner_source_from_item_id(const std::string& item_id, const Json& planner_items);
// The item id of a source path, else the path itself.
std::string planner_id_from_source(const std::string& source, const Json& planner_items);

// The arguments read as they stand (sessions without planner items), where
// a value of the wrong kind reads as text or is skipped, never thrown at.
PlanDiff read_plan_diff_args(const Json& arguments);
FinalPlan read_final_plan_args(const Json& arguments);

// submit_plan_diff arguments (an object; anything else is an empty diff).
PlanDiff translate_plan_diff_args(const Json& arguments, const Json& planner_items, const Json& planning_context);
// repair_commit_final_plan arguments: directories as given, moves and
// unresolved items translated like a diff's.
FinalPlan translate_final_plan_args(const Json& arguments, const Json& planner_items, const Json& planning_context);

}  // namespace quorvane::organize
