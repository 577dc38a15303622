#pragma once
// Refuses source paths that must never be organised, by this platform's
// protected-folder table (protected_folders.h, the one table that the
// destination checks and execution use too): blank or holding NUL
// (SOURCE_PATH_EMPTY), the file-system root (SOURCE_PATH_DRIVE_ROOT), the
// project data root as a directory source, the same folder under another
// name included (SOURCE_PATH_PROJECT_ROOT), and anything the table covers
// (SOURCE_PATH_SYSTEM_PROTECTED). Paths are expanded ("~") and resolved
// without needing to exist.
// Thread-safe: immutable after construction; the table and the file system
// must outlive it.
#include <optional>
#include <string>

#include "backend/execution/execution_services.h"
#include "backend/shared/file_system.h"
#include "backend/shared/protected_folders.h"

namespace quorvane {

class SourceSafety final : public SourcePathGuard {
 public:
  SourceSafety(const ProtectedFolders& table, const FileSystem& fs) : table_(table), fs_(fs) {}
  std::optional<std::string> unsafe_source_path_reason(const std::string& path,
                                                       const std::string& source_type = "directory") override;

 private:
  const ProtectedFolders& table_;
  const FileSystem& fs_;
};

}  // namespace quorvane
