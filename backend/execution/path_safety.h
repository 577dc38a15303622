#pragma once
// Which paths the service may touch. The source check refuses sources that
// must never be organised (blank, the file-system root, the project data
// root as a directory source, anything the protected-folder table covers).
// The risky-move check marks moves that deserve a second look, on the texts
// alone. The movability check finds files that must stay where they are
// (unfinished downloads, cloud placeholders, files held by another program).
// Nothing here changes anything on disk.
// Thread-safe: immutable after construction; the file system and the table
// must outlive this object.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "backend/execution/execution_services.h"
#include "backend/shared/file_system.h"
#include "backend/shared/logging.h"
#include "backend/shared/protected_folders.h"

namespace quorvane {

inline constexpr const char* RISKY_MOVE_PROJECT_ENTRY = "RISKY_MOVE_PROJECT_ENTRY";
inline constexpr const char* RISKY_MOVE_HIDDEN_ENTRY = "RISKY_MOVE_HIDDEN_ENTRY";
inline constexpr const char* RISKY_MOVE_CROSS_VOLUME = "RISKY_MOVE_CROSS_VOLUME";

// Risky-move code -> the text shown for it.
const std::map<std::string, std::string>& risky_move_reason_copy();

// On the two texts as given: sensitive or project entries, hidden entries,
// and two different drive letters.
std::optional<std::string> risky_move_reason(std::string_view source, std::string_view target = {});

class PathSafety final : public SourcePathGuard {
 public:
  PathSafety(const ProtectedFolders& table, FileSystem& fs);

  // First hit of: SOURCE_PATH_EMPTY (also for a path holding NUL),
  // SOURCE_PATH_RELATIVE (neither absolute nor "~/..."),
  // SOURCE_PATH_DRIVE_ROOT, SOURCE_PATH_PROJECT_ROOT (a directory source that
  // is the project data root), SOURCE_PATH_SYSTEM_PROTECTED,
  // SOURCE_PATH_NOT_FOUND (nothing there, links followed),
  // SOURCE_PATH_NOT_A_DIRECTORY (a directory source naming a file); nullopt
  // when the source may be used.
  std::optional<std::string> unsafe_source_path_reason(const std::string& path,
                                                       const std::string& source_type = "directory") override;

  // One of the three skip texts, or nullopt when the entry may be moved.
  std::optional<std::string> movability_skip_reason(const std::filesystem::path& path) const;
  // The same for an entry whose lstatus the caller has just taken (asked
  // again only to follow a link).
  std::optional<std::string> movability_skip_reason(const std::filesystem::path& path, const FileStatus& entry) const;

  // The table entry covering an already resolved path, for the engine's own
  // refusal to move anything out of or into a protected folder.
  std::optional<std::string> protected_entry(const std::filesystem::path& resolved) const {
    return table_.protecting_entry(resolved);
  }

 private:
  // The probe for a file another program holds (regular files only).
  std::optional<std::string> held_reason(const std::filesystem::path& path, const FileStatus& entry) const;

  const ProtectedFolders& table_;
  FileSystem& fs_;
  Logger log_{"quorvane.execution.movability"};
};

}  // namespace quorvane
