#pragma once
// What a scan covers, read from disk without model calls: whether a session
// is scanned as one folder level or as its source collection, the entry
// records of a source collection (one per child of a contents folder, one
// per file or whole folder, named by the source's alias), the scan lines of
// the current scope (the depth a scan covers, for the changed-folder test
// of resume) and the root entries an incremental session picks its target
// folders from.
//
// Visible entries are those whose names do not begin with "."; a folder that
// cannot be listed contributes nothing and raises nothing. Listings are in
// case-insensitive name order, except `list_visible_entries`, which keeps
// plain code-point order (the initial progress shows it).
//
// This is the hub's ScanScopeReader (wired in main).
// Thread-safe: no state of its own; reads the disk through the given file
// system, which allows concurrent calls.
#include <filesystem>
#include <string>
#include <vector>

#include "backend/analysis/catalogue/entry_context.h"
#include "backend/app/sessions/hub_ports.h"
#include "backend/app/sessions/session_models.h"
#include "backend/shared/file_system.h"

namespace quorvane::app {

// One entry of the current scope or of the root discovery.
struct ScopeEntry {
  std::string source_relpath;
  std::string display_name;
  std::string entry_type;  // "dir" or "file"
  std::string suggested_purpose;
  std::string summary;
};

// "path | type | purpose | summary" per entry (trailing blanks removed),
// joined by "\n"; entries with an empty path are skipped.
std::string render_scan_lines(const std::vector<ScopeEntry>& entries);

class ScanScope final : public ScanScopeReader {
 public:
  explicit ScanScope(const FileSystem& fs) : fs_(fs) {}

  // One contents folder that is the session folder itself.
  bool can_use_single_directory_scan(const OrganizerSession& session) const;
  analysis::EntryContext entry_context(const OrganizerSession& session) const;
  // Visible names of a folder in code-point order.
  std::vector<std::string> list_visible_entries(const std::filesystem::path& folder) const;
  // "dir", "file", or "" when nothing is there now.
  std::string entry_type_at(const std::filesystem::path& path) const;
  // The top level of a folder as an incremental session picks from it:
  // folders "现有目录", files "待整理项".
  std::vector<ScopeEntry> incremental_root_entries(const std::filesystem::path& folder) const;
  std::string incremental_root_discovery_lines(const std::filesystem::path& folder) const;
  std::vector<ScopeEntry> current_scope_entries(const OrganizerSession& session) const;

  // ScanScopeReader
  std::string current_scope_scan_lines(OrganizerSession& session) override;
  Json source_collection_entry_context(const OrganizerSession& session) override;
  std::optional<std::vector<FolderStamp>> source_folder_stamps(const OrganizerSession& session,
                                                               bool links_checked) override;

 private:
  // Visible children in case-insensitive order with their kinds.
  std::vector<std::pair<std::string, bool>> visible_children(const std::filesystem::path& folder) const;

  const FileSystem& fs_;
};

}  // namespace quorvane::app
