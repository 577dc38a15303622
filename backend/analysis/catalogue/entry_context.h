#pragma once
// The entry context of one analysis run: an ordered map from entry id
// ("F001", ...) to the record of that entry, in catalogue order, and the
// entry catalogue, the text that shows it to the model:
//   entry_id | display_name | entry_type
//   F001 | report.pdf (1) | file
// Ids identify entries; display names are numbered "name (i)" only where
// several entries share one, so the model can tell them apart.
// Thread-safe: built once before a run, then only read.
#include <cstddef>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "backend/shared/core/json.h"

namespace quorvane::analysis {

struct EntryRecord {
  std::string entry_id;
  std::string entry_name;        // the path the entry's scan line carries
  std::string display_name;      // as shown to the model
  std::string entry_type;        // "file" or "dir"
  std::string absolute_path;     // resolved
  std::string source_relpath;    // relative path in the session, "/"
  std::string origin_path;       // the directory it comes from
  std::string origin_relpath;    // relative to origin_path, "/"
  std::string allowed_base_dir;  // where a tool may read it

  Json to_dict() const;
};

class EntryContext {
 public:
  // Adds a record under its id (an id already present is replaced in place).
  void add(EntryRecord record);
  const EntryRecord* find(const std::string& entry_id) const;
  const std::vector<EntryRecord>& records() const { return records_; }
  bool empty() const { return records_.empty(); }
  std::size_t size() const { return records_.size(); }
  std::vector<std::string> ids() const;

 private:
  std::vector<EntryRecord> records_;
  std::map<std::string, std::size_t> index_;
};

// "F" and k with at least three digits: F001, F999, F1000.
std::string numbered_entry_id(std::size_t k);

// Visible children of a folder (names not beginning with "."), in plain
// code-point order; empty when it cannot be listed.
std::vector<std::string> _list_current_entries(const std::filesystem::path& folder);

// Single-directory scans: each name reduced to its top-level entry below
// `folder` (names that give none are dropped), numbered F001... in order.
EntryContext _build_entry_context(const std::filesystem::path& folder, const std::vector<std::string>& entry_names);

// Source-collection scans, from the session layer's records (JSON objects
// with any of the nine fields). A repeated id becomes "<id>_<kkk>" (and,
// should that be taken too, gets a further "_<n>"), so building always ends.
EntryContext build_entry_context_from_records(const Json& records);

// Numbers display names that occur more than once: "name (1)", "name (2)".
void _dedupe_display_names(std::vector<EntryRecord>& records);

std::string _render_entry_catalog(const EntryContext& context);

}  // namespace quorvane::analysis
