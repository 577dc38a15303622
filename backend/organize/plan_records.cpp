/*
 * Converts the plan records to and from JSON and derives a plan's directories from its moves. The
 * to_dict and from_dict of one record use the same keys, and the plans and diffs nest the records
 * of their moves and renames. PendingPlan treats its directories as a product of the moves and
 * recomputes them on reading, while FinalPlan keeps the list it was given.
 */
#include "backend/organize/plan_records.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "backend/shared/path_utils.h"
#include "backend/shared/record_lists.h"

namespace quorvane {

namespace rf = record;

std::string PlanMove::to_move_command() const {
  // A stored `raw` wins, so code that changes source or target must also clear or update it for
  // the text to follow.
  if (!raw.empty()) return raw;
  return "MOVE \"" + source + "\" \"" + target + "\"";
}

Json PlanMove::to_dict() const {
  Json j = rf::object_for(3);
  j["source"] = source;
  j["target"] = target;
  j["raw"] = raw;
  return j;
}

PlanMove PlanMove::from_dict(const Json& d) {
  return {rf::text(d, "source"), rf::text(d, "target"), rf::text(d, "raw")};
}

// The keys are "from" and "to", unlike the field names, and match those read from the tool
// arguments.
Json PlanDirectoryRename::to_dict() const {
  Json j = Json::object();
  j["from"] = from_name;
  j["to"] = to_name;
  return j;
}

PlanDirectoryRename PlanDirectoryRename::from_dict(const Json& d) { return {rf::text(d, "from"), rf::text(d, "to")}; }

Json PlanDiff::to_dict() const {
  Json j = Json::object();
  j["directory_renames"] = rf::records_json(directory_renames);
  j["move_updates"] = rf::records_json(move_updates);
  j["unresolved_adds"] = rf::as_json(unresolved_adds);
  j["unresolved_removals"] = rf::as_json(unresolved_removals);
  return j;
}

PlanDiff PlanDiff::from_dict(const Json& d) {
  PlanDiff p;
  p.directory_renames = rf::records<PlanDirectoryRename>(d, "directory_renames");
  p.move_updates = rf::records<PlanMove>(d, "move_updates");
  p.unresolved_adds = rf::text_list(d, "unresolved_adds");
  p.unresolved_removals = rf::text_list(d, "unresolved_removals");
  return p;
}

// Works on a copy; this plan keeps its own directories.
PendingPlan PendingPlan::with_derived_directories() const {
  PendingPlan p = *this;
  p.directories = derive_directories_from_moves(moves);
  return p;
}

// Unresolved items, constraints and a summary do not count: a plan holding only those is still
// empty.
bool PendingPlan::is_empty() const { return moves.empty() && directories.empty(); }

Json PendingPlan::to_dict() const {
  Json j = Json::object();
  j["directories"] = rf::as_json(directories);
  j["moves"] = rf::records_json(moves);
  j["user_constraints"] = rf::as_json(user_constraints);
  j["unresolved_items"] = rf::as_json(unresolved_items);
  j["summary"] = summary;
  return j;
}

PendingPlan PendingPlan::from_dict(const Json& d) {
  PendingPlan p;
  p.directories = rf::text_list(d, "directories");
  p.moves = rf::records<PlanMove>(d, "moves");
  p.user_constraints = rf::text_list(d, "user_constraints");
  p.unresolved_items = rf::text_list(d, "unresolved_items");
  p.summary = rf::text(d, "summary");
  // Replaces the directories read above, so a stored list that disagrees with the moves does not
  // survive loading.
  return p.with_derived_directories();
}

Json FinalPlan::to_dict() const {
  Json j = Json::object();
  j["directories"] = rf::as_json(directories);
  j["moves"] = rf::records_json(moves);
  j["unresolved_items"] = rf::as_json(unresolved_items);
  j["summary"] = summary;
  return j;
}

FinalPlan FinalPlan::from_dict(const Json& d) {
  FinalPlan p;
  // Kept as stored, because validate_final_plan has to judge the list itself.
  p.directories = rf::text_list(d, "directories");
  p.moves = rf::records<PlanMove>(d, "moves");
  p.unresolved_items = rf::text_list(d, "unresolved_items");
  p.summary = rf::text(d, "summary");
  return p;
}

Json PlanDisplayRequest::to_dict() const {
  Json j = Json::object();
  j["focus"] = focus;
  j["summary"] = summary;
  j["reason"] = reason;
  return j;
}

// Every parent level of each target, once: "Docs/2024/a.txt" gives "Docs" and "Docs/2024". Targets
// that do not split as relative paths, or have a single segment, contribute nothing.
std::vector<std::string> derive_directories_from_moves(const std::vector<PlanMove>& moves) {
  std::set<std::string> dirs;
  for (const auto& m : moves) {
    auto parts = split_relative_parts(m.target);
    if (!parts || parts->size() < 2) continue;
    std::string prefix;
    // Stops before the last segment, which is the item's name.
    for (std::size_t i = 0; i + 1 < parts->size(); ++i) {
      prefix += (i ? "/" : "") + (*parts)[i];
      dirs.insert(prefix);
    }
  }
  std::vector<std::string> out(dirs.begin(), dirs.end());
  // Orders without regard to case. The set delivers byte order and the stable sort keeps it among
  // equals, so "Docs" comes before "docs" whatever the order of the moves.
  std::stable_sort(out.begin(), out.end(),
                   [](const std::string& a, const std::string& b) { return rf::lower(a) < rf::lower(b); });
  return out;
}

}  // namespace quorvane
