#pragma once
// Plan records passed between planning, the session and execution: one move,
// a rename of a first-level target directory, the model's plan diff, the
// editable pending plan, the final plan and the page's display hint. Plain
// values; readers take a JSON object, ignore unknown keys and read a missing
// key or a null as the field's default. Paths are never checked here.
// Thread-safe: plain values.
#include <string>
#include <vector>

#include "backend/shared/core/json.h"

namespace quorvane {

struct PlanMove {
  std::string source;
  std::string target;
  std::string raw;

  // raw when set, else MOVE "source" "target".
  std::string to_move_command() const;
  Json to_dict() const;
  static PlanMove from_dict(const Json& data);
  bool operator==(const PlanMove&) const = default;
};

// JSON keys are "from" and "to".
struct PlanDirectoryRename {
  std::string from_name;
  std::string to_name;

  Json to_dict() const;
  static PlanDirectoryRename from_dict(const Json& data);
  bool operator==(const PlanDirectoryRename&) const = default;
};

struct PlanDiff {
  std::vector<PlanDirectoryRename> directory_renames;
  std::vector<PlanMove> move_updates;
  std::vector<std::string> unresolved_adds;
  std::vector<std::string> unresolved_removals;

  Json to_dict() const;
  static PlanDiff from_dict(const Json& data);
  bool operator==(const PlanDiff&) const = default;
};

struct PendingPlan {
  std::vector<std::string> directories;
  std::vector<PlanMove> moves;
  std::vector<std::string> user_constraints;
  std::vector<std::string> unresolved_items;
  std::string summary;

  // A copy whose directories are derived from the moves.
  PendingPlan with_derived_directories() const;
  // No moves and no directories (unresolved items alone count as empty).
  bool is_empty() const;
  Json to_dict() const;
  // The stored directory list is never trusted: it is derived again.
  static PendingPlan from_dict(const Json& data);
  bool operator==(const PendingPlan&) const = default;
};

struct FinalPlan {
  std::vector<std::string> directories;  // as stored, not derived
  std::vector<PlanMove> moves;
  std::vector<std::string> unresolved_items;
  std::string summary;

  Json to_dict() const;
  static FinalPlan from_dict(const Json& data);
  bool operator==(const FinalPlan&) const = default;
};

struct PlanDisplayRequest {
  std::string focus = "summary";
  std::string summary;
  std::string reason;

  Json to_dict() const;
  bool operator==(const PlanDisplayRequest&) const = default;
};

// Every proper parent directory of every move target that splits as a clean
// relative path, sorted by lower-cased text.
std::vector<std::string> derive_directories_from_moves(const std::vector<PlanMove>& moves);

}  // namespace quorvane
