#pragma once
// The planning state of a session, kept in step across its forms: the
// pending plan (what the organiser edits and execution reads), the task
// state (what manual edits change), the plan snapshot (what the page shows)
// and the AI baseline (what manual edits are described against). Also the
// planning context handed to the organiser, the repairs run when a session
// is loaded, the planning schema check, the precheck issue rows, the
// session snapshot and the forwarding of planner events.
//
// The hub owns one PlanningState as its planning port (hub_ports.h) and
// hands it itself as app::PlanningHost (planning_wiring.h).
// Thread-safe: no shared state beyond the planner-run marker in
// PlannerProgress and an atomic counter; every call works on the caller's own session record and
// takes no lock (the store serialises writes).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "backend/app/planning/planner_progress.h"
#include "backend/app/planning/snapshot_builder.h"
#include "backend/app/sessions/hub_ports.h"
#include "backend/shared/clock.h"
#include "backend/shared/core/json.h"
#include "backend/shared/json_value.h"

namespace quorvane {
struct OrganizerSession;
struct OrganizeTask;
struct PendingPlan;
struct FinalPlan;
struct PlanMove;
}  // namespace quorvane

namespace quorvane::organize {
class StrategyCatalog;
}

namespace quorvane {

namespace app {
class PlanningHost;
}
class TaskPlannerAdapter;

inline constexpr const char* MANUAL_ADJUSTMENT_TAG = "[用户手动调整记录]";

class PlanningState final : public PlanningStatePort {
 public:
  static constexpr std::chrono::milliseconds kTypingWindow{100};

  PlanningState(app::PlanningHost& host, const organize::StrategyCatalog& catalog, const Clock& clock);

  PlannerProgress& progress() { return progress_; }
  SnapshotBuilder& snapshots() { return snapshots_; }

  // --- the hub's load and snapshot ---------------------------------------
  // The load repairs after the orphan recovery, in order: a stale planner
  // run, then the schema check (either one that changes the session ends the
  // repairs), else plan identifiers, AI baseline, inspection context and
  // plan-snapshot consistency. The consistency check rebuilds the whole plan
  // snapshot; when it finds nothing to change it notes the folders it
  // resolved, and a load of the same record with `known` skips it while
  // those folders resolve alike and the earlier repairs changed nothing.
  // The inspection context is read from the source folders (every entry
  // looked at); a sync that found it as stored notes the folders' stamps,
  // and a load of the same record skips the sync while they stay the same
  // (not noted: a folder modified within RecordCache::kRacyWindow of the
  // check, one holding links, or one that cannot be stamped).
  LoadRepairs repair_on_load(OrganizerSession& session, const RepairNote* known) override;
  LoadRepairs repair_on_load(OrganizerSession& session) { return repair_on_load(session, nullptr); }
  // How often the consistency check rebuilt a plan snapshot, and how often
  // the load repairs read the inspection context (for tests and benchmarks).
  std::uint64_t plan_rebuilds() const { return plan_rebuilds_.load(); }
  std::uint64_t inspection_reads() const { return inspection_reads_.load(); }
  // Message ids, identifier repair, baseline, snapshot consistency and view
  // sync, in memory.
  void normalize(OrganizerSession& session) override;
  // Every key of the session snapshot, as a copy.
  Json build_normalized_snapshot(OrganizerSession& session) override;
  Json build_snapshot(OrganizerSession& session) override;
  // Message ids and view sync, then the snapshot.
  Json build_loaded_snapshot(OrganizerSession& session) override;
  // Planner events of a running cycle: progress, save when it changed, and
  // the organiser events. Typing chunks that change nothing else are joined
  // for up to kTypingWindow and reuse the last snapshot sent; any other
  // event first sends the text held back.
  void forward_planner_event(OrganizerSession& session, const std::string& event_type, const Json& data) override;
  // The task planner adapter's application of a plan (the hub's task build).
  OrganizeTask apply_pending_plan(const OrganizeTask& task, const PendingPlan& plan,
                                  const std::filesystem::path& session_folder, bool strict) override;

