#pragma once
// Refuses folders that a session must never place items into: the
// file-system root, system folders, and any folder that contains or lies
// inside the service's project root (its own data). Used for placement roots,
// the review root, the output folder and chosen target folders. A relative
// folder is refused instead of being resolved against the working directory.
// Thread-safe: immutable after construction.
#include <filesystem>
#include <string>
#include <vector>

#include "backend/shared/core/environment.h"

namespace quorvane {

class FolderSafety {
 public:
  // Protected folders: the usual POSIX system folders plus those that the
  // Windows variables SystemRoot, windir, ProgramFiles, ProgramFiles(x86),
  // ProgramW6432 and USERPROFILE\AppData name, when set.
  FolderSafety(const Environment& env, std::filesystem::path project_root);

  // Empty text when the folder is acceptable (or blank: no folder given),
  // else one of TARGET_PATH_RELATIVE, TARGET_PATH_DRIVE_ROOT,
  // TARGET_PATH_SYSTEM_PROTECTED, TARGET_PATH_PROJECT_ROOT.
  std::string unsafe_destination_reason(const std::string& folder) const;
  // Throws the invalid-input error of the reason above.
  void ensure_safe_destination(const std::string& folder) const;

 private:
  std::string project_key_;
  std::vector<std::string> protected_keys_;
};

}  // namespace quorvane
