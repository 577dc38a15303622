#pragma once
// The records of one organise task: the items that may move (SourceRef), the
// directories they may go to (TargetSlot), where each item goes
// (MappingEntry) and the task holding them (OrganizeTask). Plain values,
// copied freely; the JSON form carries exactly the fields, in field order,
// with null for none. Readers ignore unknown keys and read null or a missing
// key as the field's default; a value of the wrong kind fails the read with
// ServiceError RECORD_FIELD_INVALID.
// Thread-safe: plain values.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "backend/shared/core/json.h"
#include "backend/shared/json_value.h"

namespace quorvane {

struct SourceRef {
  std::string ref_id;
  std::string display_name;
  std::string entry_type;
  std::string origin;
  std::string relpath;
  std::string suggested_purpose;
  std::string content_summary;
  std::optional<double> confidence;
  std::optional<std::int64_t> size_bytes;
  std::optional<std::string> modified_at;
  std::string ext;
  // The item's path inside origin when it differs from relpath, which names
  // the item in the plan and may start with a source alias ("a/one.txt" of
  // a folder a/ read for its contents is "one.txt" there). Empty: relpath.
  std::string origin_relpath;

  // relpath as the plan names the item; origin_relpath when set.
  const std::string& path_in_origin() const { return origin_relpath.empty() ? relpath : origin_relpath; }
  // origin joined with path_in_origin(), no resolving; an empty one gives origin.
  std::filesystem::path absolute_path() const;

  Json to_dict() const;
  static SourceRef from_dict(const Json& data);
  bool operator==(const SourceRef&) const = default;
};

struct TargetSlot {
  std::string slot_id;
  std::string display_name;
  std::string real_path;
  std::vector<TargetSlot> children;
  std::int64_t depth = 0;
  bool is_new = false;

  Json to_dict() const;
  static TargetSlot from_dict(const Json& data);  // children read depth first
  bool operator==(const TargetSlot&) const = default;
};

struct MappingEntry {
  std::string source_ref_id;
  std::string target_slot_id;
  std::string status;
  std::string reason;
  std::optional<double> confidence;
  bool user_overridden = false;
  std::optional<std::string> original_target_slot_id;
  std::optional<std::string> original_status;
  std::optional<std::string> overridden_at;

  Json to_dict() const;
  static MappingEntry from_dict(const Json& data);
  bool operator==(const MappingEntry&) const = default;
};

struct OrganizeTask {
  std::string task_id;
  std::vector<SourceRef> sources;
  std::vector<TargetSlot> targets;
  std::vector<MappingEntry> mappings;
  JsonValue strategy = JsonValue::object();
  std::vector<std::string> user_constraints;
  std::string phase = "setup";

  Json to_dict() const;
  static OrganizeTask from_dict(const Json& data);
};

}  // namespace quorvane
