#pragma once
// Rollback of one execution from its journal: every item the execution moved
// goes back where it was (missing parent folders are made again), every
// folder it created is removed once it is empty again, newest first. Nothing
// is ever overwritten or deleted: a step that cannot be taken back safely is
// skipped with its reason and the others go ahead; an item is called back in
// place only when what stands there has the size and modification time the
// journal recorded. The outcome is appended to the journal as a rollback
// attempt; a full success sets "rolled_back" and drops the folder's
// latest-execution entry when it names this journal, anything else sets
// "rollback_partial_failure". A journal that is running or already rolled
// back is refused (SESSION_STAGE_CONFLICT).
// The journal's paths are taken as it recorded them (resolved then), no link
// followed: a step whose way now leads through a link (a folder of the run,
// or the folder itself, swapped for one) is skipped, never redirected; the
// moves' no-follow rename refuses what the step's own test did not see.
// Each move back is logged before and after it is taken (<id>.undo.jsonl,
// with the identity of a cross-volume copy), so that a rollback cut off by a
// crash is settled from the disk when the next one starts: a copy that
// reached its place has its source remainder removed, one that did not is
// removed itself.
// Thread-safe: no state of its own; callers hold the folder lock for the
// whole rollback so no execution or other rollback of the folder runs.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "backend/execution/execution_journals.h"
#include "backend/execution/execution_models.h"
#include "backend/execution/item_mover.h"
#include "backend/execution/step_log.h"
#include "backend/shared/core/json.h"
#include "backend/shared/file_system.h"
#include "backend/shared/logging.h"

namespace quorvane {

inline constexpr const char* ACTION_RMDIR = "RMDIR";

struct RollbackAction {
  std::string type;              // MOVE or RMDIR
  std::filesystem::path source;  // MOVE: where the item is now; RMDIR: the folder
  std::filesystem::path target;  // MOVE: where it was; RMDIR: the folder again
  std::string raw;
  std::string item_id;
  std::string source_ref_id;
  std::string target_slot_id;
  std::string display_name;
  // The moved file's identity as the journal recorded it (regular files only).
  std::optional<std::int64_t> size_bytes;
  std::optional<double> mtime;
};

struct RollbackPlan {
  std::string execution_id;
  std::filesystem::path target_dir;
  std::vector<RollbackAction> actions;
};

struct RollbackItemSkip {
  std::string reason;  // link_in_path, source_missing, target_exists, invalid_dir, dir_not_empty
  std::string message;
  std::string action_type;
  std::optional<std::string> source;
  std::optional<std::string> target;
  std::optional<std::string> item_id;
  std::optional<std::string> display_name;

  Json to_dict() const;  // exactly these seven keys, in this order
};

struct RollbackPrecheckResult {
  bool can_execute = false;
  std::vector<std::string> blocking_errors;
  std::vector<std::string> warnings;
  std::vector<RollbackItemSkip> item_skips;
};

struct RollbackItemResult {
  RollbackAction action;
  std::string status;  // success, skipped, failed
  std::string message;
};

struct RollbackReport {
  int success_count = 0;
  int failure_count = 0;
  std::vector<RollbackItemResult> results;
  int skipped_count = 0;
};

class RollbackEngine {
 public:
  RollbackEngine(FileSystem& fs, ExecutionJournals& journals);

  std::optional<ExecutionJournal> load_latest_execution_for_directory(const std::string& folder);
  RollbackPlan build_rollback_plan(const ExecutionJournal& journal) const;
  // Simulates the plan without touching the disk, after what the next run
  // will settle of a rollback cut off by a crash: an item a step has put
  // back is found where that step put it, with what it holds, and a step
  // that is back already is no skip. A folder that cannot be listed fails
  // the precheck with that error.
  RollbackPrecheckResult validate_rollback_preconditions(const RollbackPlan& plan) const;
  // Settles what a crashed earlier rollback of the same journal left first.
  RollbackReport execute_rollback_plan(const RollbackPlan& plan);
  // Records the attempt in the journal (loaded afresh by its id) and settles
  // its status and the folder's index entry; gives the journal as saved.
  ExecutionJournal finalize_rollback_state(const ExecutionJournal& journal, const RollbackReport& report);
  void save_execution_journal(const ExecutionJournal& journal);

  // The whole rollback of one journal: refuses a running or rolled-back
  // journal, then plans, executes and finalizes.
  RollbackReport rollback_journal(const ExecutionJournal& journal);

 private:
  // The moves back that a rollback cut off by a crash left logged but unsettled.
  struct PendingUndo {
    std::filesystem::path source, target;
    Json context;
    std::optional<StagedCopy> staged;
  };
  std::vector<PendingUndo> pending_undo_steps(const std::string& execution_id) const;
  void settle_interrupted_rollback(const std::string& execution_id);
  ExecutionJournal record_attempt(ExecutionJournal fresh, const RollbackReport& report);

  FileSystem& fs_;
  ExecutionJournals& journals_;
  ItemMover mover_;
  Logger log_{"quorvane.rollback"};
};

std::string render_rollback_preview(const RollbackPlan& plan, const RollbackPrecheckResult& result);
std::string render_rollback_report(const RollbackReport& report);

}  // namespace quorvane
