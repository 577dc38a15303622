#include "backend/app/planning/precheck_issues.h"

#include <set>

#include <nlohmann/json.hpp>

#include "backend/organize/models.h"
#include "backend/shared/path_utils.h"
#include "backend/shared/review.h"

namespace quorvane {

std::vector<std::string> related_item_ids_for_message(const std::string& message,
                                                      const std::map<std::string, std::string>& planner_items_by_source,
                                                      const std::vector<PlanMove>& moves) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  auto occurs = [&](const std::string& s) { return !s.empty() && message.find(s) != std::string::npos; };
  for (auto& move : moves) {
    std::string source = normalize_path(move.source);
    if (!occurs(source) && !occurs(move.target)) continue;
    auto it = planner_items_by_source.find(source);
    std::string id = it != planner_items_by_source.end() && !it->second.empty() ? it->second : source;
    if (!id.empty() && seen.insert(id).second) out.push_back(id);
  }
  return out;
}

Json precheck_issues(const std::vector<std::string>& blocking_errors, const std::vector<std::string>& warnings,
                     const std::vector<PlanMove>& moves,
                     const std::map<std::string, std::string>& planner_items_by_source) {
  Json rows = Json::array();
  auto add = [&](const std::string& prefix, const char* severity, const char* type,
                 const std::vector<std::string>& messages) {
    for (std::size_t i = 0; i < messages.size(); ++i)
      rows.push_back({{"id", prefix + std::to_string(i + 1)},
                      {"severity", severity},
                      {"issue_type", type},
                      {"message", messages[i]},
                      {"related_item_ids", related_item_ids_for_message(messages[i], planner_items_by_source, moves)}});
  };
  add("blocking-", "blocking", "precheck_blocking_error", blocking_errors);
  add("warning-", "warning", "precheck_warning", warnings);
  std::vector<std::string> review_ids;
  std::set<std::string> seen;
  std::size_t review_moves = 0;
  for (auto& move : moves) {
    if (parent_path_text(move.target) != REVIEW_DIR_NAME) continue;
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
