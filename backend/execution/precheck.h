#pragma once
// Precheck: turns a plan into an ExecutionPlan in its fixed execution order
// (MKDIR steps as given, then moves deepest source first, equal depths by
// item id) and says, before anything is touched, which moves will be skipped
// and why, which deserve a warning, and whether anything can run at all. A
// problem of one item never blocks the batch. Execution repeats the per-item
// tests at the moment of each move; these skips only announce them.
// Skip reasons, in the order they are tested: duplicate_target,
// link_in_path (a folder on the way to the source or destination is a link,
// which the moves never pass through), source_missing (name_not_utf8 when
// the missing name is the stored text of a name that is not UTF-8 and is
// there under its own bytes), (same path: executable), target_exists,
// self_subpath, parent_missing, not_movable, protected_path (a source or
// destination that the protected-folder table covers). A destination that a
// MKDIR step of the plan creates (or creates as a parent) counts as
// existing: it will by then. Texts name the session folder by its name.
// Plans are built with no link followed below the session folder (and the
// mapped plan's chosen folders): their relative parts are joined as written.
// Thread-safe: no state of its own beyond references fixed at construction.
#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backend/execution/execution_models.h"
#include "backend/execution/path_safety.h"
#include "backend/organize/plan_records.h"
#include "backend/shared/core/json.h"
#include "backend/shared/file_system.h"

namespace quorvane {

// The execution order of moves: by (minus the number of components of the
// source, item id), no source counting as depth 0, and as given among equal
// keys. Each source's components are counted once, not at every comparison.
long source_depth(const std::optional<std::filesystem::path>& source);
template <class Action>
void sort_into_execution_order(std::vector<Action>& actions,
                               const std::optional<std::filesystem::path> Action::*source) {
  std::vector<std::pair<long, std::size_t>> keys;
  keys.reserve(actions.size());
  for (std::size_t i = 0; i < actions.size(); ++i) keys.emplace_back(-source_depth(actions[i].*source), i);
  std::stable_sort(keys.begin(), keys.end(), [&actions](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return actions[a.second].item_id < actions[b.second].item_id;
  });
  std::vector<Action> sorted;
  sorted.reserve(actions.size());
  for (const auto& key : keys) sorted.push_back(std::move(actions[key.second]));
  actions = std::move(sorted);
}
std::vector<ExecutionAction> sort_move_actions(std::vector<ExecutionAction> actions);

class Precheck {
 public:
  Precheck(FileSystem& fs, const PathSafety& safety) : fs_(fs), safety_(safety) {}

  ExecutionPlan build_execution_plan_from_mapped(const MappedExecutionPlan& mapped) const;
  // From a final plan of relative paths under `base`. A directory, source or
  // target that is not a clean relative path (empty, absolute, "." or ".."
  // parts) fails with ServiceError EXECUTION_PLAN_PATH_INVALID: it would
  // reach outside the folder.
  ExecutionPlan build_execution_plan(const FinalPlan& plan, const std::filesystem::path& base) const;
  // A command object {"commands", "mkdirs": [dir], "moves": [{source, target, raw?}]},
  // or any other object read as a final plan; anything but an object fails
  // with "不支持的执行计划输入类型: " and the JSON type's name.
  ExecutionPlan build_execution_plan(const Json& plan, const std::filesystem::path& base) const;

  PrecheckResult validate_execution_preconditions(const ExecutionPlan& plan) const;
  // Items the plan moves away while other steps put something at their
  // place or inside them: what those steps do would depend on which runs
  // first (files moved into a folder and then along with it, or skipped
  // for a missing parent). One text per such item, naming it and how many
  // steps aim at it; then one per item that several steps move to
  // different places (a file that is also a source of its own besides its
  // folder's contents): only the first would run. The session service
  // makes them blocking errors.
  std::vector<std::string> order_conflicts(const ExecutionPlan& plan) const;
  std::string render_execution_preview(const ExecutionPlan& plan, const PrecheckResult& result) const;

  // The destination's nearest existing ancestor lies on another volume than
  // the source (by drive letter when both texts carry one, else by device).
  bool crosses_volumes(const std::filesystem::path& source, const std::filesystem::path& target) const;

 private:
  ExecutionPlan plan_from_relative(const std::vector<std::string>& directories, const std::vector<PlanMove>& moves,
                                   const std::filesystem::path& base) const;

  FileSystem& fs_;
  const PathSafety& safety_;
};

}  // namespace quorvane
