#pragma once
// Creates organising sessions and is the entry through which scans and the
// planning conversation drive a session forward.
//
// create_session validates in a fixed order (strategy, sources, source
// safety, output folder, profile, target folders, unattended rules, roots),
// then offers an existing session of the same folder with the same resume
// signature, refuses one that is busy, or supersedes it, and stores the new
// session with its folder lock. Superseding happens under the store's write
// lock and the old session's mutex: the folder lock is checked first, and
// only when nothing but the old session holds it is the old session
// abandoned and the lock taken, so a refused lock leaves the old session
// untouched.
//
// The planner turn runs through the PlannerTurn that main connects (without
// one it refuses with lookup failure PLANNER_NOT_AVAILABLE). The automatic
// plan after a scan passes the planning gate and checks the stored session
// again (after a chat turn or an edit that came first there is no automatic
// plan), runs one turn and saves it; a failure leaves the session
// interrupted with "自动规划失败: ..." and is never raised to the scan. The
// unattended advance prechecks and, when the plan can run, executes with
// confirmation; it never raises either.
//
// The hub is reached through OrchestratorHost; the store, the target
// profiles and the lifecycle directly.
//
// Thread-safe: keeps no state; called from request and scan threads.
#include <optional>
#include <string>
#include <vector>

#include "backend/app/sessions/orchestrator_host.h"
#include "backend/app/sessions/session_models.h"
#include "backend/app/sessions/session_store.h"
#include "backend/execution/execution_services.h"
#include "backend/app/targets/target_profile_store.h"
#include "backend/shared/core/json.h"
#include "backend/shared/json_readers.h"
#include "backend/shared/logging.h"

namespace quorvane {

class SessionLifecycleService;
class PlannerTurn;
class ExecutionService;

struct CreateSessionRequest {
  Json sources;  // list of {source_type, path, directory_mode}
  bool resume_if_exists = false;
  std::string organize_method;
  Json strategy;  // object or null
  std::string output_dir;
  std::string target_profile_id;
  std::vector<std::string> target_directories;
  Json target_directory_details = Json::array();  // list of {path, label, description, ...}
  bool unattended = false;
  std::string new_directory_root;
  std::string review_root;
};

class SessionOrchestrator {
 public:
  SessionOrchestrator(OrchestratorHost& hub, SessionStore& store, const TargetProfileStore& profiles,
                      SessionLifecycleService& lifecycle, SourcePathGuard& safety)
      : hub_(hub), store_(store), profiles_(profiles), lifecycle_(lifecycle), safety_(safety) {}

  // Wired once in main, before requests are served.
  void connect(PlannerTurn* planner, ExecutionService* execution, PlanningGates* gates) {
    planner_ = planner;
    execution_ = execution;
    gates_ = gates;
  }

  CreateSessionResult create_session(const CreateSessionRequest& request);
  void run_planner_cycle_for_session(OrganizerSession& session, const std::string& source,
                                     const std::optional<PendingPlanPayload>& pending_plan = std::nullopt,
                                     std::optional<bool> preserving_previous_plan = std::nullopt);
  void maybe_run_auto_plan_after_scan(OrganizerSession& session) noexcept;
  void maybe_auto_advance_unattended(OrganizerSession& session) noexcept;

  // The sixteen-key record compared to decide whether an existing session
  // answers the same request.
  Json resume_signature_of_session(const OrganizerSession& session);

 private:
  OrchestratorHost& hub_;
  SessionStore& store_;
  const TargetProfileStore& profiles_;
  SessionLifecycleService& lifecycle_;
  SourcePathGuard& safety_;
  PlannerTurn* planner_ = nullptr;
  ExecutionService* execution_ = nullptr;
  PlanningGates* gates_ = nullptr;
  Logger log_{"quorvane.app.session_orchestrator"};
};

}  // namespace quorvane
