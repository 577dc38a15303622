#pragma once
// ConfigManager: the one process-wide settings entry. It creates and owns
// the single SettingsService (over config.json and the older icon settings
// file of the project) and keeps the older flat operations that the legacy
// configuration routes use. Refusals of the settings service pass through
// unchanged; the legacy add refuses families other than text and vision
// with UNSUPPORTED_LEGACY_PRESET_TYPE ("请改用统一设置服务管理该预设类型").
// Thread-safe: as the settings service (one lock per operation).
#include <memory>
#include <string>

#include "backend/shared/config.h"
#include "backend/shared/settings/settings_service.h"

namespace quorvane {

class ConfigManager final : public SettingsLookup {
 public:
  ConfigManager(const ProjectPaths& paths, FileSystem& fs, Environment& env, SecretProtector& protector);

  SettingsService& service() { return *service_; }
  const SettingsService& service() const { return *service_; }

  Json get(const std::string& key, const Json& fallback) const override;
  // The legacy configuration payload, secrets masked.
  Json get_config_payload() const;
  void update_active_profile(const Json& patch);
  void switch_preset(const std::string& preset_type, const std::string& preset_id);
  // Text and vision only; the secret action comes from the patch's own key.
  std::string add_preset(const std::string& preset_type, const std::string& name, bool copy_from_active = true,
                         const Json* config_patch = nullptr);
  void delete_preset(const std::string& preset_type, const std::string& preset_id);

 private:
  std::unique_ptr<SettingsService> service_;
};

}  // namespace quorvane
