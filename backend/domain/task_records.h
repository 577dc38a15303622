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
#include <utility>
#include <vector>

#include "backend/shared/core/json.h"
#include "backend/shared/json_readers.h"
#include "backend/shared/record_fields.h"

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

// The one writer of a mapping's fields, in field order, into `out`: for the
// task's mappings and for records built on MappingEntry, which add their own
// keys right after source_ref_id through `after_ref(out)`. The texts of a
// moved-from record are moved.
template <typename Mapping, typename AfterRef>
void write_mapping_fields(Json& out, Mapping&& m, AfterRef&& after_ref) {
  auto opt = [](auto&& v) { return v ? Json(*std::forward<decltype(v)>(v)) : Json(); };
  record::put(out, "source_ref_id", std::forward<Mapping>(m).source_ref_id);
  after_ref(out);
  record::put(out, "target_slot_id", std::forward<Mapping>(m).target_slot_id);
  record::put(out, "status", std::forward<Mapping>(m).status);
  record::put(out, "reason", std::forward<Mapping>(m).reason);
  record::put(out, "confidence", record::as_json(m.confidence));
  record::put(out, "user_overridden", m.user_overridden);
  record::put(out, "original_target_slot_id", opt(std::forward<Mapping>(m).original_target_slot_id));
  record::put(out, "original_status", opt(std::forward<Mapping>(m).original_status));
  record::put(out, "overridden_at", opt(std::forward<Mapping>(m).overridden_at));
}

struct OrganizeTask {
  std::string task_id;
  std::vector<SourceRef> sources;
  std::vector<TargetSlot> targets;
  std::vector<MappingEntry> mappings;
  Json strategy = Json::object();
  std::vector<std::string> user_constraints;
  std::string phase = "setup";

  Json to_dict() const;
  static OrganizeTask from_dict(const Json& data);
};

}  // namespace quorvane
