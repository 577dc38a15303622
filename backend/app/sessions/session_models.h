#pragma once
// The organising session record (OrganizerSession, one JSON file per
// session) with the records it embeds and the results session operations
// hand back. Reading (from_dict) is forgiving so that older files load:
// unknown keys are ignored, a missing key or a stored null gives the field's
// default, and derived fields are repaired; only a missing session_id or
// target_dir, or a value of the wrong kind (a list where text belongs, text
// where a list belongs), fails the read with a lookup failure. Writing
// (to_dict) gives every field in field order and derives the three views
// (task, conversation, execution) when the record holds none.
// Thread-safe: plain values; every operation works on its own copy.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "backend/app/sessions/id_registry.h"
#include "backend/domain/task_records.h"
#include "backend/organize/plan_records.h"
#include "backend/shared/core/json.h"
#include "backend/shared/json_readers.h"
#include "backend/shared/organize_method.h"

namespace quorvane {

class JsonStream;

inline constexpr std::int64_t CURRENT_PLANNING_SCHEMA_VERSION = 5;
inline constexpr std::int64_t CURRENT_AI_BASELINE_SCHEMA_VERSION = 1;

// Now, UTC, whole seconds: "2025-03-01T08:15:30+00:00".
std::string utc_now_iso();

struct SourceCollectionItem {
  std::string source_type;  // "file" or "directory"
  std::string path;
  std::optional<std::string> directory_mode;  // "contents" / "atomic"; null for a file

  std::string normalized_directory_mode() const;
  bool is_atomic_directory() const;
  Json to_dict() const;
  static std::optional<SourceCollectionItem> from_dict(const Json& data);
  bool operator==(const SourceCollectionItem&) const = default;
};

struct TargetProfileDirectory {
  std::string path;
  std::string label;
  std::string description;
  std::vector<std::string> extensions;  // lower case, no leading dots, unique
  std::vector<std::string> name_patterns;

  Json to_dict() const;
  static std::optional<TargetProfileDirectory> from_dict(const Json& data);
  bool operator==(const TargetProfileDirectory&) const = default;
};

struct TargetProfile {
  std::string profile_id;
  std::string name;
  std::vector<TargetProfileDirectory> directories;
  std::string created_at;
  std::string updated_at;

  Json to_dict() const;  // with profile_id first
  static std::optional<TargetProfile> from_dict(const Json& data, const std::string& now = utc_now_iso());
  bool operator==(const TargetProfile&) const = default;
};

struct PlacementPayload {
  std::string new_directory_root;
  std::string review_root;

  Json to_dict() const;
  static PlacementPayload from_dict(const Json& data);  // anything but an object: empty
  bool operator==(const PlacementPayload&) const = default;
};

struct PendingPlanPayload {
  std::vector<std::string> directories;
  std::vector<PlanMove> moves;
  std::vector<std::string> user_constraints;
  std::vector<std::string> unresolved_items;
  std::string summary;

  bool is_empty() const;
  // A field by its JSON key; a key that is not a field throws
  // std::out_of_range.
  Json get(const std::string& key) const;
  Json to_dict() const;
  static std::optional<PendingPlanPayload> from_dict(const Json& data);
  static PendingPlanPayload from_plan(const PendingPlan& plan);
  PendingPlan to_plan() const;  // directories as stored
  bool operator==(const PendingPlanPayload&) const = default;
};

struct PlanSnapshotItem {
  std::string item_id;
  std::string display_name;
  std::string source_relpath;
  std::string entry_type;
  std::string suggested_purpose;
  std::string content_summary;
  std::string reason;
  std::optional<double> confidence;
  std::string target_slot_id;
  std::string mapping_status = "planned";
  std::string status = "planned";
  bool user_overridden = false;
  std::optional<std::string> original_target_slot_id;
  std::optional<std::string> original_status;
  std::optional<std::string> overridden_at;
  bool can_restore_ai_suggestion = false;

