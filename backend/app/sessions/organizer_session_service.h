#pragma once
// The session hub: the one owner of organising sessions in the process. It
// holds the per-session locks, the activity markers and execution guards,
// the event fan-out, the target profiles and the session-aware sub-services
// (sources, target resolution, target slots), and offers what the services
// share: loading a session with its load-time repairs, saving under the
// session's lock, events, log lines and debug events, the strategy selection
// and the organise task.
//
// A service that calls back into the hub gets a narrow port of just the
// calls it makes (planning_host.h, lifecycle_host.h, orchestrator_host.h,
// target_resolver_host.h, scan_host.h): the hub implements every port
// privately, so a service sees its port and nothing else. Services wired in from outside are
// made through the factories of hub_ports.h. The pure input rules are free
// functions (session_inputs.h, message_ids.h, session_constants.h).
//
// Thread-safe: yes. Session records are never shared between threads: every
// operation loads its own copy. Each session has one lock; every
// load-change-save of a session holds it (`update_session`,
// `update_session_unless_terminal`, or a port's `lock_session` whose
// SessionLock the calls inside the sequence take), and it is never held
// across a model call or a long scan. A snapshot read that writes nothing
// only shares the session with other reads (session_lock.h), so readers
// never wait for each other and never see a save half done. Background threads reload under the
// mutex, change only their own fields and do not write over a session that
// has meanwhile become terminal. The markers, guards and subscriber lists
// have locks of their own, each held only for one read or change.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "backend/app/execution/execution_host.h"
#include "backend/app/execution/history_host.h"
#include "backend/app/planning/conversation_host.h"
#include "backend/app/planning/planning_host.h"
#include "backend/app/scan/scan_host.h"
#include "backend/app/sessions/activity_markers.h"
#include "backend/app/sessions/execution_guards.h"
#include "backend/app/sessions/hub_ports.h"
#include "backend/app/sessions/id_registry.h"
#include "backend/app/sessions/lifecycle_host.h"
#include "backend/app/sessions/orchestrator_host.h"
#include "backend/app/sessions/session_lock.h"
#include "backend/app/sessions/session_models.h"
#include "backend/app/sessions/session_store.h"
#include "backend/app/sources/source_manager.h"
#include "backend/app/targets/folder_safety.h"
#include "backend/app/targets/target_manager.h"
#include "backend/app/targets/target_profile_store.h"
#include "backend/app/targets/target_resolver.h"
#include "backend/app/targets/target_resolver_host.h"
#include "backend/shared/event_bus.h"
#include "backend/domain/task_records.h"
#include "backend/organize/plan_records.h"
#include "backend/shared/clock.h"
#include "backend/shared/core/environment.h"
#include "backend/shared/core/json.h"
#include "backend/shared/debug_events.h"
#include "backend/shared/file_system.h"
#include "backend/shared/logging.h"
#include "backend/shared/protected_folders.h"

