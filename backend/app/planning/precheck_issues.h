#pragma once
// The issue rows of a precheck: one per blocking error and per warning,
// each with the planner ids of the items its message names, one warning per
// skipped move naming that move's item (its message names the target, which
// the move kept may share), and one row for the moves that go to the review
// area.
// Thread-safe: pure functions.
#include <map>
#include <string>
#include <vector>

#include "backend/shared/core/json.h"

namespace quorvane {
struct PlanMove;

// A move the precheck skips: the warning's text and the skipped item's id.
struct SkipLine {
  std::string message;
  std::string item_id;  // empty: found from the message like a warning's
};

// `planner_items_by_source`: source path -> planner id.
std::vector<std::string> related_item_ids_for_message(const std::string& message,
                                                      const std::map<std::string, std::string>& planner_items_by_source,
                                                      const std::vector<PlanMove>& moves);
Json precheck_issues(const std::vector<std::string>& blocking_errors, const std::vector<std::string>& warnings,
                     const std::vector<SkipLine>& skips, const std::vector<PlanMove>& moves,
                     const std::map<std::string, std::string>& planner_items_by_source);

}  // namespace quorvane
