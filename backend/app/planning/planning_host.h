#pragma once
// What the planning side of the session hub (planning state, planner
// progress, plan and session snapshots) needs of the hub itself. The hub
// implements this once and hands itself to PlanningState (planning_state.h),
// which it owns; planning calls back only through this interface, so it can
// be tested over a small fake.
//
// The hub in turn calls, through PlanningStatePort (hub_ports.h):
//   repair_on_load(session, known)   in its load, after the orphan recovery
//       of locked stages; `changed` = save the session;
//   build_snapshot(session)          the session snapshot for every reply
//       and every recorded event (never saves);
//   forward_planner_event(...)       the planner's runtime events.
//
// Thread-safe: every call works on the caller's own session record; the hub's
// implementation must allow calls from any request or scan thread.
#include <optional>
#include <string>
#include <vector>

#include "backend/app/sessions/record_cache.h"
#include "backend/app/sessions/session_reporter.h"
#include "backend/shared/core/json.h"

namespace quorvane {
struct OrganizerSession;
struct OrganizeTask;
struct PendingPlan;
}  // namespace quorvane

namespace quorvane::app {

// Events, log lines and debug events go through SessionReporter.
class PlanningHost : public virtual SessionReporter {
 public:
  // The organise task of the session for `plan` (the session's pending plan
  // when null): sources, targets, mappings through a non-strict adapter in
  // the ordinary mode, ids registered and the registry state stored in the
  // session.
  virtual OrganizeTask build_organize_task(OrganizerSession& session, const PendingPlan* plan) = 0;
  // The session's strategy selection record (reconciles mode and method first).
  virtual Json strategy_selection(OrganizerSession& session) = 0;
  // Sets the organise mode and the method it implies.
  virtual void reconcile_session_strategy_fields(OrganizerSession& session) = 0;
  // Explicit target directory details, else those of the target profile:
  // list of {path, label, description, extensions, name_patterns}.
  virtual Json target_directory_details(const OrganizerSession& session) = 0;
  // The incremental selection merged over its defaults.
  virtual Json incremental_selection_snapshot(const OrganizerSession& session) = 0;
  // Entry records of the session's sources keyed by entry id: {entry_id,
  // entry_name, display_name, entry_type, absolute_path, source_relpath,
  // origin_path, origin_relpath, allowed_base_dir}.
  virtual Json source_collection_entry_context(const OrganizerSession& session) = 0;
  // The stamps of the folders that context reads (ScanScopeReader's).
  virtual std::optional<std::vector<FolderStamp>> source_folder_stamps(const OrganizerSession& session,
                                                                       bool links_checked) = 0;
  // Rebuilds the planner items (known ids kept) and the source tree entries
  // from the scan lines; whether either changed.
  virtual bool rebuild_planner_items(OrganizerSession& session, const std::string& scan_lines) = 0;
  // Source tree entries of the session's scan lines, with its planner items
  // when `with_planner_items`.
  virtual Json build_source_tree_entries(const OrganizerSession& session, bool with_planner_items) = 0;
  // One plan-snapshot target slot (JSON) per task target: relpath relative
  // to the resolved session folder, else the absolute resolved path.
  virtual Json target_slot_payloads_from_task(const OrganizerSession& session, const OrganizeTask& task) = 0;
  // Absolute real path of a target directory (relative or absolute text).
  virtual std::string resolve_target_real_path(const OrganizerSession& session, const std::string& directory) = 0;
  // The session's title as the snapshot shows it.
  virtual std::string session_title(const OrganizerSession& session) = 0;

  // Saves under the session's mutex (taken for this one save).
  virtual void save(OrganizerSession& session) = 0;
  // Role with "_" as "-", "-", 32 hex digits ("msg" without a role).
  virtual std::string new_message_id(const std::string& role) = 0;
  // The text-model stream limit in seconds (60..3600, default 900).
  virtual int text_stream_max_seconds() = 0;
};

}  // namespace quorvane::app
