#pragma once
// The target-profile operations the profile routes call: list, create (a
// name that is blank after trimming is refused with invalid input
// TARGET_PROFILE_NAME_REQUIRED), update (not found TARGET_PROFILE_NOT_FOUND,
// the detail naming the id) and delete. Profiles are answered as records
// ({profile_id, name, directories, created_at, updated_at}).
// Thread-safe: as the store (changes serialised there).
#include <optional>
#include <string>

#include "backend/app/targets/target_profile_store.h"
#include "backend/shared/core/json.h"

namespace quorvane {

class TargetProfileService {
 public:
  explicit TargetProfileService(TargetProfileStore& store) : store_(store) {}

  Json list_target_profiles() const;
  // `directories`: a list of directory objects.
  Json create_target_profile(const std::string& name, const Json& directories);
  // Absent name or directories keep what is stored.
  Json update_target_profile(const std::string& profile_id, const std::optional<std::string>& name,
                             const std::optional<Json>& directories);
  bool delete_target_profile(const std::string& profile_id);

 private:
  TargetProfileStore& store_;
};

}  // namespace quorvane
