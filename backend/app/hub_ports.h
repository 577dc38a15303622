#pragma once
// The narrow interfaces through which the session hub reaches the services
// that other packages build: planning state (snapshot, load repairs, planner
// progress, plan-to-task adapter), the lifecycle's orphan recovery, the
// execution history and the scan scope. Each is created by a factory that is
// handed the hub, so an implementation may call back into the hub
// (OrganizerSessionService) as its `helpers`; the hub owns what the factory
// returns. A missing factory means the service is not wired: the hub then
// skips optional repairs and refuses operations that need the service.
// Thread-safe: implementations are called from request and scan threads at
// once, each call on a session record that its caller holds alone.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "backend/shared/json.h"

namespace quorvane {

struct OrganizerSession;
struct OrganizeTask;
struct PendingPlan;
class OrganizerSessionService;

// The session snapshot: the page's whole view of a session. May normalise
// the in-memory session (message ids, plan identifiers); never saves.
class SessionSnapshotBuilder {
 public:
  virtual ~SessionSnapshotBuilder() = default;
  virtual Json build_snapshot(OrganizerSession& session) = 0;
};

// The planning-state repairs that loading a session runs. Each works in
// memory, never saves, and returns whether it changed the session; the hub
// decides the order and saves.
class SessionLoadRepairs {
 public:
  virtual ~SessionLoadRepairs() = default;
  // A planner run still marked running long after its last activity is
  // failed; a planning session becomes interrupted and "session.interrupted"
  // is recorded through the hub.
  virtual bool recover_stale_planner_progress(OrganizerSession& session) = 0;
  // An unfinished session of an older planning schema becomes stale; missing
  // source tree or planner items are rebuilt.
  virtual bool ensure_planning_schema_compatibility(OrganizerSession& session) = 0;
  virtual bool normalize_pending_plan_identifiers(OrganizerSession& session) = 0;
  virtual bool normalize_last_ai_pending_plan(OrganizerSession& session) = 0;
  virtual bool sync_inspection_context(OrganizerSession& session) = 0;
  virtual bool ensure_plan_snapshot_consistency(OrganizerSession& session) = 0;
  // The planner progress after one runtime event of a planner run.
  virtual bool update_planner_progress_from_event(OrganizerSession& session, const std::string& event,
                                                  const Json& data) = 0;
};

// Applies a pending plan to an organise task: mappings follow the moves;
// unknown folders get new slots unless `strict` (incremental sessions).
class TaskPlanApplier {
 public:
  virtual ~TaskPlanApplier() = default;
  virtual OrganizeTask apply_pending_plan(const OrganizeTask& task, const PendingPlan& plan,
                                          const std::filesystem::path& session_folder, bool strict) = 0;
};

// The lifecycle's recovery of a session left in a locked stage by work that
// no longer runs; may change, save and announce the session.
class OrphanRecovery {
 public:
  virtual ~OrphanRecovery() = default;
  virtual void recover_orphaned_locked_session(OrganizerSession& session) = 0;
};

// The execution id of the latest execution journal of a folder.
class ExecutionHistoryLookup {
 public:
  virtual ~ExecutionHistoryLookup() = default;
  virtual std::optional<std::string> latest_execution_id(const std::string& folder) = 0;
};

// The session's current scope read from disk without model calls, as scan
// lines (entries at the depth a scan covers).
class ScanScopeReader {
 public:
  virtual ~ScanScopeReader() = default;
  virtual std::string current_scope_scan_lines(OrganizerSession& session) = 0;
};

template <typename Port>
using HubFactory = std::function<std::unique_ptr<Port>(OrganizerSessionService&)>;

struct HubWiring {
  HubFactory<SessionSnapshotBuilder> snapshot_builder;
  HubFactory<SessionLoadRepairs> load_repairs;
  HubFactory<TaskPlanApplier> plan_applier;
  HubFactory<OrphanRecovery> orphan_recovery;
  HubFactory<ExecutionHistoryLookup> execution_history;
  HubFactory<ScanScopeReader> scope_reader;
};

}  // namespace quorvane
