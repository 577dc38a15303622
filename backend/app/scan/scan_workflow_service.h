#pragma once
// The scan workflow of organising sessions:
//   start_scan        checks the stage, sets "scanning" and starts the
//                     session's background scan thread (AsyncScanner); an
//                     incremental session without chosen targets instead
//                     lists its top level on the request thread and waits
//                     for the user's pick ("selecting_incremental_scope").
//   refresh_session   rescans a stale, interrupted or empty session on the
//                     request thread, keeps the moves whose items still
//                     exist, lists the vanished ones as invalidated and runs
//                     the planner; an incremental session whose targets are
//                     gone goes back to the scope selection.
//   confirm_target_directories
//                     takes the target folders of an incremental session,
//                     scans the items outside them and runs the planner.
// The background scan feeds every runtime event of the analysis through one
// progress callback (serialised per scan) into `scanner_progress`, saving
// and recording "scan.progress" only on a change; at its end the result
// (or the empty, incomplete or failed outcome) goes into a fresh load of
// the session, and the automatic plan and the unattended advance run on the
// scan thread.
//
// Every save is made under the session's mutex and is skipped when the
// session was abandoned (or, for progress, left "scanning") meanwhile. A
// second start while the session's thread still runs is refused with
// SESSION_LOCKED before anything is changed. Once a finished result is
// stored, later failures are logged and never turn the session back.
//
// Refusals: not found SESSION_NOT_FOUND; conflicts SESSION_STAGE_CONFLICT,
// SESSION_LOCKED, scan_empty_result, INCREMENTAL_TARGETS_EMPTY,
// INCREMENTAL_TARGET_DIR_NOT_FOUND, INCREMENTAL_SOURCE_EMPTY. Failures of
// the analysis and the planner in refresh and confirmation pass through
// after the session was saved "interrupted" with the cause.
//
// Abandoning a scanning session stops its scan (ScanStopper): the cancel
// token ends the analysis at its next checkpoint and a model request in
// flight at once. A scan the service's stop cuts short (or whose result
// arrives once the stop has come) is not placed: the session is left
// "interrupted" with "scan_cancelled", `interrupted_during` "scanning" and
// no live progress, as the recovery after a restart leaves a scan that was
// cut off, and can be scanned again.
//
// Thread-safe: yes; keeps no session state. `stop` (also the destructor)
// cancels running scans and joins their threads.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend/app/scan/async_scanner.h"
#include "backend/app/scan/scan_host.h"
#include "backend/app/sessions/session_lifecycle_service.h"
#include "backend/app/sessions/session_models.h"
#include "backend/app/sources/source_payloads.h"
#include "backend/shared/core/json.h"
#include "backend/shared/events.h"
#include "backend/shared/json_readers.h"
#include "backend/shared/logging.h"

namespace quorvane {
class ActivityMarkers;
class PlannerTurn;
class SessionOrchestrator;
class SessionStore;
class TargetManager;
namespace analysis {
class AnalysisCycle;
}
}  // namespace quorvane

namespace quorvane::app {

class ScanPlanning;
class ScanScope;

struct ScanDeps {
  ScanHost* host = nullptr;
  SessionStore* store = nullptr;  // reads whether a session was abandoned meanwhile
  ScanPlanning* planning = nullptr;
  PlannerTurn* planner = nullptr;  // the opening messages after a scan
  SessionOrchestrator* orchestrator = nullptr;
  const TargetManager* targets = nullptr;
  ActivityMarkers* markers = nullptr;
  const ScanScope* scope = nullptr;
  const analysis::AnalysisCycle* cycle = nullptr;
  // The service's stop: it cancels every scan, the background ones and
  // those on a request thread, at its next checkpoint and its model
  // request in flight at once.
  std::shared_ptr<const ai::CancelToken> stop;
};

class ScanWorkflowService final : public ScanStopper {
 public:
  explicit ScanWorkflowService(ScanDeps deps);
  ~ScanWorkflowService() override;
  ScanWorkflowService(const ScanWorkflowService&) = delete;
  ScanWorkflowService& operator=(const ScanWorkflowService&) = delete;

