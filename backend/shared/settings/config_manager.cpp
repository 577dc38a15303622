/*
 * Forwards the older flat settings operations to the SettingsService created in the constructor;
 * no setting is cached here, so each read asks the service. Only add_preset does work of its own:
 * it checks the family and derives an explicit secret action from the patch before handing both
 * over.
 */
#include "backend/shared/settings/config_manager.h"

#include <nlohmann/json.hpp>

#include "backend/shared/errors.h"
#include "backend/shared/settings/settings_schema.h"

namespace quorvane {

ConfigManager::ConfigManager(const ProjectPaths& paths, FileSystem& fs, Environment& env, SecretProtector& protector)
    : service_(std::make_unique<SettingsService>(
          SettingsPaths{paths.config_path, paths.legacy_icon_config_path, paths.runtime_log_path, paths.debug_log_path},
          fs, env, protector)) {}

Json ConfigManager::get(const std::string& key, const Json& fallback) const { return service_->get(key, fallback); }

Json ConfigManager::get_config_payload() const { return service_->get_legacy_config_payload(); }

void ConfigManager::update_active_profile(const Json& patch) { service_->update_from_legacy_flat_patch(patch); }

void ConfigManager::switch_preset(const std::string& preset_type, const std::string& preset_id) {
  service_->activate_preset(preset_type, preset_id);
}

std::string ConfigManager::add_preset(const std::string& preset_type, const std::string& name, bool copy_from_active,
                                      const Json* config_patch) {
  // Past this check the family is text or vision, so the two-way choice of secret key below is
  // complete.
  if (preset_type != TEXT_FAMILY && preset_type != VISION_FAMILY)
    throw invalid_input("UNSUPPORTED_LEGACY_PRESET_TYPE", "请改用统一设置服务管理该预设类型");
  const char* secret_key = preset_type == TEXT_FAMILY ? TEXT_SECRET_KEY : VISION_SECRET_KEY;
  // Without a patch this is a JSON null, not an object, so the action below becomes "keep".
  Json patch = config_patch ? *config_patch : Json();
  // Flat patches carry the secret as an ordinary field. legacy_secret_action sorts it into keep,
  // clear or replace, so a masked value sent back is not taken for a new key.
  Json action = patch.is_object() && patch.contains(secret_key) ? legacy_secret_action(patch[secret_key])
                                                                : Json{{"action", "keep"}};
  return service_->add_preset(preset_type, name, copy_from_active, patch, action);
}

void ConfigManager::delete_preset(const std::string& preset_type, const std::string& preset_id) {
  service_->delete_preset(preset_type, preset_id);
}

}  // namespace quorvane
