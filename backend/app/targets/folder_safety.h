#pragma once
// Refuses folders that a session must never place items into, by this
// platform's protected-folder table (protected_folders.h, the one table the
// source checks and execution use too). Used for placement roots, the review
// root, the output folder and chosen target folders. A relative folder is
// refused instead of being resolved against the working directory.
// Thread-safe: immutable after construction; the table must outlive it.
#include <string>

#include "backend/shared/protected_folders.h"

namespace quorvane {

class FolderSafety {
 public:
  explicit FolderSafety(const ProtectedFolders& table);

  // Empty text when the folder is acceptable (or blank: no folder given),
  // else, first hit wins: TARGET_PATH_RELATIVE (also a text holding NUL,
  // which names no folder), TARGET_PATH_DRIVE_ROOT, TARGET_PATH_PROJECT_ROOT
  // (the data root, inside it or containing it), TARGET_PATH_SYSTEM_PROTECTED
  // (any other entry of the table).
  std::string unsafe_destination_reason(const std::string& folder) const;
  // Throws the invalid-input error of the reason above.
  void ensure_safe_destination(const std::string& folder) const;

 private:
  const ProtectedFolders& table_;
  std::string project_key_;  // resolved data root, empty when none
};

}  // namespace quorvane
