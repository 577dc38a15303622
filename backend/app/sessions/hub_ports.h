#pragma once
// The narrow interfaces through which the session hub reaches the services
// that are wired into it: the planning state (planning_state.h, wired by
// planning_wiring.h; the hub keeps what the factory built, the services'
// planning ports of planning_ports.h with it, and hands it out), the
// lifecycle's orphan recovery, the execution history and the scan scope. A service that calls back into the hub is made
// by a factory handed the hub's port for that service (planning_host.h, lifecycle_host.h), never the hub itself; the
// hub owns what the factory returns. A missing service means it is not wired: the hub then skips optional repairs and
// refuses operations that need it. Thread-safe: implementations are called from request and scan threads at once, each
// call on a session record that its caller holds alone.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend/app/sessions/record_cache.h"
#include "backend/app/sessions/session_lock.h"
#include "backend/shared/core/json.h"

namespace quorvane {

struct OrganizerSession;
struct OrganizeTask;
struct PendingPlan;
struct RepairNote;
class LifecycleHost;
namespace app {
class PlanningHost;
class PlanningPorts;
}  // namespace app

// The planning state of a session: the ordered planning repairs of a load,
// the session snapshot, the forwarding of planner events (progress, save,
// organiser events), the derived views before a save, and the application
// of a pending plan to an organise task.
class PlanningStatePort {
 public:
  // What the load repairs did: `changed` when the hub must save;
  // `plan_checked` when they reached the plan-snapshot check (a stale
  // planner run or a schema repair ends them before it).
  // `note`, when set, says the repairs found nothing to change on this
  // record and what that depends on (the hub keeps it with the cached
  // record and hands it to the next load of the same record).
  struct LoadRepairs {
    bool changed = false;
    bool plan_checked = false;
    std::shared_ptr<const RepairNote> note;
  };
  virtual ~PlanningStatePort() = default;
  // The load repairs after the orphan recovery. `known`: the note an earlier
  // load of this same, unchanged record gave, or null.
  virtual LoadRepairs repair_on_load(OrganizerSession& session, const RepairNote* known) = 0;
  // The in-memory repairs a snapshot shows (message ids, plan identifiers,
  // plan-snapshot consistency, derived views). The hub runs them for every
  // event that carries a snapshot, listened to or not, so what is saved
  // afterwards does not depend on a page listening. Never saves.
  virtual void normalize(OrganizerSession& session) = 0;
  // The snapshot of a session `normalize` has just run on.
  virtual Json build_normalized_snapshot(OrganizerSession& session) = 0;
  // normalize, then build_normalized_snapshot.
  virtual Json build_snapshot(OrganizerSession& session) = 0;
  // The snapshot of a session whose load repairs reached the plan check and
  // that has not changed since: normalize without the repairs the load just
  // ran, so a large plan is not rebuilt twice for one request.
  virtual Json build_loaded_snapshot(OrganizerSession& session) = 0;
  virtual void forward_planner_event(OrganizerSession& session, const std::string& event, const Json& data) = 0;
  virtual void sync_session_views(OrganizerSession& session) = 0;
  // Mappings follow the moves; unknown folders get new slots unless
  // `strict` (incremental sessions).
  virtual OrganizeTask apply_pending_plan(const OrganizeTask& task, const PendingPlan& plan,
                                          const std::filesystem::path& session_folder, bool strict) = 0;
};

// The lifecycle's recovery of a session left in a locked stage by work that
// no longer runs; may change, save and announce the session. Called inside a
// load, with the session's lock held.
class OrphanRecovery {
 public:
  virtual ~OrphanRecovery() = default;
  virtual void recover_orphaned_locked_session(const SessionLock& lock, OrganizerSession& session) = 0;
};

// The execution id of the latest execution journal of a folder.
class ExecutionHistoryLookup {
 public:
  virtual ~ExecutionHistoryLookup() = default;
  virtual std::optional<std::string> latest_execution_id(const std::string& folder) = 0;
  // Whether the journal of an execution was written: nullopt when that
  // cannot be told (the history cannot be read).
  virtual std::optional<bool> execution_journal_written(const std::string& execution_id) = 0;
};

// The scan side's view of a session's scope, read from disk without model
// calls: the current scope as scan lines (entries at the depth a scan
// covers), and the entry context of its sources keyed by entry id.
class ScanScopeReader {
 public:
  virtual ~ScanScopeReader() = default;
  virtual std::string current_scope_scan_lines(OrganizerSession& session) = 0;
  virtual Json source_collection_entry_context(const OrganizerSession& session) = 0;
  // The source folders the entry context reads, stamped (see FolderStamp);
  // with `links_checked`, also nullopt when a listed folder holds a link
  // (its target can change without the folder). nullopt when a folder
  // cannot be stamped.
  virtual std::optional<std::vector<FolderStamp>> source_folder_stamps(const OrganizerSession& session,
                                                                       bool links_checked) = 0;
};

// Makes a service over the hub's port `Host` for it; called once, while the
// hub is built.
template <typename Port, typename Host>
using HubFactory = std::function<std::unique_ptr<Port>(Host&)>;

struct HubWiring {
  HubFactory<app::PlanningPorts, app::PlanningHost> planning;
  HubFactory<OrphanRecovery, LifecycleHost> orphan_recovery;
  // These two call nothing of the hub.
  std::unique_ptr<ExecutionHistoryLookup> execution_history;
  std::unique_ptr<ScanScopeReader> scope_reader;
};

}  // namespace quorvane
