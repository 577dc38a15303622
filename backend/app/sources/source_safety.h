#pragma once
// Refuses source paths that must never be organised: blank, a drive or
// file-system root, the service's own working directory (as a directory
// source), or a path at or inside a Windows system folder (SystemRoot,
// windir, ProgramFiles, ProgramFiles(x86), ProgramW6432) or at or inside
// USERPROFILE's AppData. Paths are expanded ("~") and resolved without
// needing to exist; whether a source is the working directory under another
// name is asked of the file system seam.
// Thread-safe: immutable after construction.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "backend/shared/core/environment.h"
#include "backend/shared/file_system.h"

namespace quorvane {

class SourceSafety {
 public:
  SourceSafety(const Environment& env, const FileSystem& fs, std::filesystem::path working_dir);
  // SOURCE_PATH_EMPTY, SOURCE_PATH_DRIVE_ROOT, SOURCE_PATH_PROJECT_ROOT,
  // SOURCE_PATH_SYSTEM_PROTECTED, or nullopt when the source is acceptable.
  std::optional<std::string> unsafe_source_path_reason(const std::string& path,
                                                       const std::string& source_type = "directory") const;

 private:
  const FileSystem& fs_;
  std::filesystem::path working_dir_;
  std::string working_key_;
  std::vector<std::string> protected_keys_;
};

}  // namespace quorvane
