#pragma once
// SettingsService: the one owner of config.json (version 2) and of every
// model and service setting. It loads the file once on construction
// (migrating older forms and the older icon settings file, or seeding from
// the environment when there is no file), rewrites the whole file after
// each change with every secret protected, and copies the non-secret active
// settings into the environment. Views never carry secrets, except the
// runtime records that clients are built from.
//
// A change is computed on a copy and saved before it replaces the state: a
// failed save leaves memory, file and environment as they were and throws.
// A stored secret that cannot be unprotected counts as empty, shows as
// secret_state "unreadable" and is written back unchanged until the user
// clears or replaces it.
//
// Refusals are ServiceErrors with the user's Chinese message as detail:
// InvalidInput UNSUPPORTED_SETTINGS_FAMILY, UNSUPPORTED_SECRET_ACTION,
// UNSUPPORTED_PRESET_TYPE; NotFound TEXT_PRESET_NOT_FOUND,
// VISION_PRESET_NOT_FOUND, ICON_IMAGE_PRESET_NOT_FOUND. Nothing changes when
// one is raised.
//
// Thread-safe: one lock held for each whole operation; results are copies.
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "backend/shared/core/environment.h"
#include "backend/shared/core/json.h"
#include "backend/shared/file_system.h"
#include "backend/shared/logging.h"
#include "backend/shared/redaction.h"
#include "backend/shared/settings/secret_protector.h"
#include "backend/shared/settings/settings_lookup.h"

namespace quorvane {

struct SettingsPaths {
  fs::path config_path;       // config.json in the project root
  fs::path legacy_icon_path;  // empty: output/icon_workbench/config.json beside config.json
  fs::path runtime_log_path;  // shown in the snapshot
  fs::path debug_log_path;
};

class SettingsService final : public SettingsLookup, public SecretSource {
 public:
  // Loads (and saves when the load asks for it), then copies into `env`.
  // Throws when a file cannot be read, is no JSON or has the wrong shape.
  SettingsService(SettingsPaths paths, FileSystem& fs, Environment& env, SecretProtector& protector);

  ~SettingsService() override;
  SettingsService(const SettingsService&) = delete;
  SettingsService& operator=(const SettingsService&) = delete;

  void save();

  Json get_settings_snapshot() const;
  Json get_flat_active_config(bool mask_secrets = false) const;
  Json get(const std::string& key, const Json& default_value) const override;
  bool is_text_configured() const;
  bool is_vision_configured() const;
  bool is_icon_image_configured() const;
  // Secrets in the clear: only for building clients and for the page's
  // "show key" (never log these records).
  Json get_runtime_family_config(const std::string& family) const;

  Json update_settings(const Json& update);
  // A null `preset_patch` or `secret_payload` counts as absent.
  std::string add_preset(const std::string& family, const std::string& name, bool copy_from_active,
                         const Json& preset_patch, const Json& secret_payload);
  std::string add_preset(const std::string& family, const std::string& name, bool copy_from_active,
                         const Json& preset_patch);
  std::string add_preset(const std::string& family, const std::string& name, bool copy_from_active = true);
  void activate_preset(const std::string& family, const std::string& preset_id);
  void delete_preset(const std::string& family, const std::string& preset_id);

  Json get_legacy_config_payload() const;
  Json get_legacy_icon_config_payload() const;
  void update_from_legacy_flat_patch(const Json& patch);

  const fs::path& config_path() const { return paths_.config_path; }

  // Every non-empty key and token of every preset and service, for the
  // redaction of logs and replies; guarded apart from the settings, so a
  // line logged inside a settings operation can ask for them.
  std::vector<std::string> secret_values() const override;

  // The in-memory state (defined in the .cpp so that headers stay free of the JSON library).
  struct State;

 private:
  void load();
  void commit_locked(State&& next);  // save, then replace the state, then copy into env
  void save_state_locked(const State& state);
  void apply_to_env_locked() const;
  void refresh_secrets_locked();
  Json file_json_locked(const State& state);
  Json decode_secret(const Json& raw, const std::string& location, State& state, bool& plain_seen);

  SettingsPaths paths_;
  FileSystem& fs_;
  Environment& env_;
  SecretProtector& protector_;
  mutable std::mutex mutex_;
  std::unique_ptr<State> state_;
  mutable std::mutex secrets_mutex_;
  std::vector<std::string> secrets_;
  Logger log_{"quorvane.settings"};
};

}  // namespace quorvane
