#pragma once
// The session hub: the one owner of organising sessions in the process. It
// builds the sub-services (each handed the hub as its `helpers`), and offers
// what all of them share: loading a session with its load-time repairs, the
// stage guards, the in-process activity markers, the execution guards,
// recording events and fanning them out to event-stream subscribers, the
// session inputs and the organise task. Services of other packages are
// reached through the narrow interfaces of hub_ports.h.
//
// Thread-safe: yes. Session records are never shared between threads: every
// operation loads its own copy. Each session has one mutex; every
// load-change-save of a session holds it (`update_session`,
// `update_session_unless_terminal`, or `lock_session` around a sequence of
// them), and it is never held across a model call or a long scan. Background
// threads reload under the mutex, change only their own fields and do not
// write over a session that has meanwhile become terminal. The marker maps,
// guard map and subscriber lists have locks of their own, each held only for
// one read or change of its member.
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "backend/app/planning/planning_host.h"
#include "backend/app/sessions/execution_guards.h"
#include "backend/app/sessions/hub_ports.h"
#include "backend/app/sessions/id_registry.h"
#include "backend/app/sessions/session_events.h"
#include "backend/app/sessions/session_models.h"
#include "backend/app/sessions/session_store.h"
#include "backend/app/sources/source_manager.h"
#include "backend/app/targets/folder_safety.h"
#include "backend/app/targets/target_manager.h"
#include "backend/app/targets/target_profile_store.h"
#include "backend/app/targets/target_resolver.h"
#include "backend/domain/models.h"
#include "backend/organize/models.h"
#include "backend/shared/clock.h"
#include "backend/shared/core/environment.h"
#include "backend/shared/core/json.h"
#include "backend/shared/file_system.h"

namespace quorvane {

struct HubOptions {
  // The service's own data folder: no session may place items in it, in a
  // folder inside it or in a folder that contains it.
  std::filesystem::path project_root;
  const Environment* environment = nullptr;  // for the protected folders
  std::size_t subscriber_queue_bound = SessionEventBus::kDefaultBound;
  // The text-model stream limit in seconds (configuration).
  std::function<int()> text_stream_max_seconds = [] { return 900; };
  // Writes one debug event while debug mode is on (kind, level, payload with
  // the session's id, folder and stage); empty writes nothing.
  std::function<void(const std::string&, const std::string&, const Json&)> debug_event_writer;
};

class OrganizerSessionService final : public app::PlanningHost {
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
  SourceManager& source_manager() { return *source_manager_; }
  TargetResolver& target_resolver() { return *target_resolver_; }
  TargetManager& target_manager() { return *target_manager_; }
  const FolderSafety& folder_safety() const { return folder_safety_; }

  // ---- per-session serialisation -------------------------------------
  // The session's mutex (re-entrant, so a holder may call hub operations
  // that take it again).
  [[nodiscard]] std::unique_lock<std::recursive_mutex> lock_session(const std::string& session_id);
  // Loads with repairs, applies `change`, saves; all under the mutex.
  OrganizerSession update_session(const std::string& session_id,
                                  const std::function<void(OrganizerSession&)>& change);
  // For background threads: reloads under the mutex and applies `change`
  // only when the session is still not terminal; false (nothing written)
  // when it has been abandoned, completed or made stale meanwhile.
  bool update_session_unless_terminal(const std::string& session_id,
                                      const std::function<void(OrganizerSession&)>& change);
  // Saves through the store under the session's mutex.
  void save_session(OrganizerSession& session);

  // ---- activity markers and execution guards -------------------------
  void _mark_scan_active(const std::string& session_id);
  void _mark_scan_inactive(const std::string& session_id);
  bool _is_scan_active(const std::string& session_id) const;
  void _mark_locked_stage_active(const std::string& session_id, const std::string& stage);
  void _mark_locked_stage_inactive(const std::string& session_id,
                                   const std::optional<std::string>& stage = std::nullopt);
  bool _is_locked_stage_active(const std::string& session_id,
                               const std::optional<std::string>& stage = std::nullopt) const;
  // The session's non-re-entrant execution mutex; execution try-locks it.
  std::mutex& _execution_guard(const std::string& session_id);

  // ---- loading and stage guards --------------------------------------
  OrganizerSession _load_or_raise(const std::string& session_id, bool recover_locked = false);
  static void _ensure_not_locked(const OrganizerSession& session);
  static void _ensure_mutable_stage(const OrganizerSession& session);
  static void _ensure_schema_compatible_for_resume(const OrganizerSession& session);
  void _recover_orphaned_locked_session(OrganizerSession& session);

