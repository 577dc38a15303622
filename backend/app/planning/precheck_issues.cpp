/*
 * Flattens the outcome of a precheck into one JSON array of rows, in a fixed order: blocking
 * errors, warnings, skipped moves, then a summary of the moves bound for review. Messages carry no
 * item ids, so these are recovered by searching the text for the paths of the planned moves. An
 * item unknown to the planner is identified by its normalised source path instead.
 */
#include "backend/app/planning/precheck_issues.h"

#include <set>

#include <nlohmann/json.hpp>

#include "backend/organize/plan_records.h"
#include "backend/shared/path_utils.h"
#include "backend/shared/review.h"

namespace quorvane {

std::vector<std::string> related_item_ids_for_message(const std::string& message,
                                                      const std::map<std::string, std::string>& planner_items_by_source,
                                                      const std::vector<PlanMove>& moves) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  // Searching for an empty string succeeds at position 0, so without the first test a move with an
  // empty path would match every message.
  auto occurs = [&](const std::string& s) { return !s.empty() && message.find(s) != std::string::npos; };
  for (auto& move : moves) {
    // The lookup uses the normalised source, so the map's keys must be normalised the same way;
    // the target is searched for as the move holds it.
    std::string source = normalize_path(move.source);
    if (!occurs(source) && !occurs(move.target)) continue;
    auto it = planner_items_by_source.find(source);
    std::string id = it != planner_items_by_source.end() && !it->second.empty() ? it->second : source;
    // The set drops repeated ids while the vector keeps the order of the moves.
    if (!id.empty() && seen.insert(id).second) out.push_back(id);
  }
  return out;
}

Json precheck_issues(const std::vector<std::string>& blocking_errors, const std::vector<std::string>& warnings,
                     const std::vector<SkipLine>& skips, const std::vector<PlanMove>& moves,
                     const std::map<std::string, std::string>& planner_items_by_source) {
  Json rows = Json::array();
  auto row = [&](const std::string& id, const char* severity, const char* type, const std::string& message,
                 std::vector<std::string> related) {
    rows.push_back({{"id", id},
                    {"severity", severity},
                    {"issue_type", type},
                    {"message", message},
                    {"related_item_ids", std::move(related)}});
  };
  auto named = [&](const std::string& message) {
    return related_item_ids_for_message(message, planner_items_by_source, moves);
  };
  for (std::size_t i = 0; i < blocking_errors.size(); ++i)
    row("blocking-" + std::to_string(i + 1), "blocking", "precheck_blocking_error", blocking_errors[i],
        named(blocking_errors[i]));
  // One counter runs through both loops so that row ids stay unique: two warnings and one skip
  // become warning-1, warning-2 and warning-3.
  std::size_t warning = 0;
  for (const std::string& message : warnings)
    row("warning-" + std::to_string(++warning), "warning", "precheck_warning", message, named(message));
  for (const SkipLine& skip : skips)
    row("warning-" + std::to_string(++warning), "warning", "precheck_warning", skip.message,
        skip.item_id.empty() ? named(skip.message) : std::vector<std::string>{skip.item_id});
  std::vector<std::string> review_ids;
  std::set<std::string> seen;
  std::size_t review_moves = 0;
  for (auto& move : moves) {
    // The whole parent text must equal the review directory's name for a move to count.
    if (parent_path_text(move.target) != REVIEW_DIR_NAME) continue;
    // Moves are counted before ids are deduplicated: three moves of which two share a source give
    // a message saying 3 and two related ids.
    ++review_moves;
    std::string source = normalize_path(move.source);
    auto it = planner_items_by_source.find(source);
    std::string id = it != planner_items_by_source.end() && !it->second.empty() ? it->second : source;
    if (!id.empty() && seen.insert(id).second) review_ids.push_back(id);
  }
  if (review_moves > 0)
    rows.push_back({{"id", "review-items"},
                    {"severity", "review"},
                    {"issue_type", "review_items"},
                    {"message", "这次有 " + std::to_string(review_moves) + " 项会先进入待确认区，建议执行前先核对。"},
                    {"related_item_ids", review_ids}});
  return rows;
}

}  // namespace quorvane