  // The one writer of a plan item (stored records and snapshots alike); the
  // rvalue form moves the texts.
  Json to_dict() const&;
  Json to_dict() &&;
  // Fills item_id, source_relpath and display_name from one another and the
  // statuses from is_unresolved (read, never written).
  static PlanSnapshotItem from_dict(const Json& data);
  bool operator==(const PlanSnapshotItem&) const = default;
};

struct PlanGroupPayload {
  std::string directory;
  std::int64_t count = 0;
  std::vector<PlanSnapshotItem> items;

  Json to_dict() const;
  static PlanGroupPayload from_dict(const Json& data);
  bool operator==(const PlanGroupPayload&) const = default;
};

struct PlanTargetSlotPayload {
  std::string slot_id;
  std::string display_name;
  std::string relpath;
  std::int64_t depth = 0;
  bool is_new = false;
  std::string real_path;
  std::string kind = "directory";
  bool is_review = false;

  // Review slot when is_review, slot_id "Review" or kind "review"; then
  // kind "review", else kind "directory" and is_review false.
  void make_consistent();
  Json to_dict() const;
  static PlanTargetSlotPayload from_dict(const Json& data);  // made consistent
  bool operator==(const PlanTargetSlotPayload&) const = default;
};

// A task mapping as the plan snapshot shows it: with the plan item it moves
// and whether the AI suggestion can be restored (item_id is written right
// after source_ref_id).
struct PlanMappingPayload : MappingEntry {
  std::string item_id;
  bool can_restore_ai_suggestion = false;

  // The one writer of a mapping, as for PlanSnapshotItem.
  Json to_dict() const&;
  Json to_dict() &&;
  static PlanMappingPayload from_dict(const Json& data);
  bool operator==(const PlanMappingPayload&) const = default;
};

struct PlanSnapshotPayload {
  std::string summary;
  Json stats = Json::object();
  PlacementPayload placement;
  std::vector<PlanGroupPayload> groups;
  std::vector<PlanSnapshotItem> items;
  std::vector<std::string> unresolved_items;
  std::vector<PlanSnapshotItem> review_items;
  std::vector<PlanSnapshotItem> invalidated_items;
  std::vector<std::string> diff_summary;
  std::vector<std::string> change_highlights;
  std::vector<PlanTargetSlotPayload> target_slots;
  std::vector<PlanMappingPayload> mappings;
  Json readiness = Json::object();

  bool is_empty() const;                   // every field but placement empty
  Json get(const std::string& key) const;  // throws std::out_of_range for a non-field
  Json to_dict() const;
  static std::optional<PlanSnapshotPayload> from_dict(const Json& data);
  // The same, letting go of each list of the tree once it is read, so the
  // tree and the record are never both whole (a built snapshot is read so).
  static std::optional<PlanSnapshotPayload> from_dict(Json&& data);
  bool operator==(const PlanSnapshotPayload&) const = default;
};

struct AIPendingBaseline {
  std::int64_t schema_version = CURRENT_AI_BASELINE_SCHEMA_VERSION;
  std::optional<PendingPlanPayload> pending_plan;
  std::optional<PlanSnapshotPayload> plan_snapshot;

  Json to_dict() const;
  // Reads the older flat layout (plan keys at the top) too, so a baseline
  // read from an object always holds a pending plan.
  static std::optional<AIPendingBaseline> from_dict(const Json& data);
  bool operator==(const AIPendingBaseline&) const = default;
};

struct TaskState {
  std::vector<SourceRef> sources;
  std::vector<TargetSlot> targets;
  std::vector<MappingEntry> mappings;
  Json strategy = Json::object();
  std::string phase = "setup";

  Json to_dict() const;
  static std::optional<TaskState> from_dict(const Json& data);
  static std::optional<TaskState> from_task(const OrganizeTask* task);
  static TaskState from_task(OrganizeTask&& task);  // takes the task's members
  OrganizeTask to_task(const std::string& task_id) const;
  bool operator==(const TaskState&) const = default;
};

struct ConversationState {
  Json messages = Json::array();
  Json assistant_message;  // object or null
  Json scanner_progress = Json::object();
  Json planner_progress = Json::object();

  Json to_dict() const;
  static std::optional<ConversationState> from_dict(const Json& data);
  bool operator==(const ConversationState&) const = default;
};

struct ExecutionState {
  Json precheck_summary;  // each object or null
  Json execution_report;
  Json rollback_report;
  std::optional<std::string> last_journal_id;

