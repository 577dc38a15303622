#pragma once
// IconWorkbenchConfigStore: the icon workbench's configuration, which is
// one preset of the settings' icon_image family plus the active text preset.
// It keeps nothing itself: every call reads or writes the settings service,
// so a run sees the settings of the moment it loaded them.
// The views never carry API keys (secret_state says whether one is held);
// an update keeps, clears or replaces the key only through the secret
// action, decided from whether the body's image_model has an api_key.
// Refusals: InvalidInput ICON_CONFIG_INVALID when image_model is neither an
// object nor null; the settings service's own (ICON_IMAGE_PRESET_NOT_FOUND
// with its message) pass through.
// Thread-safe: stateless; the settings service holds its own lock.
#include "backend/icon_workbench/records/icon_records.h"
#include "backend/shared/core/json.h"

namespace quorvane {
class SettingsService;
}

namespace quorvane::icon {

class IconWorkbenchConfigStore {
 public:
  explicit IconWorkbenchConfigStore(SettingsService& settings) : settings_(settings) {}

  // The effective configuration (secrets included, for the model clients).
  IconWorkbenchConfig load() const;
  // {"config", "presets", "active_preset_id", "status"}.
  Json get_payload() const;
  // Replaces the active preset's public fields by the body's; loads again.
  IconWorkbenchConfig update(const Json& body);
  Json switch_preset(const std::string& preset_id);
  Json add_preset(const std::string& name, const Json& config);
  Json delete_preset(const std::string& preset_id);

 private:
  SettingsService& settings_;
};

}  // namespace quorvane::icon
