/*
 * Converts the task records to JSON and back, and joins a source's path. Each to_dict has a
 * from_dict that uses the same key texts, so a field added to only one of them is lost on a round
 * trip. A task nests its sources, targets and mappings as lists of records, and a slot nests its
 * children the same way.
 */
#include "backend/domain/task_records.h"

#include <nlohmann/json.hpp>

#include "backend/shared/record_lists.h"

namespace quorvane {

namespace rf = record;

std::filesystem::path SourceRef::absolute_path() const {
  const std::string& inside = path_in_origin();
  // Joining an empty path would add a trailing separator, "/data/" instead of "/data".
  if (inside.empty()) return std::filesystem::path(origin);
  // With origin "/data", relpath "a/one.txt" and origin_relpath "one.txt" this gives
  // "/data/one.txt". The inner path must be relative, because joining an absolute one discards
  // origin.
  return std::filesystem::path(origin) / inside;
}

Json SourceRef::to_dict() const {
  // Appended without a key search: a task holds a source per item.
  Json j = rf::object_for(12);
  // Because put does not search for an existing key, each key may be written only once. The 12
  // above includes the optional origin_relpath.
  rf::put(j, "ref_id", ref_id);
  rf::put(j, "display_name", display_name);
  rf::put(j, "entry_type", entry_type);
  rf::put(j, "origin", origin);
  rf::put(j, "relpath", relpath);
  rf::put(j, "suggested_purpose", suggested_purpose);
  rf::put(j, "content_summary", content_summary);
  rf::put(j, "confidence", rf::as_json(confidence));
  rf::put(j, "size_bytes", rf::as_json(size_bytes));
  rf::put(j, "modified_at", rf::as_json(modified_at));
  rf::put(j, "ext", ext);
  // Written only when set, so records of items named by their own path stay as they were.
  if (!origin_relpath.empty()) rf::put(j, "origin_relpath", origin_relpath);
  return j;
}

SourceRef SourceRef::from_dict(const Json& d) {
  SourceRef s;
  s.ref_id = rf::text(d, "ref_id");
  s.display_name = rf::text(d, "display_name");
  s.entry_type = rf::text(d, "entry_type");
  s.origin = rf::text(d, "origin");
  s.relpath = rf::text(d, "relpath");
  s.suggested_purpose = rf::text(d, "suggested_purpose");
  s.content_summary = rf::text(d, "content_summary");
  s.confidence = rf::number(d, "confidence");
  s.size_bytes = rf::opt_integer(d, "size_bytes");
  s.modified_at = rf::opt_text(d, "modified_at");
  s.ext = rf::text(d, "ext");
  // Records without this key read as empty, and path_in_origin then falls back to relpath.
  s.origin_relpath = rf::text(d, "origin_relpath");
  return s;
}

Json TargetSlot::to_dict() const {
  Json j = rf::object_for(6);
  j["slot_id"] = slot_id;
  j["display_name"] = display_name;
  j["real_path"] = real_path;
  j["children"] = rf::records_json(children);
  j["depth"] = depth;
  j["is_new"] = is_new;
  return j;
}

TargetSlot TargetSlot::from_dict(const Json& d) {
  TargetSlot t;
  t.slot_id = rf::text(d, "slot_id");
  t.display_name = rf::text(d, "display_name");
  t.real_path = rf::text(d, "real_path");
  // Children are slots themselves, so reading goes one level deeper for each nested list and ends
  // at a slot without children.
  t.children = rf::records<TargetSlot>(d, "children");
  t.depth = rf::integer(d, "depth", 0);
  t.is_new = rf::truth(d, "is_new");
  return t;
}

Json MappingEntry::to_dict() const {
  Json j = rf::object_for(9);
  // The record is passed as a const lvalue, so its texts are copied and it stays intact. The empty
  // callback means that a plain mapping adds no keys after source_ref_id.
  write_mapping_fields(j, *this, [](Json&) {});
  return j;
}

MappingEntry MappingEntry::from_dict(const Json& d) {
  MappingEntry m;
  m.source_ref_id = rf::text(d, "source_ref_id");
  m.target_slot_id = rf::text(d, "target_slot_id");
  m.status = rf::text(d, "status");
  m.reason = rf::text(d, "reason");
  m.confidence = rf::number(d, "confidence");
  m.user_overridden = rf::truth(d, "user_overridden");
  m.original_target_slot_id = rf::opt_text(d, "original_target_slot_id");
  m.original_status = rf::opt_text(d, "original_status");
  m.overridden_at = rf::opt_text(d, "overridden_at");
  return m;
}

Json OrganizeTask::to_dict() const {
  Json j = Json::object();
  j["task_id"] = task_id;
  j["sources"] = rf::records_json(sources);
  j["targets"] = rf::records_json(targets);
  j["mappings"] = rf::records_json(mappings);
  // A null strategy is written as an empty object, so the key holds an object even when nothing
  // was set.
  j["strategy"] = strategy.is_null() ? Json::object() : strategy;
  j["user_constraints"] = rf::as_json(user_constraints);
  j["phase"] = phase;
  return j;
}

OrganizeTask OrganizeTask::from_dict(const Json& d) {
  OrganizeTask t;
  t.task_id = rf::text(d, "task_id");
  t.sources = rf::records<SourceRef>(d, "sources");
  t.targets = rf::records<TargetSlot>(d, "targets");
  t.mappings = rf::records<MappingEntry>(d, "mappings");
  t.strategy = rf::map_copy(d, "strategy");
  t.user_constraints = rf::text_list(d, "user_constraints");
  t.phase = rf::text(d, "phase");
  // The read above overwrites the member's initial "setup" with an empty text when the key is null
  // or missing, so the default has to be restored here.
  if (t.phase.empty()) t.phase = "setup";
  return t;
}

}  // namespace quorvane
