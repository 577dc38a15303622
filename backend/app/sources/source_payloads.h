#pragma once
// Scan lines and the records derived from them: scan entries, planner items
// (stored in the session as JSON objects with planner_id, source_relpath,
// display_name, suggested_purpose, summary, confidence, entry_type, ext,
// parent_hint) and source references. Scan lines come from a model, so a
// line whose path is absolute or has a "." or ".." part is dropped.
// Thread-safe: pure functions.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/domain/task_records.h"
#include "backend/shared/core/json.h"

namespace quorvane {

struct ScanEntry {
  std::string item_id;  // equals source_relpath
  std::string display_name;
  std::string source_relpath;
  std::string suggested_purpose;
  std::string summary;
  std::optional<double> confidence;
  std::string entry_type;  // lower-cased
  std::string ext;

  Json to_dict() const;
  bool operator==(const ScanEntry&) const = default;
};

// Lower-case extension of the last component, or "item".
std::string entry_extension(std::string_view entry_path);
// The number of an F-identifier, 0 for anything else (never throws).
std::int64_t planner_id_number(std::string_view planner_id);

std::vector<ScanEntry> scan_entries_from_lines(std::string_view scan_lines);
// Planner items (JSON array) for the lines, keeping the identifiers of the
// existing items (a JSON array, or null) and numbering new paths after the
// highest existing one.
Json build_planner_items_from_scan_lines(std::string_view scan_lines, const Json& existing_items);
std::vector<ScanEntry> scan_entries_from_planner_items(const Json& planner_items);
Json planner_items_from_source_refs(const std::vector<SourceRef>& refs);
std::vector<SourceRef> source_refs_from_planner_items(const Json& planner_items, const std::string& default_origin);

}  // namespace quorvane
