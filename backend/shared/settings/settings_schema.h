#pragma once
// The settings schema of config.json: families, defaults, the built-in
// background-removal presets and the cleaning rules that turn any stored or
// given value into a complete record with exactly the known keys. Values are
// cleaned, never refused; only an unknown secret action is refused.
// Thread-safe: pure functions over values.
#include <array>
#include <string>
#include <string_view>

#include "backend/shared/core/json.h"
#include "backend/shared/core/text.h"

namespace quorvane {

inline constexpr const char* TEXT_FAMILY = "text";
inline constexpr const char* VISION_FAMILY = "vision";
inline constexpr const char* ICON_IMAGE_FAMILY = "icon_image";
inline constexpr const char* BG_REMOVAL_FAMILY = "bg_removal";
inline constexpr std::array<const char*, 4> SETTINGS_FAMILIES = {TEXT_FAMILY, VISION_FAMILY, ICON_IMAGE_FAMILY,
                                                                 BG_REMOVAL_FAMILY};

inline constexpr int SETTINGS_VERSION = 2;
inline constexpr const char* DEFAULT_PRESET_ID = "default";
inline constexpr const char* VISION_SOURCE_SHARED_TEXT = "shared_text";
inline constexpr const char* VISION_SOURCE_SEPARATE = "separate";
inline constexpr const char* TEXT_SECRET_KEY = "OPENAI_API_KEY";
inline constexpr const char* VISION_SECRET_KEY = "IMAGE_ANALYSIS_API_KEY";
inline constexpr const char* MASKED_SECRET = "********";

inline constexpr std::array<const char*, 15> GLOBAL_ALLOWED_KEYS = {
    "IMAGE_ANALYSIS_ENABLED",
    "IMAGE_ANALYSIS_SOURCE_MODE",
    "DEBUG_MODE",
    "LAUNCH_DEFAULT_ORGANIZE_METHOD",
    "LAUNCH_DEFAULT_TARGET_PROFILE_ID",
    "LAUNCH_DEFAULT_TEMPLATE_ID",
    "LAUNCH_DEFAULT_LANGUAGE",
    "LAUNCH_DEFAULT_DENSITY",
    "LAUNCH_DEFAULT_PREFIX_STYLE",
    "LAUNCH_DEFAULT_CAUTION_LEVEL",
    "LAUNCH_DEFAULT_NOTE",
    "LAUNCH_DEFAULT_NEW_DIRECTORY_ROOT",
    "LAUNCH_DEFAULT_REVIEW_ROOT",
    "LAUNCH_REVIEW_FOLLOWS_NEW_ROOT",
    "LAUNCH_SKIP_STRATEGY_PROMPT",
};
bool is_global_key(std::string_view key);
bool is_boolean_global_key(std::string_view key);

struct BgRemovalBuiltinPreset {
  const char* id;
  const char* name;
  const char* model_id;
};
inline constexpr const char* DEFAULT_BG_REMOVAL_PRESET_ID = "bria-rmbg-2.0";
inline constexpr const char* BG_REMOVAL_API_TYPE = "gradio_space";
inline constexpr const char* BG_REMOVAL_PAYLOAD_TEMPLATE =
    R"({"data":[{"path":"{{uploaded_path}}","meta":{"_type":"gradio.FileData"}}],"fn_index":0})";
inline constexpr std::array<BgRemovalBuiltinPreset, 4> BG_REMOVAL_BUILTIN_PRESETS = {{
    {"bria-rmbg-2.0", "BRIA RMBG 2.0", "briaai/BRIA-RMBG-2.0"},
    {"bria-rmbg-1.4", "BRIA RMBG 1.4", "briaai/BRIA-RMBG-1.4"},
    {"not-lain/background-removal", "not-lain/background-removal", "not-lain/background-removal"},
    {"kenjiedec/rembg", "KenjieDec/RemBG", "KenjieDec/RemBG"},
}};
// The built-in preset of that id; the first one for an id that is not built in.
const BgRemovalBuiltinPreset& bg_removal_builtin(std::string_view id);
bool is_bg_removal_builtin(std::string_view id);
// {id, name, model_id, api_type, payload_template} of one built-in.
Json bg_removal_builtin_json(const BgRemovalBuiltinPreset& preset);

// Defaults (DEFAULT_TEXT_PRESET and friends), fresh copies.
Json default_global_config();
Json default_text_preset();
Json default_vision_preset();
Json default_icon_image_preset();
Json default_bg_removal_custom();
Json default_bg_removal_config();
inline constexpr const char* DEFAULT_TEXT_NAME = "默认文本模型";
inline constexpr const char* DEFAULT_VISION_NAME = "默认图片模型";
inline constexpr const char* DEFAULT_ICON_IMAGE_NAME = "默认图标生图";

// Value helpers.
// A setting's text (unlike json_text of json_readers.h, booleans are
// "True"/"False"): null -> "", strings as they are, other values printed.
std::string setting_text(const Json& value);
// false, null, zero, empty text/list/object and the texts "false", "0",
// "off", "no" (any case, trimmed) are false; everything else is true.
bool truth_value(const Json& value);
bool is_example_placeholder(std::string_view text);
std::string normalize_setting_value(const Json& value);  // trimmed, "" for a placeholder
// A member of an object, or null when absent or `object` is no object.
const Json& member(const Json& object, std::string_view key);

// Cleaning rules. Each takes a map (null or a non-object counts as empty).
std::string sanitize_vision_mode(const Json& value);  // _sanitize_vision_mode
Json clean_global_config(const Json& values);
Json clean_text_preset(const Json& values);
Json clean_vision_preset(const Json& values);
Json clean_icon_image_preset(const Json& values);
Json clean_bg_removal_custom(const Json& values);
Json clean_bg_removal_config(const Json& values);

// Empty presets (given cleaned records): no endpoint, model or key, and for
// icon image presets the default size, limits and save mode. Names play no part.
bool is_empty_text_preset(const Json& cleaned);
bool is_empty_vision_preset(const Json& cleaned);
bool is_empty_icon_image_preset(const Json& cleaned);

// The active-id rule: a non-empty id that names a preset stays, else the
// first preset in map order, else "".
std::string resolve_active_id(const std::string& id, const Json& presets);

// The secret rule (_apply_secret_action): "keep" (also missing, null or
// empty), "clear" or "replace" (with `value` normalised). Any other action
// is refused with UNSUPPORTED_SECRET_ACTION ("不支持的密钥操作").
std::string secret_action_name(const Json& secret_payload);
std::string apply_secret_action(const std::string& current, const Json& secret_payload);

// "stored" when the trimmed secret is not empty, else "empty".
std::string secret_state(const std::string& secret);

}  // namespace quorvane

namespace quorvane {
// Secret action from an older flat form's key value: "" clears; a masked
// value ("********" or text holding "..."), null, false or zero keeps; any
// other value replaces with its text.
Json legacy_secret_action(const Json& value);
}  // namespace quorvane