  Json to_dict() const;
  static std::optional<ExecutionState> from_dict(const Json& data);
  bool operator==(const ExecutionState&) const = default;
};

struct OrganizerSession {
  std::string session_id;
  std::string target_dir;
  PlacementPayload placement;
  std::vector<SourceCollectionItem> source_collection;
  std::string organize_method = organize_method_name(OrganizeMethod::NewStructure);
  bool unattended = false;
  std::string output_dir;
  std::string target_profile_id;
  std::vector<std::string> selected_target_directories;
  std::vector<TargetProfileDirectory> selected_target_directory_details;
  std::int64_t planning_schema_version = CURRENT_PLANNING_SCHEMA_VERSION;
  std::string stage = "draft";
  std::string strategy_template_id = "general_downloads";
  std::string strategy_template_label = "通用整理";
  std::string organize_mode = "initial";
  std::int64_t destination_index_depth = 2;
  std::string language = "zh";
  std::string density = "normal";
  std::string prefix_style = "none";
  std::string caution_level = "balanced";
  std::string strategy_note;
  Json messages = Json::array();
  std::string scan_lines;
  Json planner_items = Json::array();
  Json inspection_context = Json::object();
  Json source_tree_entries = Json::array();
  std::optional<PendingPlanPayload> pending_plan;
  std::optional<PlanSnapshotPayload> plan_snapshot;
  std::vector<std::string> user_constraints;
  Json scanner_progress = Json::object();
  Json planner_progress = Json::object();
  Json incremental_selection = Json::object();
  Json assistant_message;  // object or null
  Json precheck_summary;   // object or null
  Json execution_report;   // object or null
  Json rollback_report;    // object or null
  std::optional<std::string> last_journal_id;
  Json integrity_flags = Json::object();
  std::string created_at = utc_now_iso();
  std::string updated_at = created_at;
  std::optional<std::string> stale_reason;
  std::optional<std::string> last_error;
  std::optional<AIPendingBaseline> last_ai_pending_plan;
  std::string summary;
  std::optional<IdRegistryState> id_registry_state;
  std::optional<TaskState> task_state;
  std::optional<ConversationState> conversation_state;
  std::optional<ExecutionState> execution_state;

  void touch(const std::string& now = utc_now_iso()) { updated_at = now; }

  // The views as the top-level fields give them (the stored view, if any, is
  // not consulted).
  TaskState derived_task_state() const;
  // Source refs of the planner items, placed in the folders their paths live in.
  std::vector<SourceRef> planner_item_source_refs() const;
  ConversationState derived_conversation_state() const;
  ExecutionState derived_execution_state() const;
  // The resolved, absolute form of target_dir (origin of planner sources).
  std::string resolved_target_dir() const;

  Json to_dict() const;
  // The same object written to `stream` as it is laid out, without the tree.
  void write_json(JsonStream& stream) const;
  // The record a load of its written file gives, when that can be told
  // without reading it: this record with its derived views filled in and
  // its empty containers as the file holds them. nullopt when the reader
  // would repair or normalise something (then only reading tells).
  std::optional<OrganizerSession> as_read_back() const;
  // A conversation or execution view that only repeats the fields is not
  // held (the writer derives it again): one copy of each value in memory.
  void drop_derived_views();
  // `now` stamps created_at/updated_at when the file has none.
  static OrganizerSession from_dict(const Json& data, const std::string& now = utc_now_iso());
  // The same, taking the large members out of `data` instead of copying
  // them; what is left of it is the caller's to free.
  static OrganizerSession from_dict(Json&& data, const std::string& now = utc_now_iso());

 private:
  static OrganizerSession read(const Json& data, const std::string& now, bool consume);
};

struct CreateSessionResult {
  std::string mode;  // "created" or "resume_available"
  std::optional<OrganizerSession> session;
  std::optional<OrganizerSession> restorable_session;
};

struct SessionMutationResult {
  Json session_snapshot = Json::object();
  Json assistant_message;
  bool changed = true;
  std::vector<std::string> warnings;
  Json rollback_precheck;
};

}  // namespace quorvane
