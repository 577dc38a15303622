#pragma once
// Session-aware views of a session's scanned items: planner items with
// stable F-identifiers, scan entries, and the source tree the page shows.
// Works on the session record its caller holds; the caller saves.
// Thread-safe: no state of its own; one session record per call.
#include <filesystem>
#include <string>
#include <vector>

#include "backend/app/sessions/session_models.h"
#include "backend/app/sources/source_payloads.h"
#include "backend/shared/core/json.h"

namespace quorvane {

class OrganizerSessionService;

class SourceManager {
 public:
  explicit SourceManager(OrganizerSessionService& helpers) : helpers(helpers) {}

  std::vector<ScanEntry> scan_entries(const std::string& scan_lines) const;
  Json build_planner_items(const std::string& scan_lines, const Json& existing_items) const;
  Json planner_items_from_task_sources(const OrganizerSession& session) const;
  // Stored items stay authoritative until the scan shows a path they lack.
  Json session_planner_items(const OrganizerSession& session) const;
  std::vector<ScanEntry> session_scan_entries(const OrganizerSession& session) const;
  Json build_source_tree_entries(const std::filesystem::path& folder, const std::string& scan_lines,
                                 const Json& planner_items, const OrganizerSession* session) const;
  // Rebuilds planner items and the source tree; true when either changed.
  bool ensure_planner_items(OrganizerSession& session, const std::string* scan_lines = nullptr) const;

  OrganizerSessionService& helpers;
};

}  // namespace quorvane
