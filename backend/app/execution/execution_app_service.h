#pragma once
// The session-level face of execution: the precheck of a session's plan
// (summary, move preview, conflict suggestions), the return to planning,
// the journaled execution, the rollback of the session's own run (the
// journal its last_journal_id names; the folder's latest only for a session
// that names none) or of a journal named by its id, and the removal of
// folders the execution left empty. A session whose journal was rolled back
// on disk but not yet in the session (a crash between the two writes) is
// settled from the journal's last attempt. A rollback with nothing to undo
// (no journal to be found, or the session's run rolled back and recorded)
// is refused with NOTHING_TO_ROLL_BACK before anything changes: the stage
// stays and the folder lock is let go. A finished rollback clears
// `last_error`.
//
// Every change of the session record is a load-change-save under the
// session's mutex; the mutex is never held across a run on disk. The
// precheck also passes the planning gate (session_lock.h), so it neither
// checks a plan a chat turn is about to replace nor makes that turn's save
// find the session moved on. One
// execution per session at a time: the execution guard is taken without
// waiting (SESSION_LOCKED). A rollback holds the folder lock for its whole
// run, and the journal is read again under that lock, so a journal rolled
// back meanwhile is refused (SESSION_STAGE_CONFLICT). While a run or a
// rollback works, its locked-stage mark tells the crash recovery to leave
// the session alone; a rollback also marks the journal's id, so the history
// cannot delete it meanwhile.
//
// The cleanup removes only folders this execution emptied (the former
// folders of moved items) or created (its journal's MKDIR steps), and only
// below the session's folder or its placement roots; a folder that was
// empty before, or lies anywhere else, is never removed.
//
// The precheck records the session folder's identity (resolved path,
// device, inode); execute and rollback refuse to run when the folder is
// gone, a link now, or another folder (SESSION_FOLDER_CHANGED, with the
// reason in `last_error`; a journal rolled back by its id, which records no
// identity, when its folder is no folder or a link), and the moves
// themselves never pass through a link (FileSystem::rename_noreplace), so a
// swap during the run cannot redirect them either. The plan is built with
// no link followed below the folders the user chose (the session folder,
// the placement roots, the source folders): a folder of the plan that is a
// link is skipped with its steps, never followed. A precheck refuses a
// session folder that is a link.
//
// The execution's id is recorded in the session ("last_journal_id") with
// the stage "executing", before its journal exists, so the crash recovery
// can tell a run that began from one that never wrote its journal.
//
// Refusals: invalid input "CONFIRMATION_REQUIRED" (execute without
// confirmation), conflict "SESSION_STAGE_CONFLICT", "SESSION_LOCKED",
// "SESSION_FOLDER_CHANGED" and "NOTHING_TO_ROLL_BACK" (a rollback or its
// preview), not found "SESSION_NOT_FOUND".
// Thread-safe: keeps no session state; called from request threads and, for
// unattended sessions, from the scan thread.
#include <filesystem>
#include <string>
#include <vector>

#include "backend/app/execution/execution_host.h"
#include "backend/app/sessions/activity_markers.h"
#include "backend/app/sessions/execution_guards.h"
#include "backend/app/sessions/id_registry.h"
#include "backend/app/sessions/session_store.h"
#include "backend/domain/task_records.h"
#include "backend/execution/execution_engine.h"
#include "backend/execution/execution_models.h"
#include "backend/execution/execution_services.h"
#include "backend/execution/precheck.h"
#include "backend/organize/plan_records.h"
#include "backend/rollback/rollback_engine.h"

namespace quorvane {
class TargetResolver;
}  // namespace quorvane

namespace quorvane::app {

class ExecutionPlanning;

struct ExecutionDeps {
  ExecutionHost* host = nullptr;
  ExecutionPlanning* planning = nullptr;
  const TargetResolver* resolver = nullptr;
  SessionStore* store = nullptr;  // plain loads and folder locks
  ActivityMarkers* markers = nullptr;
  ExecutionGuards* guards = nullptr;
  FileSystem* fs = nullptr;
  Precheck* precheck = nullptr;
  ExecutionEngine* engine = nullptr;
  RollbackEngine* rollback = nullptr;
  ExecutionJournals* journals = nullptr;
  PlanningGates* gates = nullptr;
};

class ExecutionAppService final : public ExecutionService {
 public:
  explicit ExecutionAppService(ExecutionDeps deps);

  Json run_precheck(const std::string& session_id) override;
  Json return_to_planning(const std::string& session_id) override;
  Json execute(const std::string& session_id, bool confirm) override;
  Json rollback(const std::string& session_id, bool confirm) override;
  Json cleanup_empty_dirs(const std::string& session_id) override;

  // The session's final plan as steps (exposed for tests of the mapping).
  MappedExecutionPlan build_mapped_execution_plan(OrganizerSession& session, const FinalPlan& plan,
                                                  const OrganizeTask& task, const IdRegistry& registry) const;
  // Conflict groups of the plan's moves with a free name for each step.
  Json target_conflict_suggestions(const MappedExecutionPlan& plan) const;
  // report.pdf -> "report (2).pdf"; archive.tar.gz -> "archive.tar (2).gz".
  static std::filesystem::path sequenced_target_path(const std::filesystem::path& path, int n);

 private:
  struct RebuiltPlan {
    FinalPlan final_plan;
    OrganizeTask task;
    MappedExecutionPlan mapped;
    ExecutionPlan plan;
  };
  RebuiltPlan rebuild_plan(OrganizerSession& session) const;
  OrganizerSession stored_as_saved(const std::string& session_id, const SessionLock& lock) const;
  Json rule_snapshot_for_session(const OrganizerSession& session) const;
  // The resolved session folder with its device and inode, as the precheck
  // summary records it ("base_folder").
  Json folder_identity(const std::filesystem::path& base) const;
  // The session folder is gone, a link now, or another folder than the one
  // the precheck recorded (a summary without a record: only the first two).
  bool folder_changed_since_precheck(const OrganizerSession& session) const;
  // When it has: records `text` as the session's last_error, logs `event`
  // and refuses with SESSION_FOLDER_CHANGED.
  void refuse_if_folder_changed(const SessionLock& lock, OrganizerSession& session, const char* event,
                                const char* text);
  std::string display_path(const std::filesystem::path& path, const std::filesystem::path& base) const;
  // Marks the session interrupted with `error` (under its lock), logs and announces it.
  void mark_interrupted(const std::string& session_id, const std::string& event, const std::string& error);
  Json rollback_preview(const ExecutionJournal& journal) const;
  Json journal_only_snapshot(const ExecutionJournal& journal, const std::string& stage, const Json* report) const;
  Json rollback_execution_journal(const ExecutionJournal& journal);
  // The journal the session names (its last run), else for a session that
  // names none the folder's latest; nullopt when there is none.
  std::optional<ExecutionJournal> session_journal(const std::optional<std::string>& last_journal_id,
                                                  const std::string& folder) const;
  std::vector<std::filesystem::path> cleanup_candidates(const OrganizerSession& session) const;
  // The same over the items of the session's journal.
  std::vector<std::filesystem::path> cleanup_candidates(const OrganizerSession& session,
                                                        const std::vector<ExecutionJournalItem>& items) const;

  ExecutionDeps d_;
  Logger log_{"quorvane.app.execution"};
};

}  // namespace quorvane::app
