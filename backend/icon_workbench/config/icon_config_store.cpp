/*
 * Translates between the icon workbench's request bodies and the settings service, which holds the
 * data. update and add_preset check image_model first, then turn api_key into a separate secret
 * action beside the preset. Each change goes to the service before the configuration or view is
 * read back, so callers get what was stored. Errors from the service pass through unchanged.
 */
#include "backend/icon_workbench/config/icon_config_store.h"

#include <nlohmann/json.hpp>

#include "backend/shared/errors.h"
#include "backend/shared/settings/settings_service.h"

namespace quorvane::icon {
namespace {

constexpr const char* kFamily = "icon_image";

// The body's image_model: an object, or null when absent or null.
const Json* image_model_of(const Json& body) {
  // The returned pointer points into body and is valid only as long as body is. A body that is not
  // an object counts as having no image_model.
  if (!body.is_object()) return nullptr;
  auto it = body.find("image_model");
  if (it == body.end() || it->is_null()) return nullptr;
  if (!it->is_object()) throw invalid_input("ICON_CONFIG_INVALID", "image_model 必须是对象。");
  return &*it;
}

// Accepts a null object, so callers can pass on the result of image_model_of without a test.
Json field_or_null(const Json* object, const char* key) {
  if (!object || !object->is_object()) return nullptr;
  auto it = object->find(key);
  return it == object->end() ? Json(nullptr) : *it;
}

// A key sent as a number is kept as its text: 123 gives "123".
std::string key_text(const Json& value) {
  if (value.is_null()) return {};
  return value.is_string() ? value.get<std::string>() : value.dump();
}

}  // namespace

IconWorkbenchConfig IconWorkbenchConfigStore::load() const {
  return IconWorkbenchConfig::from_dict(settings_.get_runtime_family_config(kFamily));
}

Json IconWorkbenchConfigStore::get_payload() const { return settings_.get_legacy_icon_config_payload(); }

IconWorkbenchConfig IconWorkbenchConfigStore::update(const Json& body) {
  // Throws on a malformed image_model before anything is written.
  const Json* model = image_model_of(body);
  // Names each field, with null for those the body lacks.
  Json preset{
      {"name", field_or_null(&body, "name")},
      {"image_model", {{"base_url", field_or_null(model, "base_url")}, {"model", field_or_null(model, "model")}}},
      {"image_size", field_or_null(&body, "image_size")},
      {"analysis_concurrency_limit", field_or_null(&body, "analysis_concurrency_limit")},
      {"image_concurrency_limit", field_or_null(&body, "image_concurrency_limit")},
      {"save_mode", field_or_null(&body, "save_mode")}};
  // No api_key keeps the stored key, "" clears it, and "abc" replaces it with "abc".
  Json secret{{"action", "keep"}};
  if (model && model->contains("api_key")) {
    const Json& key = model->at("api_key");
    if (key.is_string() && key.get<std::string>().empty())
      secret = Json{{"action", "clear"}};
    else
      secret = Json{{"action", "replace"}, {"value", key_text(key)}};
  }
  settings_.update_settings(
      Json{{"families", {{kFamily, {{"preset", std::move(preset)}, {"secret", std::move(secret)}}}}}});
  return load();
}

Json IconWorkbenchConfigStore::switch_preset(const std::string& preset_id) {
  settings_.activate_preset(kFamily, preset_id);
  return get_payload();
}

Json IconWorkbenchConfigStore::add_preset(const std::string& name, const Json& config) {
  const Json* model = image_model_of(config);
  // A new preset has no key to keep, so without an api_key the secret is null and not a "keep"
  // action.
  Json secret = nullptr;
  if (model && model->contains("api_key"))
    secret = Json{{"action", "replace"}, {"value", key_text(model->at("api_key"))}};
  settings_.add_preset(kFamily, name, true, config.is_object() ? config : Json(nullptr), secret);
  return get_payload();
}

Json IconWorkbenchConfigStore::delete_preset(const std::string& preset_id) {
  settings_.delete_preset(kFamily, preset_id);
  return get_payload();
}

}  // namespace quorvane::icon