  // ---- events ---------------------------------------------------------
  void _record_event(const std::string& event_type, OrganizerSession* session,
                     const std::optional<std::string>& session_id = std::nullopt, bool include_snapshot = true,
                     const Json* extra = nullptr);
  EventQueuePtr subscribe(const std::string& session_id);
  void unsubscribe(const std::string& session_id, const EventQueuePtr& queue);
  void _forward_runtime_event(const std::string& phase, const std::string& session_id, const std::string& event,
                              const Json& data, OrganizerSession* session = nullptr);
  // The session snapshot (lookup failure PLANNING_STATE_NOT_WIRED when the
  // planning state is missing).
  Json _build_snapshot(OrganizerSession& session);

  // ---- log lines and message ids --------------------------------------
  void _log_runtime_event(const std::string& event, const OrganizerSession& session, bool failure = false,
                          const Json* details = nullptr) const;
  void _write_session_debug_event(const std::string& kind, const OrganizerSession& session,
                                  const std::string& level = "INFO", const Json* payload = nullptr) const;
  static std::string _new_message_id(const std::optional<std::string>& role = std::nullopt);
  static Json& _ensure_message_id(Json& message);
  static bool _ensure_message_ids(Json& messages);

  // ---- shared queries -------------------------------------------------
  static std::string _planning_stage_for(const PendingPlan& plan);
  bool _directory_changed(OrganizerSession& session);
  // Visible (not dot-named) children of a folder. A folder that cannot be
  // listed is an error (lookup failure DIRECTORY_UNREADABLE), never "empty".
  static int _count_visible_entries(const std::filesystem::path& folder);
  std::optional<std::string> _latest_execution_id(const std::string& folder);

  // ---- strategy -------------------------------------------------------
  Json _strategy_selection(OrganizerSession& session);
  Json _strategy_runtime_summary(OrganizerSession& session);
  std::string _strategy_prompt_fragment(OrganizerSession& session);

  // ---- session inputs -------------------------------------------------
  static std::string _normalize_organize_mode(const std::optional<std::string>& mode);
  static std::string _normalize_organize_method(const std::optional<std::string>& method);
  static bool _reconcile_session_strategy_fields(OrganizerSession& session);
  static std::vector<SourceCollectionItem> _normalize_source_collection(const Json& sources);
  static std::vector<SourceCollectionItem> _normalize_source_collection(
      const std::vector<SourceCollectionItem>& sources);
  static std::vector<std::string> _normalize_target_directories(const std::vector<std::string>& directories);
  static std::vector<TargetProfileDirectory> _normalize_target_directory_details(
      const std::vector<TargetProfileDirectory>& details);
  static int _normalize_destination_index_depth(const Json& value);
  std::vector<TargetProfileDirectory> _target_directory_details_for_session(const OrganizerSession& session);
  std::vector<TargetProfileDirectory> _resolve_target_directory_details(
      const std::string& profile_id, const std::vector<std::string>& directories,
      const std::vector<TargetProfileDirectory>& details);
  static std::string _session_title_for(const OrganizerSession& session);
  static std::filesystem::path _derive_session_root_dir(const std::vector<SourceCollectionItem>& sources,
                                                        const std::string& output_dir);
  static std::string _task_phase_for_stage(const std::string& stage);
  // Refuses an unsafe output folder, placement root or target folder
  // (relative, root, system, project data) and then an unsafe combination of
  // roots (REVIEW_ROOT_CONFLICT). Session creation runs it.
  void _ensure_safe_placement(const std::string& output_dir, const std::string& new_directory_root,
                              const std::string& review_root, const std::vector<std::string>& target_directories) const;

  // Forwarded to the target resolver and manager.
  std::string _normalized_target_directory(OrganizerSession& session, const PendingPlan& plan,
                                           const std::optional<std::string>& target_dir,
                                           const std::optional<std::string>& target_slot, bool move_to_review);
  std::vector<TargetSlot> _target_slots_from_session(const OrganizerSession& session);

  // Planner item lookups.
  Json _session_planner_items(const OrganizerSession& session);
  std::map<std::string, Json> _planner_items_by_id(const OrganizerSession& session);
  std::map<std::string, Json> _planner_items_by_source(const OrganizerSession& session);
  std::string _planner_id_for_source(const OrganizerSession& session, const std::string& relpath);
  std::optional<std::string> _planner_source_for_item_id(const OrganizerSession& session,
                                                         const std::string& item_id);
  static std::string _target_dir_for_move(const std::string& move_target);
  static std::string _detect_entry_type(const std::filesystem::path& folder, const std::string& entry_name);