  // --- planning context and conversions ----------------------------------
  Json planning_context(OrganizerSession& session);
  static std::string local_pending_summary(const PendingPlan& plan);
  std::string sync_pending_summary(OrganizerSession& session, PendingPlan& plan, bool prefer_local = false);
  PendingPlan pending_plan_from_session(const OrganizerSession& session) const;
  // Payload (JSON) to plan; an empty payload carries the session's constraints.
  PendingPlan pending_plan_from_payload(const OrganizerSession& session, const Json& payload) const;
  FinalPlan final_plan_from_session(const OrganizerSession& session) const;
  static std::vector<std::string> directories_from_moves(const std::vector<PlanMove>& moves);
  TaskPlannerAdapter task_planner_adapter(const OrganizerSession& session) const;
  OrganizeTask task_from_session(OrganizerSession& session);
  PendingPlan pending_plan_from_task(const OrganizerSession& session, const OrganizeTask& task) const;

  // --- applying plans -----------------------------------------------------
  // Refreshes task_state (from `task`, else the session's task),
  // conversation_state and execution_state.
  void sync_session_views(OrganizerSession& session) override { sync_session_views(session, nullptr); }
  void sync_session_views(OrganizerSession& session, const OrganizeTask* task);
  void apply_pending_plan_state(OrganizerSession& session, PendingPlan plan, const Json& cycle_result,
                                bool prefer_local_summary, const OrganizeTask* task = nullptr);
  PendingPlan apply_task_state(OrganizerSession& session, const OrganizeTask& task, const Json& cycle_result,
                               bool prefer_local_summary);
  static bool plan_snapshot_has_moves(const Json& snapshot);
  Json structured_plan_snapshot_for_pending(OrganizerSession& session, const PendingPlan& plan);

  // --- AI baseline and manual-adjustment message --------------------------
  bool normalize_last_ai_pending_plan(OrganizerSession& session);
  void set_last_ai_pending_state(OrganizerSession& session, const PendingPlan* plan = nullptr,
                                 const OrganizeTask* task = nullptr);
  void sync_manual_diff_from_last_ai(OrganizerSession& session, const PendingPlan& plan);
  static bool clear_manual_sync_messages(OrganizerSession& session);
  static bool is_manual_adjustment_message(const Json& message);

  // --- precheck rows --------------------------------------------------------
  // `planner_items_by_source`: source path -> planner id.
  static std::vector<std::string> related_item_ids_for_message(
      const std::string& message, const std::map<std::string, std::string>& planner_items_by_source,
      const std::vector<PlanMove>& moves);
  static Json precheck_issues(const std::vector<std::string>& blocking_errors, const std::vector<std::string>& warnings,
                              const std::vector<PlanMove>& moves,
                              const std::map<std::string, std::string>& planner_items_by_source);

  // --- repairs ------------------------------------------------------------
  bool ensure_planner_items(OrganizerSession& session, const std::string* scan_lines = nullptr);
  Json build_inspection_context(const OrganizerSession& session);
  bool sync_inspection_context(OrganizerSession& session);
  // `disk_name`: the item's name on disk where the plan names it by an alias.
  static std::string normalize_move_target_for_source(const std::string& source, const std::string& target,
                                                      const std::string& disk_name = {});
  static std::pair<int, std::size_t> move_specificity(const std::string& source, const std::string& target);
  bool normalize_pending_plan_identifiers(OrganizerSession& session);
  bool ensure_planning_schema_compatibility(OrganizerSession& session);
  bool recover_stale_planner_progress(OrganizerSession& session);
  bool ensure_plan_snapshot_consistency(OrganizerSession& session);

 private:
  void assign_message_ids(OrganizerSession& session);
  // Streamed typing of a running planner, keyed by session and the
  // planner's thread, so no other reader sees it.
  using TypingKey = std::pair<std::string, std::thread::id>;
  struct TypingState {
    JsonValue snapshot;   // the snapshot of the last chunk sent
    std::string pending;  // text held back since then
    TimePoint last_sent{};
  };
  void flush_typing(OrganizerSession& session, const TypingKey& key);

  app::PlanningHost& host_;
  const organize::StrategyCatalog& catalog_;
  const Clock& clock_;
  SnapshotBuilder snapshots_;
  PlannerProgress progress_;
  std::mutex typing_mutex_;
  std::map<TypingKey, TypingState> typing_;
  std::atomic<std::uint64_t> plan_rebuilds_{0};
  std::atomic<std::uint64_t> inspection_reads_{0};
};

}  // namespace quorvane
