#pragma once
// Finds and creates the target slots ("D001", ..., and "Review") of one
// organise task over a base folder. The registry works on the caller's own
// slot list: slots it creates are appended there. A folder from a plan only
// gets a new slot when it is relative and resolves inside the base; absolute
// folders and folders climbing out with ".." (or through a link) match
// existing slots only.
// Thread-safe: no; made for one lookup on the caller's thread.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "backend/domain/task_records.h"

namespace quorvane {

class TargetSlotRegistry {
 public:
  TargetSlotRegistry(const std::filesystem::path& base_dir, std::vector<TargetSlot>& slots);

  static std::int64_t slot_number(const std::string& slot_id);

  // Absolute folder: an absolute target resolved, else joined to the base.
  std::filesystem::path real_path_for_target_dir(const std::string& target_dir) const;
  // The slot's folder relative to the base ("." for the base itself), its
  // absolute path with "/" when outside, "Review", or empty when unknown.
  std::string directory_for_slot(const std::string& slot_id) const;
  // The slot id of a folder, "Review", or empty (blank input, no slot in
  // strict mode, or a folder that may not get a new slot). A new slot is
  // `is_new` only while its folder does not exist.
  std::string ensure_slot(const std::string& target_dir, bool strict = false);

  const std::filesystem::path& base_dir() const { return base_dir_; }

 private:
  std::filesystem::path base_dir_;
  std::vector<TargetSlot>& slots_;
};

}  // namespace quorvane