  // ---- the organise task ----------------------------------------------
  std::vector<SourceRef> _source_refs_from_session(const OrganizerSession& session);
  IdRegistry _build_id_registry(OrganizerSession& session, const PendingPlan* plan = nullptr);
  std::vector<MappingEntry> _mapping_entries_from_plan(OrganizerSession& session, const PendingPlan& plan,
                                                       IdRegistry& registry);
  std::pair<OrganizeTask, IdRegistry> _build_organize_task(OrganizerSession& session,
                                                           const PendingPlan* plan = nullptr);
  // The session's pending plan as a plan (empty, with its constraints, when
  // none is stored).
  PendingPlan _pending_plan_from_session(const OrganizerSession& session) const;

  // ---- what the planning state calls back (PlanningHost) ---------------
  OrganizeTask build_organize_task(OrganizerSession& session, const PendingPlan* plan) override;
  Json strategy_selection(OrganizerSession& session) override;
  void reconcile_session_strategy_fields(OrganizerSession& session) override {
    _reconcile_session_strategy_fields(session);
  }
  Json target_directory_details(const OrganizerSession& session) override;
  Json incremental_selection_snapshot(const OrganizerSession& session) override;
  Json source_collection_entry_context(const OrganizerSession& session) override;
  bool rebuild_planner_items(OrganizerSession& session, const std::string& scan_lines) override;
  Json build_source_tree_entries(const OrganizerSession& session, bool with_planner_items) override;
  // The plan-snapshot slot records of a task's targets (JSON list).
  Json target_slot_payloads_from_task(const OrganizerSession& session, const OrganizeTask& task) override;
  std::string resolve_target_real_path(const OrganizerSession& session, const std::string& directory) override;
  std::string session_title(const OrganizerSession& session) override { return _session_title_for(session); }
  void save(OrganizerSession& session) override { save_session(session); }
  void record_event(const std::string& event_type, OrganizerSession& session, const Json& extra,
                    const Json* snapshot = nullptr) override;
  void log_runtime_event(const std::string& event, const OrganizerSession& session, const Json& details,
                         bool error = false) override {
    _log_runtime_event(event, session, error, &details);
  }
  void write_session_debug_event(const std::string& kind, const OrganizerSession& session,
                                 const Json& payload) override {
    _write_session_debug_event(kind, session, "INFO", &payload);
  }
  std::string new_message_id(const std::string& role) override {
    return _new_message_id(role.empty() ? std::nullopt : std::optional<std::string>(role));
  }
  int text_stream_max_seconds() override { return options_.text_stream_max_seconds(); }

 private:
  // One event record delivered to the session's subscribers.
  void deliver_event(const std::string& event_type, OrganizerSession* session,
                     const std::optional<std::string>& session_id, bool include_snapshot, const Json* extra,
                     const Json* snapshot);
  std::shared_ptr<std::recursive_mutex> session_mutex(const std::string& session_id);
  // The real folder of a plan move's target, kept inside the placement base
  // (in incremental mode: equal to a selected target); nullopt when refused.
  std::optional<std::string> _plan_folder_real_path(OrganizerSession& session, const std::string& move_target);

  SessionStore& store_;
  FileSystem& fs_;
  const Clock& clock_;
  HubOptions options_;
  ProcessEnvironment no_environment_;
  FolderSafety folder_safety_;
  std::unique_ptr<TargetProfileStore> target_profiles_;
  SessionEventBus events_;

  mutable std::mutex active_scan_lock_;
  std::set<std::string> active_scan_sessions_;
  mutable std::mutex active_locked_lock_;
  std::map<std::string, std::string> active_locked_sessions_;
  app::ExecutionGuards execution_guards_;
  std::mutex session_mutexes_lock_;
  std::map<std::string, std::shared_ptr<std::recursive_mutex>> session_mutexes_;

  std::unique_ptr<SourceManager> source_manager_;
  std::unique_ptr<TargetResolver> target_resolver_;
  std::unique_ptr<TargetManager> target_manager_;
  std::unique_ptr<PlanningStatePort> planning_;
  std::unique_ptr<OrphanRecovery> orphan_recovery_;
  std::unique_ptr<ExecutionHistoryLookup> execution_history_;
  std::unique_ptr<ScanScopeReader> scope_reader_;
};

}  // namespace quorvane