  OrganizerSession start_scan(const std::string& session_id);
  SessionMutationResult refresh_session(const std::string& session_id);
  SessionMutationResult confirm_target_directories(const std::string& session_id,
                                                   const std::vector<std::string>& selected_target_dirs);

  bool is_running(const std::string& session_id) const { return scanner_.is_running(session_id); }
  // Waits for the session's scan thread to end (tests and benchmarks).
  void wait_idle(const std::string& session_id) { scanner_.wait_idle(session_id); }
  void stop() { scanner_.stop(); }
  bool cancel_scan(const std::string& session_id) override { return scanner_.cancel(session_id); }
  void wait_scan_ended(const std::string& session_id) override { scanner_.wait_idle(session_id); }

 private:
  struct ScanState;
  using Lines = std::optional<std::string>;

  // The analysis of one folder level, or of the session's source collection
  // (lines and the entries offered), on the calling thread.
  Lines analyse_folder(const OrganizerSession& session, const EventHandler& on_event,
                       const std::shared_ptr<const ai::CancelToken>& cancel) const;
  std::pair<std::string, std::size_t> analyse_collection(const OrganizerSession& session, const EventHandler& on_event,
                                                         const std::shared_ptr<const ai::CancelToken>& cancel) const;

  void on_scan_event(ScanState& state, const std::string& event, const Json& data);
  void finish_async_scan(const std::string& session_id, const Lines& lines);
  void fail_async_scan(const std::string& session_id, const std::exception& error);

  // Outcomes; each saves under `lock`.
  std::string handle_empty_scan_result(const SessionLock& lock, OrganizerSession& session, long long expected,
                                       const std::string& mode);
  void handle_incomplete_scan_result(const SessionLock& lock, OrganizerSession& session,
                                     const std::vector<ScanEntry>& entries, long long expected,
                                     const std::string& mode);
  // Puts a finished result into the session (no save).
  void place_result(OrganizerSession& session, bool sync);
  void clear_scan_recovery_state(OrganizerSession& session) const;
  Json initial_progress(const OrganizerSession& session) const;
  Json empty_plan_snapshot(OrganizerSession& session, const std::string& summary,
                           const std::vector<std::string>& diff_summary);

  std::string run_incremental_target_discovery(const SessionLock& lock, OrganizerSession& session);
  // The scan of a refresh: "scanning" while the analysis runs, then the
  // placed result (saved). Throws scan_empty_result for a scope whose
  // analysis returned nothing.
  std::string run_scan_sync(OrganizerSession& session);
  // The planner run of a refresh or confirmation; a failure leaves the
  // session "interrupted" (saved, "plan.updated") and is thrown on.
  void run_planner(OrganizerSession& session, const std::string& source, const PendingPlanPayload& plan,
                   bool preserving_previous_plan);
  void take_confirmed_targets(OrganizerSession& session, const std::vector<std::string>& picked);
  // Marks a failed synchronous analysis: interrupted with the cause.
  void interrupt_with(OrganizerSession& session, const std::string& error);

  bool is_incremental(const OrganizerSession& session) const;
  bool is_empty_completed(const OrganizerSession& session) const;
  std::filesystem::path session_folder(const OrganizerSession& session) const;
  void sync(OrganizerSession& session);
  SessionMutationResult finish_scope_reset(const SessionLock& lock, OrganizerSession& session,
                                           const Json& debug_payload);
  // The save of a scan: under the lock, skipped (false) when the session
  // has meanwhile been abandoned or, with `require_scanning`, left "scanning".
  bool save_scan(const SessionLock& lock, OrganizerSession& session, bool require_scanning = false);
  SessionMutationResult result_of(OrganizerSession& session, bool with_assistant = false);

  ScanDeps d_;
  AsyncScanner scanner_{d_.stop};
  Logger log_{"quorvane.app.scan_workflow"};
};

}  // namespace quorvane::app