namespace quorvane {

struct HubOptions {
  // The service's own data folder: no session may place items in it, in a
  // folder inside it or in a folder that contains it.
  std::filesystem::path project_root;
  // The protected-folder table main builds once for sources, destinations
  // and execution; null: the hub keeps one of its own over `project_root`
  // (no HOME or XDG_CONFIG_HOME entries).
  const ProtectedFolders* protected_folders = nullptr;
  std::size_t subscriber_queue_bound = SessionEventBus::kDefaultBound;
  // The text-model stream limit in seconds, read at every use (main wires
  // the configuration's QUORVANE_TEXT_STREAM_MAX_SECONDS).
  std::function<int()> text_stream_max_seconds = [] { return 900; };
  // Where session debug events go (written only while debug mode is on);
  // null writes none.
  DebugEventLog* debug_events = nullptr;
};

class OrganizerSessionService final : public app::PlanningHost,
                                      public LifecycleHost,
                                      public OrchestratorHost,
                                      public TargetResolverHost,
                                      public app::ConversationHost,
                                      public app::ExecutionHost,
                                      public app::HistoryHost,
                                      public app::ScanHost {
 public:
  static constexpr std::int64_t CURRENT_PLANNING_SCHEMA_VERSION = quorvane::CURRENT_PLANNING_SCHEMA_VERSION;
  static constexpr std::int64_t CURRENT_AI_BASELINE_SCHEMA_VERSION = quorvane::CURRENT_AI_BASELINE_SCHEMA_VERSION;

  // `fs` and `clock` are those the stores use (the target profiles live in
  // the store's folder "target_profiles").
  OrganizerSessionService(SessionStore& store, FileSystem& fs, const Clock& clock, HubWiring wiring,
                          HubOptions options);
  ~OrganizerSessionService() override;
  OrganizerSessionService(const OrganizerSessionService&) = delete;
  OrganizerSessionService& operator=(const OrganizerSessionService&) = delete;

  SessionStore& store() { return store_; }
  FileSystem& file_system() { return fs_; }
  const Clock& clock() const { return clock_; }
  TargetProfileStore& target_profiles() { return *target_profiles_; }
  SourceManager& source_manager() { return source_manager_; }
  TargetResolver& target_resolver() { return target_resolver_; }
  TargetManager& target_manager() { return target_manager_; }
  const FolderSafety& folder_safety() const { return folder_safety_; }
  ActivityMarkers& markers() { return markers_; }
  app::ExecutionGuards& execution_guards() { return execution_guards_; }
  // The planning state HubWiring::planning built over this hub, with the
  // services' planning ports (lookup failure PLANNING_STATE_NOT_WIRED when
  // none was wired).
  app::PlanningPorts& planning();

  // ---- loading and changing a session ---------------------------------
  // With the load repairs, under the session's lock. With `recover_locked`,
  // a session left in a locked stage by work that no longer runs is first
  // recovered and then returned as the recovery saved it. Not found
  // SESSION_NOT_FOUND.
  OrganizerSession load(const std::string& session_id, bool recover_locked = false);
  // The session snapshot; never saves (lookup failure PLANNING_STATE_NOT_WIRED
  // when the planning state is missing).
  Json snapshot(OrganizerSession& session) override;
  // load(session_id, true) and its snapshot, the plan checked once for both
  // (by the load repairs when they reached it). Never saves beyond the load.
  Json load_snapshot(const std::string& session_id);
  // Loads with repairs, applies `change`, saves; all under the lock. `change`
  // must not call back into the hub for the same session.
  OrganizerSession update_session(const std::string& session_id, const std::function<void(OrganizerSession&)>& change);
  // For background threads: reloads under the lock and applies `change`
  // only when the session is still not terminal; false (nothing written)
  // when it has been abandoned, completed or made stale meanwhile.
  bool update_session_unless_terminal(const std::string& session_id,
                                      const std::function<void(OrganizerSession&)>& change);

  // ---- events -----------------------------------------------------------
  EventQueuePtr subscribe(const std::string& session_id);
  void unsubscribe(const std::string& session_id, const EventQueuePtr& queue);
  // One runtime callback of the analysis (phase "scan", no session) or of
  // the planner (phase "plan", with the session) as organiser events:
  // planner events go to the planning state; otherwise "tool_start" and
  // "model_wait_start" record "<phase>.action", "ai_chunk" records
  // "<phase>.ai_typing", by session id only; anything else is dropped.
  void forward_runtime_event(const std::string& phase, const std::string& session_id, const std::string& event,
                             const Json& data, OrganizerSession* session = nullptr) override;

 private:
  // ---- SessionReporter ---------------------------------------------------
  void record_event(const std::string& event_type, OrganizerSession& session, const Json& extra,
                    const Json* snapshot) override;
  void log_runtime_event(const std::string& event, const OrganizerSession& session, const Json& details,
                         bool error) override;
  void write_session_debug_event(const std::string& kind, const OrganizerSession& session,
                                 const Json& payload) override;

  // ---- locks, loads and saves (SessionAccess, LifecycleHost, OrchestratorHost, PlanningHost)
  SessionLock lock_session(const std::string& session_id) override;
  OrganizerSession load(const SessionLock& lock) override;
  void save(const SessionLock& lock, OrganizerSession& session) override;
  void save(OrganizerSession& session) override;
  void save_stage_change(const SessionLock& lock, OrganizerSession& session) override;
  Json snapshot_after_stage_change(const SessionLock& lock, OrganizerSession& session) override;
  void record_event_after_save(const std::string& event_type, OrganizerSession& session, const Json& extra) override;
  // `plan_checked`, when given: whether the load repairs reached the plan check.
  OrganizerSession load_locked(const SessionLock& lock, bool recover_locked, bool* plan_checked = nullptr);
  // load_locked's work, under `lock` or, when that is null, under the
  // caller's SessionReadLock: then nullopt, with nothing written or
  // announced, where the load would write (a recovery, a repair to save).
  // A repaired record read from a file of known identity is returned
  // instead, with that identity in `unsaved_from` when given: the caller
  // saves it under the lock while the file still has it.
  std::optional<OrganizerSession> load_repaired(const std::string& session_id, const SessionLock* lock,
                                                bool recover_locked, bool* plan_checked,
                                                std::optional<FileIdentity>* unsaved_from = nullptr);

  // ---- LifecycleHost -----------------------------------------------------
  bool directory_changed(OrganizerSession& session) override;
  std::optional<std::string> latest_execution_id(const std::string& folder) override;
  std::optional<bool> execution_journal_written(const std::string& execution_id) override;
  bool is_scan_active(const std::string& session_id) const override;
  bool is_locked_stage_active(const std::string& session_id, const std::string& stage) const override;

  // ---- HistoryHost ---------------------------------------------------------
  std::optional<OrganizerSession> find_session(const std::string& session_id, bool recover_locked) override;
  std::vector<OrganizerSession> stored_sessions() override;
  bool delete_stored_session(const std::string& session_id) override;

  // ---- OrchestratorHost --------------------------------------------------
  void record_event_without_snapshot(const std::string& event_type, OrganizerSession& session) override;
  std::vector<TargetProfileDirectory> session_target_directory_details(const OrganizerSession& session) override;
  std::vector<TargetProfileDirectory> resolve_target_directory_details(
      const std::string& profile_id, const std::vector<std::string>& directories,
      const std::vector<TargetProfileDirectory>& details) override;
  void ensure_safe_placement(const std::string& output_dir, const std::string& new_directory_root,
                             const std::string& review_root,
                             const std::vector<std::string>& target_directories) const override;
  std::filesystem::path session_root_dir(const std::vector<SourceCollectionItem>& sources,
                                         const std::string& output_dir) override;
  Json strategy_runtime_summary(OrganizerSession& session) override;
  Json incremental_selection_defaults(const OrganizerSession& session) override;

  // ---- PlanningHost and TargetResolverHost ---------------------------------
  OrganizeTask build_organize_task(OrganizerSession& session, const PendingPlan* plan) override;
  Json strategy_selection(OrganizerSession& session) override;
  void reconcile_session_strategy_fields(OrganizerSession& session) override;
  Json target_directory_details(const OrganizerSession& session) override;
  Json incremental_selection_snapshot(const OrganizerSession& session) override;
  Json source_collection_entry_context(const OrganizerSession& session) override;
  std::optional<std::vector<FolderStamp>> source_folder_stamps(const OrganizerSession& session,
                                                               bool links_checked) override;
  bool rebuild_planner_items(OrganizerSession& session, const std::string& scan_lines) override;
  Json build_source_tree_entries(const OrganizerSession& session, bool with_planner_items) override;
  Json target_slot_payloads_from_task(const OrganizerSession& session, const OrganizeTask& task) override;
  std::string resolve_target_real_path(const OrganizerSession& session, const std::string& directory) override;
  std::string session_title(const OrganizerSession& session) override;
  std::string new_message_id(const std::string& role) override;
  int text_stream_max_seconds() override;

  // One event record delivered to the session's subscribers. With
  // `repair_unheard` the snapshot's repairs run on the session even when
  // nobody listens (it may be saved next).
  void deliver_event(const std::string& event_type, OrganizerSession* session,
                     const std::optional<std::string>& session_id, bool include_snapshot, const Json* extra,
                     const Json* snapshot, bool repair_unheard = true);

  // ---- the organise task ----------------------------------------------
  std::vector<SourceRef> source_refs_from_session(const OrganizerSession& session);
  IdRegistry build_id_registry(OrganizerSession& session, const PendingPlan* plan);
  std::vector<MappingEntry> mapping_entries_from_plan(OrganizerSession& session, const PendingPlan& plan,
                                                      IdRegistry& registry);
  // The session's pending plan as a plan (empty, with its constraints, when
  // none is stored).
  PendingPlan pending_plan_from_session(const OrganizerSession& session) const;
  // The real folder of a plan move's target, kept inside the placement base
  // (in incremental mode: equal to a selected target); nullopt when refused.
  std::optional<std::string> plan_folder_real_path(OrganizerSession& session, const std::string& move_target);
  // The same, each folder answered once: the moves of a plan share few
  // folders. `known` lives for one build (folder -> answer).
  using PlanFolders = std::unordered_map<std::string, std::optional<std::string>>;
  const std::optional<std::string>& plan_folder_real_path(OrganizerSession& session, const std::string& move_target,
                                                          PlanFolders& known);

  SessionStore& store_;
  FileSystem& fs_;
  const Clock& clock_;
  HubOptions options_;
  ProcessEnvironment no_environment_;
  std::unique_ptr<ProtectedFolders> own_protected_folders_;
  FolderSafety folder_safety_;
  std::unique_ptr<TargetProfileStore> target_profiles_;
  SessionEventBus events_;
  ActivityMarkers markers_;
  app::ExecutionGuards execution_guards_;
  SessionMutexes session_mutexes_;

  SourceManager source_manager_;
  TargetResolver target_resolver_;
  TargetManager target_manager_;
  std::unique_ptr<app::PlanningPorts> planning_;
  std::unique_ptr<OrphanRecovery> orphan_recovery_;
  std::unique_ptr<ExecutionHistoryLookup> execution_history_;
  std::unique_ptr<ScanScopeReader> scope_reader_;
  Logger log_{"quorvane.app.session_service"};
};

}  // namespace quorvane
