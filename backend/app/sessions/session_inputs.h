#pragma once
// The normalised forms of what a session stores as its inputs: organise mode
// and method, sources, target folders and their details, the index depth,
// the title and the session folder. Creation stores them normalised and
// every reader normalises again, so older or hand-edited files read alike.
// Thread-safe: pure functions; the session folder reads the file system
// through the given seam.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "backend/app/sessions/session_models.h"
#include "backend/shared/core/json.h"
#include "backend/shared/file_system.h"

namespace quorvane {

// "incremental" (any case, trimmed) or "initial".
std::string normalize_organize_mode(const std::optional<std::string>& mode);
// The organise method's name (organize_method.h); anything else reads as the
// new structure.
std::string normalize_organize_method(const std::optional<std::string>& method);
// Sets the normalised mode and the method it implies; whether either changed.
bool reconcile_session_strategy_fields(OrganizerSession& session);

// Files and directories with a path; directory modes normalised; of two
// entries with the same type and folder key the later one is kept, at its
// place. Entries of the wrong shape are dropped.
std::vector<SourceCollectionItem> normalize_source_collection(const Json& sources);
std::vector<SourceCollectionItem> normalize_source_collection(const std::vector<SourceCollectionItem>& sources);
// Trimmed, blanks dropped, the later of two with the same folder key kept.
std::vector<std::string> normalize_target_directories(const std::vector<std::string>& directories);
// Path, label and description trimmed, blank paths dropped, deduplicated as
// above; extensions and name patterns are not kept.
std::vector<TargetProfileDirectory> normalize_target_directory_details(
    const std::vector<TargetProfileDirectory>& details);
// 1..3; missing, unreadable or 0 gives 2.
int normalize_destination_index_depth(const Json& value);

// The first source's name (a drive root as "D:\"), with " 等 N 项" for
// several sources; the folder's name without sources; "当前任务" for a blank
// first source.
std::string session_title_for(const OrganizerSession& session);
// The output folder when given; else the one source's workspace root, or
// the deepest folder containing all sources' roots. Invalid input
// SOURCES_REQUIRED without sources.
std::filesystem::path derive_session_root_dir(const FileSystem& fs, const std::vector<SourceCollectionItem>& sources,
                                              const std::string& output_dir);

}  // namespace quorvane
