#pragma once
// Converts between the organiser's moves (source path -> target path) and the
// task's mappings (source id -> target slot with a status) for one session
// folder, and carries out the two manual operations on mappings: assigning an
// item to a directory by hand and restoring the model's choice. Every
// operation returns a new task and leaves the given one unchanged, so a
// refusal changes nothing.
// Thread-safe: immutable after construction; touches the disk only to
// resolve paths.
#include <filesystem>
#include <string>

#include "backend/shared/clock.h"

namespace quorvane {
struct OrganizeTask;
struct PendingPlan;
}  // namespace quorvane

namespace quorvane {

class TaskPlannerAdapter {
 public:
  // `strict_targets`: moves may only use directories that are already slots
  // of the task (incremental sessions).
  TaskPlannerAdapter(const std::filesystem::path& base_dir, const Clock& clock, bool strict_targets = false);

  // `previous`: the plan the task was made from, if known. A move whose
  // directory is unchanged keeps that plan's target name, so an accepted
  // conflict name ("report (2).pdf") survives edits of other items.
  PendingPlan to_pending_plan(const OrganizeTask& task, const PendingPlan* previous = nullptr) const;
  OrganizeTask apply_pending_plan(const OrganizeTask& task, const PendingPlan& plan) const;
  // Refuses with ServiceError not_found "ITEM_NOT_FOUND".
  OrganizeTask assign_mapping(const OrganizeTask& task, const std::string& source_relpath,
                              const std::string& target_dir, bool user_overridden = true) const;
  // Refuses with "ITEM_NOT_FOUND" or conflict "AI_SUGGESTION_NOT_FOUND".
  OrganizeTask restore_ai_mapping(const OrganizeTask& task, const std::string& source_relpath) const;

  const std::filesystem::path& base_dir() const { return base_dir_; }
  bool strict_targets() const { return strict_; }

 private:
  std::filesystem::path base_dir_;
  const Clock& clock_;
  bool strict_;
};

}  // namespace quorvane
