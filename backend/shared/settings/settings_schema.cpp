/*
 * Defines the default settings and presets and turns loosely typed JSON into records of the same
 * shape. The clean_ functions look fields up with member, turn them into text with setting_text,
 * and then trim, check or replace them; they build new objects, so preset fields they do not name
 * are dropped. Missing or wrong-kind input falls back to defaults instead of failing. The
 * is_empty_ tests expect records that have been cleaned already. Secrets change through a small
 * action object (keep, clear or replace), which legacy_secret_action derives from the older flat
 * form.
 */
#include "backend/shared/settings/settings_schema.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

#include "backend/shared/core/json_dump.h"
#include "backend/shared/errors.h"
#include "backend/shared/organize_method.h"

namespace quorvane {
namespace {

constexpr std::array<const char*, 4> kBooleanGlobals = {
    "IMAGE_ANALYSIS_ENABLED", "DEBUG_MODE", "LAUNCH_REVIEW_FOLLOWS_NEW_ROOT", "LAUNCH_SKIP_STRATEGY_PROMPT"};

constexpr std::array<std::string_view, 6> kPlaceholderFragments = {"your_text_api_key",  "your_vision_api_key",
                                                                   "your-text-endpoint", "your-vision-endpoint",
                                                                   "your_api_key",       "your-api-key"};

// member returns a reference to this for anything missing, so it has to live as long as the
// program.
const Json kNull = nullptr;

// Blank text counts as missing, and the text returned is trimmed.
std::string text_or(const Json& value, const char* fallback) {
  std::string t = trim(setting_text(value));
  return t.empty() ? fallback : t;
}

// Whole number for a concurrency limit: false values and texts that are no
// whole number give the default; fractions are cut toward zero.
int concurrency_limit(const Json& value, int fallback) {
  // Zero, "off" and "no" count as unset and give the fallback; they are not raised to 1.
  if (!truth_value(value)) return fallback;
  long long n = fallback;
  if (value.is_boolean()) {
    n = 1;
  } else if (value.is_number_integer()) {
    n = value.get<long long>();
  } else if (value.is_number_unsigned()) {
    n = static_cast<long long>(std::min<unsigned long long>(value.get<unsigned long long>(), 1000));
  } else if (value.is_number_float()) {
    double d = value.get<double>();
    if (!std::isfinite(d)) return fallback;
    // Clamped before the cast, since converting a double outside the integer's range is undefined.
    // 2.9 gives 2; 0.5 becomes 0 here and 1 at the end.
    n = static_cast<long long>(std::clamp(std::trunc(d), -1000.0, 1000.0));
  } else if (value.is_string()) {
    std::string t = trim(value.get<std::string>());
    std::size_t start = (!t.empty() && (t[0] == '+' || t[0] == '-')) ? 1 : 0;
    // At most nine digits, so stoll cannot overflow. "+4" gives 4, "-3" ends as 1, and "2.5" gives
    // the fallback.
    if (start == t.size() || t.size() - start > 9 ||
        !std::all_of(t.begin() + static_cast<long>(start), t.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return fallback;
    n = std::stoll(t);
  } else {
    return fallback;
  }
  // Applies to every value that was read: 12 becomes 6.
  return static_cast<int>(std::clamp<long long>(n, 1, 6));
}

}  // namespace

bool is_global_key(std::string_view key) {
  return std::find(GLOBAL_ALLOWED_KEYS.begin(), GLOBAL_ALLOWED_KEYS.end(), key) != GLOBAL_ALLOWED_KEYS.end();
}

bool is_boolean_global_key(std::string_view key) {
  return std::find(kBooleanGlobals.begin(), kBooleanGlobals.end(), key) != kBooleanGlobals.end();
}

// An unknown id gives the first preset. Callers that must tell unknown ids apart ask
// is_bg_removal_builtin, as clean_bg_removal_config does.
const BgRemovalBuiltinPreset& bg_removal_builtin(std::string_view id) {
  for (const auto& p : BG_REMOVAL_BUILTIN_PRESETS)
    if (id == p.id) return p;
  return BG_REMOVAL_BUILTIN_PRESETS.front();
}

bool is_bg_removal_builtin(std::string_view id) {
  return std::any_of(BG_REMOVAL_BUILTIN_PRESETS.begin(), BG_REMOVAL_BUILTIN_PRESETS.end(),
                     [&](const auto& p) { return id == p.id; });
}

Json bg_removal_builtin_json(const BgRemovalBuiltinPreset& preset) {
  return Json{{"id", preset.id},
              {"name", preset.name},
              {"model_id", preset.model_id},
              {"api_type", BG_REMOVAL_API_TYPE},
              {"payload_template", BG_REMOVAL_PAYLOAD_TEMPLATE}};
}

// Also the base that clean_global_config writes over, so a key absent from the input ends up with
// the value given here.
Json default_global_config() {
  return Json{{"IMAGE_ANALYSIS_ENABLED", false},
              {"IMAGE_ANALYSIS_SOURCE_MODE", VISION_SOURCE_SHARED_TEXT},
              {"DEBUG_MODE", false},
              {"LAUNCH_DEFAULT_ORGANIZE_METHOD", organize_method_name(OrganizeMethod::NewStructure)},
              {"LAUNCH_DEFAULT_TARGET_PROFILE_ID", ""},
              {"LAUNCH_DEFAULT_TEMPLATE_ID", "general_downloads"},
              {"LAUNCH_DEFAULT_LANGUAGE", "zh"},
              {"LAUNCH_DEFAULT_DENSITY", "normal"},
              {"LAUNCH_DEFAULT_PREFIX_STYLE", "none"},
              {"LAUNCH_DEFAULT_CAUTION_LEVEL", "balanced"},
              {"LAUNCH_DEFAULT_NOTE", ""},
              {"LAUNCH_DEFAULT_NEW_DIRECTORY_ROOT", ""},
              {"LAUNCH_DEFAULT_REVIEW_ROOT", ""},
              {"LAUNCH_REVIEW_FOLLOWS_NEW_ROOT", true},
              {"LAUNCH_SKIP_STRATEGY_PROMPT", false}};
}

Json default_text_preset() {
  return Json{{"name", DEFAULT_TEXT_NAME}, {"OPENAI_BASE_URL", ""}, {"OPENAI_MODEL", ""}, {"OPENAI_API_KEY", ""}};
}

Json default_vision_preset() {
  return Json{{"name", DEFAULT_VISION_NAME},
              {"IMAGE_ANALYSIS_NAME", DEFAULT_VISION_NAME},
              {"IMAGE_ANALYSIS_BASE_URL", ""},
              {"IMAGE_ANALYSIS_MODEL", ""},
              {"IMAGE_ANALYSIS_API_KEY", ""}};
}

// The size, limits and save mode appear again as fallbacks in clean_icon_image_preset and in
// is_empty_icon_image_preset. Change them together, or an untouched preset stops counting as
// empty.
Json default_icon_image_preset() {
  return Json{
      {"name", DEFAULT_ICON_IMAGE_NAME}, {"image_model", Json{{"base_url", ""}, {"model", ""}, {"api_key", ""}}},
      {"image_size", "1024x1024"},       {"analysis_concurrency_limit", 2},
      {"image_concurrency_limit", 1},    {"save_mode", "centralized"}};
}

Json default_bg_removal_custom() {
  return Json{{"name", "自定义抠图"},
              {"model_id", ""},
              {"api_type", BG_REMOVAL_API_TYPE},
              {"payload_template", ""},
              {"hf_api_token", ""}};
}

Json default_bg_removal_config() {
  return Json{{"mode", "preset"}, {"preset_id", DEFAULT_BG_REMOVAL_PRESET_ID}, {"custom", default_bg_removal_custom()}};
}

// Strings come back untrimmed and booleans as "True" or "False" with a capital; numbers, lists and
// maps come back as compact JSON, so 7 gives "7".
std::string setting_text(const Json& value) {
  if (value.is_null()) return "";
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  return compact_json(value);
}

// Only the listed words make text false, compared without case or outer blanks: " OFF " is false,
// but "0.0" is true although the number 0.0 is false.
bool truth_value(const Json& value) {
  if (value.is_null()) return false;
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value.get<double>() != 0.0;
  if (value.is_string()) {
    std::string t = to_lower_ascii(trim(value.get<std::string>()));
    return !(t.empty() || t == "false" || t == "0" || t == "off" || t == "no");
  }
  if (value.is_array() || value.is_object()) return !value.empty();
  return true;
}

// The known fragments are searched anywhere in the text, so a placeholder inside a longer endpoint
// is found too.
bool is_example_placeholder(std::string_view text) {
  std::string t = to_lower_ascii(trim(text));
  if (t.empty()) return false;
  for (auto frag : kPlaceholderFragments)
    if (t.find(frag) != std::string::npos) return true;
  // The prefix and suffix take five characters each. The length test keeps them from sharing the
  // underscore, as they would in the nine characters of "your_here".
  return t.size() >= 10 && t.starts_with("your_") && t.ends_with("_here");
}

// Placeholder text reads as empty, so copied example values do not pass for configured ones.
std::string normalize_setting_value(const Json& value) {
  std::string t = trim(setting_text(value));
  return is_example_placeholder(t) ? "" : t;
}

// The reference points into `object`, so it must not outlive it. As a non-object gives null,
// lookups can be chained through a missing parent, as with "image_model" and "custom".
const Json& member(const Json& object, std::string_view key) {
  if (!object.is_object()) return kNull;
  auto it = object.find(std::string(key));
  return it == object.end() ? kNull : *it;
}

// Anything but the separate mode, including missing or misspelt text, means the shared text model.
std::string sanitize_vision_mode(const Json& value) {
  std::string t = to_lower_ascii(trim(setting_text(value)));
  return t == VISION_SOURCE_SEPARATE ? VISION_SOURCE_SEPARATE : VISION_SOURCE_SHARED_TEXT;
}

Json clean_global_config(const Json& values) {
  Json out = default_global_config();
  if (!values.is_object()) return out;
  for (const auto& [key, value] : values.items()) {
    // Unknown keys are dropped. Of the known ones, booleans and the source mode are normalised;
    // the rest replace the default as given, even a null.
    if (!is_global_key(key)) continue;
    if (is_boolean_global_key(key))
      out[key] = truth_value(value);
    else if (key == "IMAGE_ANALYSIS_SOURCE_MODE")
      out[key] = sanitize_vision_mode(value);
    else
      out[key] = value;
  }
  return out;
}

namespace {

// Endpoint, model and key of a text or vision preset; a placeholder
// endpoint or key takes the model with it.
struct Endpoint {
  std::string base_url, model, api_key;
};

Endpoint clean_endpoint(const Json& values, const char* base_key, const char* model_key, const char* secret_key) {
  // The raw texts are kept because after normalising a placeholder and a missing value are both
  // empty.
  std::string raw_base = trim(setting_text(member(values, base_key)));
  std::string raw_key = trim(setting_text(member(values, secret_key)));
  Endpoint e{normalize_setting_value(member(values, base_key)), normalize_setting_value(member(values, model_key)),
             normalize_setting_value(member(values, secret_key))};
  // With no endpoint and "your_api_key" as the key, the model is cleared, as it belongs to the
  // example. A real endpoint or key keeps the model, and so do two fields that are simply blank.
  if (e.base_url.empty() && e.api_key.empty() && (is_example_placeholder(raw_base) || is_example_placeholder(raw_key)))
    e.model.clear();
  return e;
}

}  // namespace

Json clean_text_preset(const Json& values) {
  Endpoint e = clean_endpoint(values, "OPENAI_BASE_URL", "OPENAI_MODEL", TEXT_SECRET_KEY);
  return Json{{"name", text_or(member(values, "name"), DEFAULT_TEXT_NAME)},
              {"OPENAI_BASE_URL", e.base_url},
              {"OPENAI_MODEL", e.model},
              {"OPENAI_API_KEY", e.api_key}};
}

Json clean_vision_preset(const Json& values) {
  // IMAGE_ANALYSIS_NAME wins over "name". The result is written under both keys, so they cannot
  // differ afterwards.
  std::string name = trim(setting_text(member(values, "IMAGE_ANALYSIS_NAME")));
  if (name.empty()) name = trim(setting_text(member(values, "name")));
  if (name.empty()) name = DEFAULT_VISION_NAME;
  Endpoint e = clean_endpoint(values, "IMAGE_ANALYSIS_BASE_URL", "IMAGE_ANALYSIS_MODEL", VISION_SECRET_KEY);
  return Json{{"name", name},
              {"IMAGE_ANALYSIS_NAME", name},
              {"IMAGE_ANALYSIS_BASE_URL", e.base_url},
              {"IMAGE_ANALYSIS_MODEL", e.model},
              {"IMAGE_ANALYSIS_API_KEY", e.api_key}};
}

Json clean_icon_image_preset(const Json& values) {
  const Json& model = member(values, "image_model");
  // The single "concurrency_limit" stands in for a specific limit whose key is absent. With 4
  // there and nothing else, both limits are 4; if "image_concurrency_limit" is present but null,
  // that one takes its own default of 1.
  auto limit = [&](const char* key, int fallback) {
    const Json& v =
        values.is_object() && values.contains(key) ? member(values, key) : member(values, "concurrency_limit");
    return concurrency_limit(v, fallback);
  };
  std::string save_mode = to_lower_ascii(trim(setting_text(member(values, "save_mode"))));
  return Json{{"name", text_or(member(values, "name"), DEFAULT_ICON_IMAGE_NAME)},
              {"image_model", Json{{"base_url", normalize_setting_value(member(model, "base_url"))},
                                   {"model", normalize_setting_value(member(model, "model"))},
                                   {"api_key", normalize_setting_value(member(model, "api_key"))}}},
              {"image_size", text_or(member(values, "image_size"), "1024x1024")},
              {"analysis_concurrency_limit", limit("analysis_concurrency_limit", 2)},
              {"image_concurrency_limit", limit("image_concurrency_limit", 1)},
              {"save_mode", save_mode == "in_folder" ? "in_folder" : "centralized"}};
}

Json clean_bg_removal_custom(const Json& values) {
  // Unlike the keys of the other presets, this token is neither trimmed nor tested for placeholder
  // text.
  const Json& token = member(values, "hf_api_token");
  return Json{{"name", text_or(member(values, "name"), "自定义抠图")},
              {"model_id", trim(setting_text(member(values, "model_id")))},
              {"api_type", text_or(member(values, "api_type"), BG_REMOVAL_API_TYPE)},
              {"payload_template", trim(setting_text(member(values, "payload_template")))},
              {"hf_api_token", setting_text(token)}};
}

Json clean_bg_removal_config(const Json& values) {
  std::string preset_id = trim(setting_text(member(values, "preset_id")));
  // Checked in custom mode as well, so the record names a built-in preset whichever mode is set.
  if (!is_bg_removal_builtin(preset_id)) preset_id = DEFAULT_BG_REMOVAL_PRESET_ID;
  std::string mode = to_lower_ascii(trim(setting_text(member(values, "mode"))));
  if (mode != "custom") mode = "preset";
  return Json{{"mode", mode}, {"preset_id", preset_id}, {"custom", clean_bg_removal_custom(member(values, "custom"))}};
}

// The name is ignored: a renamed preset without endpoint, model and key is still empty. Blanks
// count as content, which is why the input should be cleaned first.
bool is_empty_text_preset(const Json& c) {
  return setting_text(member(c, "OPENAI_BASE_URL")).empty() && setting_text(member(c, "OPENAI_MODEL")).empty() &&
         setting_text(member(c, TEXT_SECRET_KEY)).empty();
}

bool is_empty_vision_preset(const Json& c) {
  return setting_text(member(c, "IMAGE_ANALYSIS_BASE_URL")).empty() &&
         setting_text(member(c, "IMAGE_ANALYSIS_MODEL")).empty() && setting_text(member(c, VISION_SECRET_KEY)).empty();
}

// Stricter than the text and vision tests: a changed size, limit or save mode is enough to make
// the preset count as used.
bool is_empty_icon_image_preset(const Json& c) {
  const Json& m = member(c, "image_model");
  return setting_text(member(m, "base_url")).empty() && setting_text(member(m, "model")).empty() &&
         setting_text(member(m, "api_key")).empty() && member(c, "image_size") == "1024x1024" &&
         member(c, "analysis_concurrency_limit") == 2 && member(c, "image_concurrency_limit") == 1 &&
         member(c, "save_mode") == "centralized";
}

// An id that no longer exists falls back to the first preset in the object's order; without
// presets the result is "".
std::string resolve_active_id(const std::string& id, const Json& presets) {
  if (!presets.is_object() || presets.empty()) return "";
  if (!id.empty() && presets.contains(id)) return id;
  return presets.begin().key();
}

// A missing payload or action means "keep", so leaving the field out cannot erase a secret.
std::string secret_action_name(const Json& secret_payload) {
  std::string action = to_lower_ascii(trim(setting_text(member(secret_payload, "action"))));
  return action.empty() ? "keep" : action;
}

// Returns the secret to store. "replace" with a missing, blank or placeholder value gives "", the
// same result as "clear".
std::string apply_secret_action(const std::string& current, const Json& secret_payload) {
  std::string action = secret_action_name(secret_payload);
  if (action == "keep") return current;
  if (action == "clear") return "";
  if (action == "replace") return normalize_setting_value(member(secret_payload, "value"));
  throw invalid_input("UNSUPPORTED_SECRET_ACTION", "不支持的密钥操作");
}

// Tells only whether a secret is set, so the result can be shown without the secret itself.
std::string secret_state(const std::string& secret) { return trim(secret).empty() ? "empty" : "stored"; }

}  // namespace quorvane

namespace quorvane {

Json legacy_secret_action(const Json& value) {
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    // Only truly empty text clears. Blanks become a "replace", which apply_secret_action then
    // trims to "".
    if (text.empty()) return Json{{"action", "clear"}};
    // Text containing "..." is taken as a shortened display of the stored key, so sending it back
    // leaves that key in place.
    if (text == MASKED_SECRET || text.find("...") != std::string::npos) return Json{{"action", "keep"}};
    return Json{{"action", "replace"}, {"value", text}};
  }
  // Null, false and zero count as no entry and keep the secret, unlike empty text, which clears
  // it.
  if (value.is_null() || value == false || (value.is_number() && value.get<double>() == 0.0))
    return Json{{"action", "keep"}};
  return Json{{"action", "replace"}, {"value", setting_text(value)}};
}

}  // namespace quorvane
