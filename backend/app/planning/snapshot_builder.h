#pragma once
// The plan snapshot: the page's view of a plan (items with target slot and
// status, groups by directory, target slots, mappings, counts, readiness),
// built in its JSON form from a pending plan, the scan lines and the planner
// items, and the diff lines that describe manual edits to the model.
// Works from in-memory indexes; touches the disk only to resolve paths.
// Thread-safe: no state of its own; each call works on the caller's data.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "backend/shared/core/json.h"

namespace quorvane {
struct OrganizerSession;
struct OrganizeTask;
struct PendingPlan;
}  // namespace quorvane

namespace quorvane {

namespace app {
class PlanningHost;
}

// Bookkeeping for adding target slots to a snapshot's slot list.
struct SlotState {
  std::set<std::string> known_ids;
  std::map<std::string, std::string> id_by_relpath;
  std::int64_t next_number = 1;
};

class SnapshotBuilder {
 public:
  explicit SnapshotBuilder(app::PlanningHost& host);

  // The empty plan snapshot (empty lists, `stats` and `readiness` {}).
  static Json empty_plan_snapshot();

  // `cycle_result` may hold `invalidated_items` and `diff_summary` (null for
  // none). With a session the session's organise task for the plan supplies
  // the slots and mappings.
  Json plan_snapshot(const PendingPlan& plan, const Json& cycle_result, const std::string& scan_lines,
                     const Json& planner_items, OrganizerSession* session);
  // Diff lines between two plan snapshots (JSON forms).
  static std::vector<std::string> build_manual_sync_diff_lines(const Json& previous, const Json& updated);

  static SlotState target_slot_payload_state(const Json& target_slots);
  // The slot id for the directory, appending a slot to `target_slots` when
  // needed ("" for no directory, "Review" for the review area).
  std::string ensure_target_slot_payload(Json& target_slots, SlotState& state, const std::string& directory,
                                         bool is_new, const OrganizerSession* session);
  Json mapping_payloads_from_task(const OrganizerSession& session, const OrganizeTask& task,
                                  const std::map<std::string, std::string>& relpath_by_ref_id) const;
  // A plan item from a raw (stored or older) item.
  Json normalize_plan_snapshot_item(const Json& raw, Json& target_slots, SlotState& state,
                                    const OrganizerSession* session, const std::string& default_status = "planned",
                                    const std::optional<std::string>& default_mapping_status = std::nullopt);

  static std::string item_identity(const Json& item);
  // The name the item keeps at its target: the last part of its source path
  // (display names of case twins carry a " (1)" that no target has), else
  // the display name.
  static std::string item_filename(const Json& item);
  static std::string target_directory_from_snapshot_item(const Json& item, const Json& target_slots);

  // A target slot payload made consistent: review when is_review, slot id
  // "Review" or kind "review"; keys in stored order.
  static Json target_slot_payload(const std::string& slot_id, const std::string& display_name,
                                  const std::string& relpath, std::int64_t depth, bool is_new,
                                  const std::string& real_path);

 private:
  app::PlanningHost& host_;
};

}  // namespace quorvane
