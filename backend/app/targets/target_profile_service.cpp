/*
 * Stands between the profile routes and the store, turning request JSON into directory records and
 * stored profiles back into JSON. Locking and file access are left to the store; blank names on
 * create and unknown ids on update become errors here.
 */
#include "backend/app/targets/target_profile_service.h"

#include <nlohmann/json.hpp>

#include "backend/shared/core/text.h"
#include "backend/shared/errors.h"

namespace quorvane {

Json TargetProfileService::list_target_profiles() const {
  Json items = Json::array();
  for (const auto& profile : store_.list()) items.push_back(profile.to_dict());
  return items;
}

Json TargetProfileService::create_target_profile(const std::string& name, const Json& directories) {
  const std::string trimmed = trim(name);
  if (trimmed.empty()) throw invalid_input("TARGET_PROFILE_NAME_REQUIRED");
  return store_.create(trimmed, TargetProfileStore::directories_from_json(directories)).to_dict();
}

Json TargetProfileService::update_target_profile(const std::string& profile_id, const std::optional<std::string>& name,
                                                 const std::optional<Json>& directories) {
  std::optional<std::vector<TargetProfileDirectory>> dirs;
  // Absent directories stay absent, so the store keeps its own. A value that is given but is not
  // an array reads as an empty list and clears them.
  if (directories) dirs = TargetProfileStore::directories_from_json(*directories);
  auto updated = store_.update(profile_id, name, dirs);
  if (!updated) throw not_found("TARGET_PROFILE_NOT_FOUND", profile_id);
  return updated->to_dict();
}

bool TargetProfileService::delete_target_profile(const std::string& profile_id) { return store_.remove(profile_id); }

}  // namespace quorvane
