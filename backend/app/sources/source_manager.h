#pragma once
// Session-aware views of a session's scanned items: planner items with
// stable F-identifiers and their lookups, scan entries, the source tree the
// page shows, and the folder queries of a scan. Works on the session record
// its caller holds; the caller saves. Reads the disk only through the given
// file system.
// Thread-safe: no state of its own; one session record per call.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "backend/app/sessions/session_models.h"
#include "backend/app/sources/source_payloads.h"
#include "backend/shared/core/json.h"
#include "backend/shared/file_system.h"

namespace quorvane {

class SourceManager {
 public:
  explicit SourceManager(const FileSystem& fs) : fs_(fs) {}

  std::vector<ScanEntry> scan_entries(const std::string& scan_lines) const;
  Json build_planner_items(const std::string& scan_lines, const Json& existing_items) const;
  Json planner_items_from_task_sources(const OrganizerSession& session) const;
  // Stored items stay authoritative until the scan shows a path they lack.
  Json session_planner_items(const OrganizerSession& session) const;
  // The same without a copy: the stored items themselves when they stand,
  // else `scratch` filled with the items made.
  const Json& session_planner_items(const OrganizerSession& session, Json& scratch) const;
  Json build_source_tree_entries(const std::filesystem::path& folder, const std::string& scan_lines,
                                 const Json& planner_items, const OrganizerSession* session) const;
  // Rebuilds planner items and the source tree; true when either changed.
  bool ensure_planner_items(OrganizerSession& session, const std::string* scan_lines = nullptr) const;

  // The session's planner items keyed by source path.
  std::map<std::string, Json> planner_items_by_source(const OrganizerSession& session) const;

  // Visible (not dot-named) children of a folder. A folder that cannot be
  // listed is an error (lookup failure DIRECTORY_UNREADABLE), never "empty".
  int count_visible_entries(const std::filesystem::path& folder) const;

 private:
  const FileSystem& fs_;
};

}  // namespace quorvane
