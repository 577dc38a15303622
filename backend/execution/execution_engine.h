#pragma once
// Journaled execution of an ExecutionPlan, and the removal of source folders
// that the moves left empty.
//
// execute_plan writes the journal (status "running") before any step and
// sets the folder's latest-execution entry to it at once, so a run cut off
// by a crash is found by recovery and by rollback. Each step is made durable
// at constant cost in the step log (step_log.h): pending before it is taken
// (fdatasync'd), settled right after; a move's folders are synced before its
// settled record is written, which goes to disk with the next record's sync,
// so the log is never more than one step behind; the journal file itself is
// rewritten whole only at checkpoints (when the log has grown as large as
// everything logged before it, so O(n) bytes in all) and at the end.
// Every move is tested again at the moment it runs and uses a no-replace
// rename, so nothing is ever overwritten; a refused move is "skipped", never
// "failed". A MKDIR whose parents are missing creates each of them as its own
// journal item, so rollback can remove them again.
// A step whose way leads through a link (a folder of the plan replaced by
// one, found by the step's test or refused by the no-follow rename or
// folder creation) is "skipped": it never follows the link.
// The run ends "completed" when no step failed, at least one move (if
// there were moves) succeeded, no move was refused because an earlier move
// of the same run had taken its folder away (the plan's own order) and no
// step was refused for a link on its way; otherwise, and when cancelled,
// "partial_failure".
// An error outside the steps (a journal, log or index write) ends the run
// with that error; the journal stays "running" and the next load settles it.
//
// Thread-safe: one engine serves every thread; callers keep two executions
// off one folder (the session's execution guard and folder lock).
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "backend/execution/execution_journals.h"
#include "backend/execution/execution_models.h"
#include "backend/execution/item_mover.h"
#include "backend/execution/path_safety.h"
#include "backend/shared/clock.h"
#include "backend/shared/file_system.h"
#include "backend/shared/logging.h"

namespace quorvane {

struct ExecutionRunOptions {
  // Called after each step is settled on disk: the step's result, the steps
  // done so far and the plan's step count. What it throws ends the run like
  // a journal error.
  std::function<void(const ExecutionItemResult& result, std::size_t done, std::size_t total)> on_step;
  // Asked before each step; true stops the run there (the steps not taken
  // get no journal item).
  std::function<bool()> cancel_requested;
  // The run's id (from next_execution_id), so that a caller can record it
  // before the journal exists; empty: a new one.
  std::string execution_id;
};

class ExecutionEngine {
 public:
  using IdSource = std::function<std::string()>;
  static constexpr std::size_t kDefaultMinFoldBytes = 1 << 20;

  // `new_id` gives execution ids (32 lower-case hex digits); empty: random
  // version-4 UUIDs. The journal is folded once the step log holds at least
  // `min_fold_bytes` and as much as everything logged before.
  ExecutionEngine(FileSystem& fs, const Clock& clock, ExecutionJournals& journals, const PathSafety& safety,
                  IdSource new_id = {}, std::size_t min_fold_bytes = kDefaultMinFoldBytes);

  ExecutionReport execute_plan(const ExecutionPlan& plan, const Json& rule_snapshot = {},
                               const ExecutionRunOptions& options = {});
  // An id for a run, from the engine's id source.
  std::string next_execution_id() const;

  // Source folders strictly below the base folder that hold nothing at all
  // now, deepest first.
  std::vector<std::filesystem::path> get_empty_source_dirs(const ExecutionPlan& plan) const;
  // Removes each that is still an empty folder (never recursively); gives
  // the ones removed.
  std::vector<std::filesystem::path> cleanup_empty_dirs(const std::vector<std::filesystem::path>& paths);

 private:
  FileSystem& fs_;
  const Clock& clock_;
  ExecutionJournals& journals_;
  const PathSafety& safety_;
  IdSource new_id_;
  std::size_t min_fold_bytes_;
  ItemMover mover_;
  Logger log_{"quorvane.execution"};
};

std::string render_execution_report(const ExecutionReport& report);

// A random version-4 UUID as 32 lower-case hex digits.
std::string new_execution_id();

}  // namespace quorvane
