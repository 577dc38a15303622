/*
 * Holds the settings of config.json in memory, loads them at construction and writes them back
 * with their secrets protected. Loading accepts the current layout, older layouts, the older icon
 * settings file, or the environment when no config file exists. A change takes mutex_, copies the
 * State, edits the copy and hands it to commit_locked, which saves the file before it replaces the
 * live State, then refreshes the environment and the secret list. Secrets are plain text in the
 * State: the public views blank them, the flat view can mask them, and the runtime records return
 * them in full.
 */
#include "backend/shared/settings/settings_service.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "backend/shared/atomic_write.h"
#include "backend/shared/core/json_parse.h"
#include "backend/shared/core/random_id.h"
#include "backend/shared/core/text.h"
#include "backend/shared/errors.h"
#include "backend/shared/logging.h"
#include "backend/shared/settings/settings_schema.h"

namespace quorvane {

// The whole settings record, copied as a draft for each change so that an exception leaves the
// live one as it was. The preset members map an id to a cleaned record, and an active id is
// expected to be a key of its map or "" when the map is empty.
struct SettingsService::State {
  Json global_config;
  Json text_presets;
  Json vision_presets;
  Json icon_image_presets;
  Json bg_removal;
  std::string active_text_preset_id;
  std::string active_vision_preset_id;
  std::string active_icon_image_preset_id;
  // Stored text of secrets that could not be unprotected, by location
  // ("text/<id>", "vision/<id>", "icon_image/<id>", "bg_removal").
  std::map<std::string, std::string> unreadable_secrets;
};

namespace {

using State = SettingsService::State;

// Background removal is left out because it is one record with a mode, not a map of presets with
// an active id.
constexpr std::array<const char*, 3> kPresetFamilies = {TEXT_FAMILY, VISION_FAMILY, ICON_IMAGE_FAMILY};
// The file holds keys, so other accounts get no read permission on it.
constexpr auto kOwnerOnly = fs::perms::owner_read | fs::perms::owner_write;

bool is_preset_family(const std::string& family) {
  return family == TEXT_FAMILY || family == VISION_FAMILY || family == ICON_IMAGE_FAMILY;
}

// The selector helpers below treat an unknown family as icon_image, so public methods that take a
// family and change presets must call this first; otherwise a mistyped family would edit the icon
// presets.
void require_preset_family(const std::string& family) {
  if (!is_preset_family(family)) throw invalid_input("UNSUPPORTED_PRESET_TYPE", "不支持的预设类型");
}

// Picks the error code by family; like the selectors, it takes any family other than text and
// vision for icon_image.
ServiceError preset_not_found(const std::string& family) {
  if (family == TEXT_FAMILY) return not_found("TEXT_PRESET_NOT_FOUND", "文本预设不存在");
  if (family == VISION_FAMILY) return not_found("VISION_PRESET_NOT_FOUND", "图片预设不存在");
  return not_found("ICON_IMAGE_PRESET_NOT_FOUND", "图标生图预设不存在");
}

// Returns a reference into `s`, so edits through it change that State directly. It stays valid
// only while that State is neither moved from nor destroyed.
Json& presets_of(State& s, const std::string& family) {
  if (family == TEXT_FAMILY) return s.text_presets;
  if (family == VISION_FAMILY) return s.vision_presets;
  return s.icon_image_presets;
}
const Json& presets_of(const State& s, const std::string& family) {
  if (family == TEXT_FAMILY) return s.text_presets;
  if (family == VISION_FAMILY) return s.vision_presets;
  return s.icon_image_presets;
}

// The active id belonging to the map that presets_of returns for the same family; callers that
// remove or add presets must keep the two in step.
std::string& active_of(State& s, const std::string& family) {
  if (family == TEXT_FAMILY) return s.active_text_preset_id;
  if (family == VISION_FAMILY) return s.active_vision_preset_id;
  return s.active_icon_image_preset_id;
}
const std::string& active_of(const State& s, const std::string& family) {
  if (family == TEXT_FAMILY) return s.active_text_preset_id;
  if (family == VISION_FAMILY) return s.active_vision_preset_id;
  return s.active_icon_image_preset_id;
}

Json default_preset(const std::string& family) {
  if (family == TEXT_FAMILY) return default_text_preset();
  if (family == VISION_FAMILY) return default_vision_preset();
  return default_icon_image_preset();
}

// Brings a record to its family's known keys. Maps in a State hold cleaned records, which the
// emptiness test and the plain p["..."] reads in the views rely on.
Json clean_preset(const std::string& family, const Json& values) {
  if (family == TEXT_FAMILY) return clean_text_preset(values);
  if (family == VISION_FAMILY) return clean_vision_preset(values);
  return clean_icon_image_preset(values);
}

bool is_empty_preset(const std::string& family, const Json& cleaned) {
  if (family == TEXT_FAMILY) return is_empty_text_preset(cleaned);
  if (family == VISION_FAMILY) return is_empty_vision_preset(cleaned);
  return is_empty_icon_image_preset(cleaned);
}

// The secret field of a preset (or of the background-removal configuration).
Json& secret_slot(Json& record, const std::string& family) {
  // Indexing a mutable Json adds a missing key as null, so the slot exists after this call. The
  // parent must be an object or null: with a text value under "image_model" the second index would
  // throw.
  if (family == TEXT_FAMILY) return record[TEXT_SECRET_KEY];
  if (family == VISION_FAMILY) return record[VISION_SECRET_KEY];
  if (family == ICON_IMAGE_FAMILY) return record["image_model"]["api_key"];
  return record["custom"]["hf_api_token"];
}
std::string secret_of(const Json& record, const std::string& family) {
  // Works on a copy because secret_slot may insert keys, which a read must not do to the caller's
  // record.
  Json copy = record;
  return setting_text(secret_slot(copy, family));
}

// Builds the key of unreadable_secrets: ("text", "a1") gives "text/a1" and ("bg_removal") gives
// "bg_removal". Loading, saving, views and deletion must all use this function, or a kept secret
// would not be found again.
std::string location(const std::string& family, const std::string& id = {}) {
  return family == BG_REMOVAL_FAMILY ? family : family + "/" + id;
}

std::string state_of_secret(const State& s, const std::string& loc, const std::string& secret) {
  // A secret that could not be opened is held as empty text, so emptiness alone cannot tell it
  // from one never set. A new non-empty secret wins over the remembered one.
  if (trim(secret).empty() && s.unreadable_secrets.count(loc)) return "unreadable";
  return secret_state(secret);
}

// Lays `patch` over `base` key by key; for icon image presets the image
// model is merged one level deeper.
void overlay(Json& base, const Json& patch, bool merge_image_model) {
  if (!patch.is_object()) return;
  const auto image = patch.find("image_model");
  if (!merge_image_model || image == patch.end()) {
    merge_members(base, patch);
    return;
  }
  // The image model is taken out before the outer merge, because merging it as a plain member
  // would replace the stored one and lose its other fields. A patch with just
  // {"image_model":{"model":"x"}} therefore keeps base_url and api_key.
  Json rest = patch;
  rest.erase("image_model");
  merge_members(base, rest);
  // An image_model in the patch that is null or not an object is ignored and leaves the stored one
  // unchanged.
  if (!image->is_object()) return;
  if (!base["image_model"].is_object()) base["image_model"] = Json::object();
  merge_members(base["image_model"], *image);
}

// Draws again until the id is unused in this map. Ids may repeat between families, since locations
// carry the family name.
std::string fresh_preset_id(const Json& presets) {
  for (;;) {
    std::string id = random_hex(4);
    if (!presets.contains(id)) return id;
  }
}

// --- views -----------------------------------------------------------------

Json active_preset(const State& s, const std::string& family) {
  // Returns a copy of the active preset, or the family's defaults when the id names nothing.
  // Callers thus get a full record in both cases and need names_preset to tell them apart.
  const Json& map = presets_of(s, family);
  const std::string& id = active_of(s, family);
  if (!id.empty() && map.contains(id)) return map.at(id);
  return default_preset(family);
}

// Tells a real active preset from the stand-by defaults of active_preset, so that defaults by
// themselves do not count as configured.
bool names_preset(const State& s, const std::string& family) {
  const std::string& id = active_of(s, family);
  return !id.empty() && presets_of(s, family).contains(id);
}

bool all_set(std::initializer_list<std::string> values) {
  for (const auto& v : values)
    if (v.empty()) return false;
  return true;
}

// Needs a real preset with endpoint, model and key all non-empty. A key that could not be opened
// is empty in memory, so such a preset counts as not configured.
bool text_configured(const State& s) {
  if (!names_preset(s, TEXT_FAMILY)) return false;
  Json p = clean_text_preset(active_preset(s, TEXT_FAMILY));
  return all_set(
      {setting_text(p["OPENAI_BASE_URL"]), setting_text(p["OPENAI_MODEL"]), setting_text(p[TEXT_SECRET_KEY])});
}

bool vision_configured(const State& s) {
  // In shared mode the vision family uses the text preset, so its own presets do not count here.
  // The IMAGE_ANALYSIS_ENABLED switch is not consulted: this says whether vision could run, not
  // whether it is on.
  if (sanitize_vision_mode(member(s.global_config, "IMAGE_ANALYSIS_SOURCE_MODE")) == VISION_SOURCE_SHARED_TEXT)
    return text_configured(s);
  if (!names_preset(s, VISION_FAMILY)) return false;
  Json p = clean_vision_preset(active_preset(s, VISION_FAMILY));
  return all_set({setting_text(p["IMAGE_ANALYSIS_BASE_URL"]), setting_text(p["IMAGE_ANALYSIS_MODEL"]),
                  setting_text(p[VISION_SECRET_KEY])});
}

bool icon_image_configured(const State& s) {
  if (!names_preset(s, ICON_IMAGE_FAMILY)) return false;
  Json preset = active_preset(s, ICON_IMAGE_FAMILY);
  const Json& m = member(preset, "image_model");
  // Values pass through the placeholder rule, so an example text left in a field counts as
  // missing.
  return all_set({normalize_setting_value(member(m, "base_url")), normalize_setting_value(member(m, "model")),
                  normalize_setting_value(member(m, "api_key"))});
}

bool bg_removal_configured(const State& s) {
  Json bg = clean_bg_removal_config(s.bg_removal);
  // A built-in preset brings its own model, API type and payload, so preset mode is complete
  // without input. Custom mode needs those three fields, but the token is optional in both.
  if (bg["mode"] == "preset") return true;
  const Json& c = bg["custom"];
  return all_set({setting_text(c["model_id"]), setting_text(c["api_type"]), setting_text(c["payload_template"])});
}

std::string vision_mode(const State& s) {
  return sanitize_vision_mode(member(s.global_config, "IMAGE_ANALYSIS_SOURCE_MODE"));
}

Json flat_active_config(const State& s, bool mask) {
  // Starts from the globals and adds the active text and vision fields under their flat key names.
  // The result also drives the environment in apply_to_env_locked, so a key added here may be
  // exported there.
  Json flat = s.global_config;
  Json text = active_preset(s, TEXT_FAMILY);
  flat["name"] = text["name"];
  flat["OPENAI_BASE_URL"] = text["OPENAI_BASE_URL"];
  flat["OPENAI_MODEL"] = text["OPENAI_MODEL"];
  flat[TEXT_SECRET_KEY] = text[TEXT_SECRET_KEY];
  if (vision_mode(s) == VISION_SOURCE_SEPARATE) {
    Json vision = active_preset(s, VISION_FAMILY);
    for (const char* key :
         {"IMAGE_ANALYSIS_NAME", "IMAGE_ANALYSIS_BASE_URL", "IMAGE_ANALYSIS_MODEL", VISION_SECRET_KEY})
      flat[key] = vision[key];
  } else {
    // In shared mode the vision keys repeat the text preset, so readers of the flat map need not
    // know about the mode.
    flat["IMAGE_ANALYSIS_NAME"] = text["name"];
    flat["IMAGE_ANALYSIS_BASE_URL"] = text["OPENAI_BASE_URL"];
    flat["IMAGE_ANALYSIS_MODEL"] = text["OPENAI_MODEL"];
    flat[VISION_SECRET_KEY] = text[TEXT_SECRET_KEY];
  }
  // An empty key stays empty so that a reader can still see it is unset. A form that sends the
  // mask back is read by legacy_secret_action as "keep", so the mask does not overwrite the stored
  // key.
  if (mask) {
    for (const char* key : {TEXT_SECRET_KEY, VISION_SECRET_KEY})
      if (!setting_text(flat[key]).empty()) flat[key] = MASKED_SECRET;
  }
  return flat;
}

// Carries the real key, unlike public_text_preset, so the result must not go into a view. With no
// active preset it is built from the defaults.
Json text_runtime(const State& s) {
  Json p = active_preset(s, TEXT_FAMILY);
  return Json{{"name", p["name"]},
              {"base_url", p["OPENAI_BASE_URL"]},
              {"model", p["OPENAI_MODEL"]},
              {"api_key", p[TEXT_SECRET_KEY]}};
}

// Gives one family in the form its consumer calls with, including the plain secret. It accepts all
// four families, unlike the methods that change presets, and refuses any other name.
Json runtime_record(const State& s, const std::string& family) {
  if (family == TEXT_FAMILY) return text_runtime(s);
  if (family == VISION_FAMILY) {
    std::string mode = vision_mode(s);
    Json r{{"name", ""},   {"enabled", truth_value(member(s.global_config, "IMAGE_ANALYSIS_ENABLED"))},
           {"mode", mode}, {"base_url", ""},
           {"model", ""},  {"api_key", ""}};
    // The mode picks where the connection fields come from; "enabled" is reported beside them and
    // does not blank them when it is false.
    if (mode == VISION_SOURCE_SHARED_TEXT) {
      Json t = text_runtime(s);
      for (const char* key : {"name", "base_url", "model", "api_key"}) r[key] = t[key];
    } else {
      Json p = active_preset(s, VISION_FAMILY);
      r["name"] = p["name"];
      r["base_url"] = p["IMAGE_ANALYSIS_BASE_URL"];
      r["model"] = p["IMAGE_ANALYSIS_MODEL"];
      r["api_key"] = p[VISION_SECRET_KEY];
    }
    return r;
  }
  if (family == ICON_IMAGE_FAMILY) {
    Json p = active_preset(s, ICON_IMAGE_FAMILY);
    const Json& m = member(p, "image_model");
    return Json{{"name", p["name"]},
                {"image_model", Json{{"base_url", trim(setting_text(member(m, "base_url")))},
                                     {"model", trim(setting_text(member(m, "model")))},
                                     {"api_key", setting_text(member(m, "api_key"))}}},
                {"image_size", p["image_size"]},
                {"analysis_concurrency_limit", p["analysis_concurrency_limit"]},
                {"image_concurrency_limit", p["image_concurrency_limit"]},
                {"save_mode", p["save_mode"]},
                {"text_model", text_runtime(s)}};
  }
  // The token is kept in the custom record but is used in both modes, so switching between a
  // built-in and the custom entry does not lose it.
  if (family == BG_REMOVAL_FAMILY) {
    Json bg = clean_bg_removal_config(s.bg_removal);
    const Json& c = bg["custom"];
    if (bg["mode"] == "custom")
      return Json{{"name", c["name"]},
                  {"model_id", c["model_id"]},
                  {"api_type", c["api_type"]},
                  {"payload_template", c["payload_template"]},
                  {"api_token", c["hf_api_token"]}};
    // An id that is not built in gives the first entry of the table, so preset mode yields a
    // usable record even for an unknown stored id.
    const auto& b = bg_removal_builtin(setting_text(bg["preset_id"]));
    return Json{{"name", b.name},
                {"model_id", b.model_id},
                {"api_type", BG_REMOVAL_API_TYPE},
                {"payload_template", BG_REMOVAL_PAYLOAD_TEMPLATE},
                {"api_token", c["hf_api_token"]}};
  }
  throw invalid_input("UNSUPPORTED_SETTINGS_FAMILY", "不支持的设置族");
}

std::string name_or(const Json& value, const char* fallback) {
  // Text made of blanks counts as missing: "  " gives the fallback, while " a " gives "a".
  std::string t = trim(setting_text(value));
  return t.empty() ? fallback : t;
}

Json public_text_preset(const State& s, const std::string& id, const Json& p) {
  // The key is read to work out secret_state; the returned field is left blank. The same split is
  // used by the other public_* functions, and a new secret field needs it too.
  std::string key = setting_text(member(p, TEXT_SECRET_KEY));
  return Json{{"id", id},
              {"name", name_or(member(p, "name"), DEFAULT_TEXT_NAME)},
              {"OPENAI_BASE_URL", trim(setting_text(member(p, "OPENAI_BASE_URL")))},
              {"OPENAI_MODEL", trim(setting_text(member(p, "OPENAI_MODEL")))},
              {"OPENAI_API_KEY", ""},
              {"secret_state", state_of_secret(s, location(TEXT_FAMILY, id), key)}};
}

Json public_vision_preset(const State& s, const std::string& id, const Json& p) {
  std::string key = setting_text(member(p, VISION_SECRET_KEY));
  std::string analysis_name = trim(setting_text(member(p, "IMAGE_ANALYSIS_NAME")));
  // An empty analysis name falls back to the preset's own name, and stays empty if that is empty
  // too.
  if (analysis_name.empty()) analysis_name = trim(setting_text(member(p, "name")));
  return Json{{"id", id},
              {"name", name_or(member(p, "name"), DEFAULT_VISION_NAME)},
              {"IMAGE_ANALYSIS_NAME", analysis_name},
              {"IMAGE_ANALYSIS_BASE_URL", trim(setting_text(member(p, "IMAGE_ANALYSIS_BASE_URL")))},
              {"IMAGE_ANALYSIS_MODEL", trim(setting_text(member(p, "IMAGE_ANALYSIS_MODEL")))},
              {"IMAGE_ANALYSIS_API_KEY", ""},
              {"secret_state", state_of_secret(s, location(VISION_FAMILY, id), key)}};
}

Json public_icon_preset(const State& s, const std::string& id, const Json& p) {
  const Json& m = member(p, "image_model");
  std::string key = setting_text(member(m, "api_key"));
  auto limit = [&](const char* k, int fallback) {
    const Json& v = member(p, k);
    // Zero, a missing value and a non-integer give the fallback: an analysis limit of 0 is shown
    // as 2, and one of 3 as 3.
    return v.is_number_integer() && v.get<long long>() != 0 ? v.get<long long>() : fallback;
  };
  return Json{{"id", id},
              {"name", name_or(member(p, "name"), DEFAULT_ICON_IMAGE_NAME)},
              {"image_model", Json{{"base_url", trim(setting_text(member(m, "base_url")))},
                                   {"model", trim(setting_text(member(m, "model")))},
                                   {"api_key", ""},
                                   {"secret_state", state_of_secret(s, location(ICON_IMAGE_FAMILY, id), key)}}},
              {"image_size", name_or(member(p, "image_size"), "1024x1024")},
              {"analysis_concurrency_limit", limit("analysis_concurrency_limit", 2)},
              {"image_concurrency_limit", limit("image_concurrency_limit", 1)},
              {"save_mode", setting_text(member(p, "save_mode")) == "in_folder" ? "in_folder" : "centralized"}};
}

Json public_preset(const State& s, const std::string& family, const std::string& id, const Json& p) {
  if (family == TEXT_FAMILY) return public_text_preset(s, id, p);
  if (family == VISION_FAMILY) return public_vision_preset(s, id, p);
  return public_icon_preset(s, id, p);
}

Json public_presets(const State& s, const std::string& family) {
  Json list = Json::array();
  // Lists presets in map order, the same order resolve_active_id uses when it picks the first one.
  for (const auto& [id, p] : presets_of(s, family).items()) list.push_back(public_preset(s, family, id, p));
  return list;
}

Json public_active_preset(const State& s, const std::string& family) {
  // With no presets this shows the family's defaults under an empty id, so clients get a filled
  // record in that case too.
  return public_preset(s, family, active_of(s, family), active_preset(s, family));
}

Json public_bg_custom(const State& s, const Json& custom) {
  // The secret's state is looked up under the family name alone, because background removal has
  // one token and no preset id.
  return Json{{"name", custom["name"]},
              {"model_id", custom["model_id"]},
              {"api_type", custom["api_type"]},
              {"payload_template", custom["payload_template"]},
              {"hf_api_token", ""},
              {"secret_state", state_of_secret(s, location(BG_REMOVAL_FAMILY), setting_text(custom["hf_api_token"]))}};
}

// The caller passes `configured` because each family has its own rule for it.
Json preset_family_view(const State& s, const std::string& family, bool configured) {
  return Json{{"family", family},
              {"configured", configured},
              {"active_preset_id", active_of(s, family)},
              {"active_preset", public_active_preset(s, family)},
              {"presets", public_presets(s, family)}};
}

Json text_source_view(const State& s) {
  // Built from the public view, so the key is already blank and just its state is passed on.
  Json t = public_active_preset(s, TEXT_FAMILY);
  return Json{{"name", t["name"]}, {"base_url", t["OPENAI_BASE_URL"]},  {"model", t["OPENAI_MODEL"]},
              {"api_key", ""},     {"secret_state", t["secret_state"]}, {"configured", text_configured(s)}};
}

Json status_view(const State& s, bool with_bg) {
  Json status{{"text_configured", text_configured(s)},
              {"vision_configured", vision_configured(s)},
              {"icon_image_configured", icon_image_configured(s)}};
  // The flat legacy payload asks for this status without the background-removal entry.
  if (with_bg) status["bg_removal_configured"] = bg_removal_configured(s);
  return status;
}

Json snapshot(const State& s, const SettingsPaths& paths) {
  Json vision = preset_family_view(s, VISION_FAMILY, vision_configured(s));
  // Vision has "enabled" and "mode" beside the common members, both taken from the globals and not
  // from a preset.
  Json vision_ordered{{"family", VISION_FAMILY},
                      {"enabled", truth_value(member(s.global_config, "IMAGE_ANALYSIS_ENABLED"))},
                      {"mode", vision_mode(s)}};
  for (const char* key : {"configured", "active_preset_id", "active_preset", "presets"})
    vision_ordered[key] = vision[key];

  Json icon = preset_family_view(s, ICON_IMAGE_FAMILY, icon_image_configured(s));
  // Icon work also uses the text model, so the active icon preset shows the text source with its
  // own configured flag.
  icon["active_preset"]["text_model"] = text_source_view(s);

  Json bg = clean_bg_removal_config(s.bg_removal);
  bool custom_mode = bg["mode"] == "custom";
  const auto& builtin = bg_removal_builtin(setting_text(bg["preset_id"]));
  Json custom = public_bg_custom(s, bg["custom"]);
  // In custom mode the active record is the custom one as it stands. For a built-in, the id is
  // dropped and the token fields added, so "active_preset" has the same members in both modes.
  Json active_bg = custom;
  if (!custom_mode) {
    active_bg = bg_removal_builtin_json(builtin);
    active_bg.erase("id");
    active_bg["hf_api_token"] = "";
    active_bg["secret_state"] = custom["secret_state"];
  }
  Json builtins = Json::array();
  for (const auto& b : BG_REMOVAL_BUILTIN_PRESETS) builtins.push_back(bg_removal_builtin_json(b));

  return Json{{"global_config", s.global_config},
              {"families", Json{{TEXT_FAMILY, preset_family_view(s, TEXT_FAMILY, text_configured(s))},
                                {VISION_FAMILY, vision_ordered},
                                {ICON_IMAGE_FAMILY, icon},
                                {BG_REMOVAL_FAMILY, Json{{"family", BG_REMOVAL_FAMILY},
                                                         {"configured", bg_removal_configured(s)},
                                                         {"mode", bg["mode"]},
                                                         {"preset_id", custom_mode ? Json(nullptr) : Json(builtin.id)},
                                                         {"active_preset", active_bg},
                                                         {"builtin_presets", builtins},
                                                         {"custom", custom}}}}},
              {"status", status_view(s, true)},
              {"runtime", Json{{"log_paths", Json{{"runtime_log", paths.runtime_log_path.string()},
                                                  {"debug_log", paths.debug_log_path.string()}}}}}};
}

// --- changes ---------------------------------------------------------------

// The defaults pass: drops empty presets (never one whose stored secret
// could not be opened: its text must survive), repairs the active ids and
// cleans the background-removal configuration. True when anything changed.
bool ensure_defaults(State& s) {
  bool changed = false;
  for (const char* family : kPresetFamilies) {
    Json& map = presets_of(s, family);
    // Kept presets are gathered in a new map, since erasing from the map during the loop would
    // upset its iteration.
    Json kept = Json::object();
    for (const auto& [id, p] : map.items()) {
      if (is_empty_preset(family, p) && !s.unreadable_secrets.count(location(family, id))) {
        changed = true;
        continue;
      }
      kept[id] = p;
    }
    map = std::move(kept);
    std::string& active = active_of(s, family);
    // Runs after the drop because the active preset may just have gone. If "a1" was active and
    // empty and "b2" remains, the active id becomes "b2"; with nothing left it becomes "".
    std::string repaired = resolve_active_id(active, map);
    if (repaired != active) {
      active = repaired;
      changed = true;
    }
  }
  Json bg = clean_bg_removal_config(s.bg_removal);
  // Reports a change only when cleaning altered the record, so that an unchanged configuration
  // does not cause a rewrite at start.
  if (bg != s.bg_removal) {
    s.bg_removal = std::move(bg);
    changed = true;
  }
  return changed;
}

void forget_unreadable(State& s, const std::string& loc, const std::string& action) {
  // For "clear" and "replace" the old protected text must go. After a "clear" the plain secret is
  // empty, and file_json_locked would otherwise write the remembered text back, undoing the clear.
  if (action != "keep") s.unreadable_secrets.erase(loc);
}

// One family change of an update for a preset family.
void apply_preset_family_change(State& s, const std::string& family, const Json& change) {
  const Json& patch = member(change, "preset");
  const Json& secret = member(change, "secret");
  Json& map = presets_of(s, family);
  std::string& active = active_of(s, family);
  // With no usable active preset, an edit creates one from the defaults and makes it active. A
  // change with neither "preset" nor "secret" returns first, so toggling vision on or off does not
  // create a preset.
  if (active.empty() || !map.contains(active)) {
    if (patch.is_null() && secret.is_null()) return;
    active = fresh_preset_id(map);
    map[active] = default_preset(family);
  }
  Json& preset = map[active];
  // Remembered before the patch is laid over, because the secret may change only through the
  // "secret" action.
  std::string stored = secret_of(preset, family);
  if (!patch.is_null()) {
    Json merged = preset;
    overlay(merged, patch, family == ICON_IMAGE_FAMILY);
    // Puts the stored secret back over whatever the patch carried. Views send the key field blank,
    // so a client returning a whole preset would otherwise wipe the key.
    secret_slot(merged, family) = stored;
    preset = clean_preset(family, merged);
  }
  // An unknown action throws here. The callers work on a draft State, so the edits already made
  // above are simply discarded.
  std::string action = secret_action_name(secret);
  secret_slot(preset, family) = apply_secret_action(stored, secret);
  if (family == ICON_IMAGE_FAMILY) preset = clean_preset(family, preset);
  forget_unreadable(s, location(family, active), action);
}

void apply_bg_change(State& s, const Json& change) {
  Json bg = clean_bg_removal_config(s.bg_removal);
  std::string stored = setting_text(bg["custom"]["hf_api_token"]);
  // Any mode text other than "custom", in any letter case and trimmed, means "preset"; a missing
  // or null mode leaves the current one.
  if (const Json& mode = member(change, "mode"); !mode.is_null())
    bg["mode"] = to_lower_ascii(trim(setting_text(mode))) == "custom" ? "custom" : "preset";
  if (const Json& preset = member(change, "preset"); !preset.is_null()) {
    std::string id = trim(setting_text(member(preset, "preset_id")));
    // A blank id keeps the stored id, and the default built-in is used when that is empty too.
    if (id.empty()) id = setting_text(bg["preset_id"]);
    bg["preset_id"] = id.empty() ? DEFAULT_BG_REMOVAL_PRESET_ID : id;
  }
  if (const Json& custom = member(change, "custom"); !custom.is_null()) {
    Json merged = bg["custom"];
    overlay(merged, custom, false);
    // As with presets, a token inside the patch is ignored; it changes only through the secret
    // action below.
    merged["hf_api_token"] = stored;
    bg["custom"] = clean_bg_removal_custom(merged);
  }
  const Json& secret = member(change, "secret");
  std::string action = secret_action_name(secret);
  bg["custom"]["hf_api_token"] = apply_secret_action(stored, secret);
  s.bg_removal = clean_bg_removal_config(bg);
  forget_unreadable(s, location(BG_REMOVAL_FAMILY), action);
}

void apply_update(State& s, const Json& update) {
  // The globals come first, so that "enabled" and "mode" in the vision family win over the same
  // settings given in "global_config".
  if (const Json& global = member(update, "global_config"); global.is_object()) {
    Json merged = s.global_config;
    merge_members(merged, global);
    s.global_config = clean_global_config(merged);
  }
  const Json& families = member(update, "families");
  for (const char* family : kPresetFamilies) {
    const Json& change = member(families, family);
    // A family that is missing or not an object is left alone, so an update needs to name just the
    // families it changes.
    if (!change.is_object()) continue;
    apply_preset_family_change(s, family, change);
    if (std::string(family) == VISION_FAMILY) {
      if (const Json& enabled = member(change, "enabled"); !enabled.is_null())
        s.global_config["IMAGE_ANALYSIS_ENABLED"] = truth_value(enabled);
      if (const Json& mode = member(change, "mode"); !mode.is_null())
        s.global_config["IMAGE_ANALYSIS_SOURCE_MODE"] = sanitize_vision_mode(mode);
    }
  }
  if (const Json& bg = member(families, BG_REMOVAL_FAMILY); bg.is_object()) apply_bg_change(s, bg);
  // A preset created for an update that filled in nothing may still be empty; this pass removes it
  // again and repairs the active id.
  ensure_defaults(s);
}

// --- load helpers ----------------------------------------------------------

[[noreturn]] void bad_file(const fs::path& path, const std::string& why) {
  throw invalid_input("SETTINGS_FILE_INVALID", path.string() + ": " + why);
}

Json read_json_file(FileSystem& fs, const fs::path& path) {
  std::string text = fs.read_file(path);
  // Only parse errors become SETTINGS_FILE_INVALID with the path; a failed read passes through as
  // it was thrown.
  try {
    return parse_json(text);
  } catch (const nlohmann::json::parse_error& e) {
    bad_file(path, std::string("not valid JSON: ") + e.what());
  }
}

// A missing or null member is accepted as absent, while a wrong type stops the load before
// anything is saved, so the file on disk stays as it is. The result refers into `file`.
const Json& object_or_null(const Json& file, const char* key, const fs::path& path) {
  const Json& v = member(file, key);
  if (!v.is_null() && !v.is_object()) bad_file(path, std::string("\"") + key + "\" is not an object");
  return v;
}

long long whole_number(const Json& v, const fs::path& path) {
  // A file without a version counts as 0 and so takes the path for older layouts.
  if (v.is_null()) return 0;
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number_unsigned()) return 1LL << 40;
  if (v.is_number_float() && std::isfinite(v.get<double>()))
    return static_cast<long long>(std::clamp(v.get<double>(), -1e12, 1e12));
  if (v.is_string()) {
    std::string t = trim(v.get<std::string>());
    try {
      std::size_t used = 0;
      // The whole trimmed text must be used: "2" gives 2, while "2x" stops after one character and
      // is refused. Empty or overflowing text makes stoll throw, which also ends in the refusal
      // below.
      long long n = std::stoll(t, &used);
      if (used == t.size()) return n;
    } catch (const std::exception&) {}
  }
  bad_file(path, "\"settings_version\" is not a whole number");
}

}  // namespace

// Turns a stored secret into its plain form: protected text is opened (or
// remembered as unreadable and taken as empty); plain text is taken as it is.
Json SettingsService::decode_secret(const Json& raw, const std::string& loc, State& state, bool& plain_seen) {
  // A value that is not text passes through and is left to the cleaning rule that follows.
  if (!raw.is_string()) return raw;
  const std::string& text = raw.get_ref<const std::string&>();
  if (!SecretProtector::is_protected(text)) {
    // Noted so that load() rewrites the file, which stores this secret in protected form.
    if (!trim(text).empty()) plain_seen = true;
    return raw;
  }
  if (auto plain = protector_.unprotect(text)) return *plain;
  // The original text is kept by location so that saving can write it back unchanged, for instance
  // until it can be opened again.
  state.unreadable_secrets[loc] = text;
  return "";
}

SettingsService::SettingsService(SettingsPaths paths, FileSystem& fs, Environment& env, SecretProtector& protector)
    : paths_(std::move(paths)), fs_(fs), env_(env), protector_(protector) {
  // Derived from the config's folder: data/config.json gives
  // data/output/icon_workbench/config.json.
  if (paths_.legacy_icon_path.empty())
    paths_.legacy_icon_path = paths_.config_path.parent_path() / "output" / "icon_workbench" / "config.json";
  // load() calls the *_locked helpers, which expect mutex_ to be held. A load that throws also
  // fails the construction, so no service exists with half-read settings.
  std::lock_guard lock(mutex_);
  load();
}

// Defined here, where State is complete, because destroying the unique_ptr to it needs the full
// type.
SettingsService::~SettingsService() = default;

// Builds a State in a local variable, picks the source by file and version, lets the older icon
// file fill in, runs the defaults pass, saves if needed and only then publishes it. Bad input
// throws before the save, so a damaged file is not overwritten.
void SettingsService::load() {
  const fs::path& path = paths_.config_path;
  State s;
  s.global_config = default_global_config();
  s.text_presets = Json::object();
  s.vision_presets = Json::object();
  s.icon_image_presets = Json::object();
  s.bg_removal = default_bg_removal_config();
  // Set when memory differs from the file in a way worth storing, such as an older layout or a
  // member that was filled in; it triggers one save at the end.
  bool mark = false;
  bool plain_seen = false;

  // Reads one preset map through its family's rule, opening secrets first.
  auto read_presets = [&](const Json& file, const char* key, const std::string& family, const fs::path& from) {
    Json out = Json::object();
    const Json& map = object_or_null(file, key, from);
    if (map.is_null()) return out;
    for (const auto& [id, raw] : map.items()) {
      if (!raw.is_null() && !raw.is_object()) bad_file(from, "preset \"" + id + "\" is not an object");
      Json values = raw.is_null() ? Json::object() : raw;
      // secret_slot indexes into image_model, so a missing or wrongly typed one is made an empty
      // object first.
      if (family == ICON_IMAGE_FAMILY && !member(values, "image_model").is_object())
        values["image_model"] = Json::object();
      Json& slot = secret_slot(values, family);
      // The secret is opened before cleaning, so that the cleaning rule sees the plain key and not
      // the protected text.
      slot = decode_secret(slot, location(family, id), s, plain_seen);
      out[id] = clean_preset(family, values);
    }
    return out;
  };
  auto read_current = [&](const Json& file, bool icon_and_bg) {
    s.global_config = clean_global_config(object_or_null(file, "global_config", path));
    s.text_presets = read_presets(file, "text_presets", TEXT_FAMILY, path);
    s.vision_presets = read_presets(file, "vision_presets", VISION_FAMILY, path);
    s.active_text_preset_id = setting_text(member(file, "active_text_preset_id"));
    s.active_vision_preset_id = setting_text(member(file, "active_vision_preset_id"));
    // Older layouts stop here and keep the icon and background defaults set above, which leaves
    // the icon map empty for the older icon file to fill.
    if (!icon_and_bg) return;
    s.icon_image_presets = read_presets(file, "icon_image_presets", ICON_IMAGE_FAMILY, path);
    s.active_icon_image_preset_id = setting_text(member(file, "active_icon_image_preset_id"));
    Json bg = object_or_null(file, "bg_removal", path);
    // The token sits inside "custom", so its type is checked before secret_slot indexes into it.
    if (bg.is_object() && bg.contains("custom") && !bg["custom"].is_null() && !bg["custom"].is_object())
      bad_file(path, "\"bg_removal.custom\" is not an object");
    if (bg.is_object() && bg["custom"].is_object())
      secret_slot(bg, BG_REMOVAL_FAMILY) =
          decode_secret(secret_slot(bg, BG_REMOVAL_FAMILY), location(BG_REMOVAL_FAMILY), s, plain_seen);
    s.bg_removal = clean_bg_removal_config(bg);
  };
  // A flat map of an older file gives the globals and the two "default" presets.
  auto read_flat = [&](Json flat) {
    // Both secrets are recorded under the "default" id, because that is the id the flat values get
    // below; another location would lose an unreadable key on the next save.
    for (const auto& [family, key] :
         {std::pair{TEXT_FAMILY, TEXT_SECRET_KEY}, std::pair{VISION_FAMILY, VISION_SECRET_KEY}})
      if (flat.contains(key)) flat[key] = decode_secret(flat[key], location(family, DEFAULT_PRESET_ID), s, plain_seen);
    // The same flat map feeds three cleaning rules, each of which picks out its own keys.
    s.global_config = clean_global_config(flat);
    s.text_presets = Json{{DEFAULT_PRESET_ID, clean_text_preset(flat)}};
    s.vision_presets = Json{{DEFAULT_PRESET_ID, clean_vision_preset(flat)}};
    s.active_text_preset_id = DEFAULT_PRESET_ID;
    s.active_vision_preset_id = DEFAULT_PRESET_ID;
  };

  if (fs_.exists(path)) {
    Json file = read_json_file(fs_, path);
    if (!file.is_object()) bad_file(path, "the top level is not an object");
    long long version = whole_number(member(file, "settings_version"), path);
    if (version >= SETTINGS_VERSION) {
      read_current(file, true);
      const Json& global = member(file, "global_config");
      // Cleaning has already supplied values for absent members in memory; these checks only make
      // sure the completed file is written.
      if (!global.is_object() || !global.contains("IMAGE_ANALYSIS_SOURCE_MODE")) mark = true;
      if (!file.contains("bg_removal")) mark = true;
      const Json& icons = member(file, "icon_image_presets");
      if (icons.is_object())
        for (const auto& [id, raw] : icons.items())
          if (!raw.is_object() || !raw.contains("analysis_concurrency_limit") ||
              !raw.contains("image_concurrency_limit"))
            mark = true;
      if (s.icon_image_presets.contains(DEFAULT_PRESET_ID) &&
          s.icon_image_presets[DEFAULT_PRESET_ID]["analysis_concurrency_limit"] == 1) {
        s.icon_image_presets[DEFAULT_PRESET_ID]["analysis_concurrency_limit"] = 2;
        mark = true;
      }
    } else {
      mark = true;
      // Three older layouts are told apart by their members: preset maps, one flat "config", or
      // named "profiles". The order matters, since the last branch takes whatever the first two
      // did not match.
      if (file.contains("global_config") || file.contains("text_presets") || file.contains("vision_presets")) {
        read_current(file, false);
      } else if (file.contains("config")) {
        read_flat(member(file, "config").is_object() ? file["config"] : Json::object());
      } else {
        const Json& profiles = member(file, "profiles");
        std::string wanted =
            file.contains("active_profile_id") ? setting_text(file["active_profile_id"]) : DEFAULT_PRESET_ID;
        const Json& chosen = member(profiles, wanted);
        const Json& fallback = member(profiles, DEFAULT_PRESET_ID);
        // If "active_profile_id" is "work" and that profile exists, it is used; otherwise the
        // "default" profile is, and with neither the settings start from an empty map. Other
        // profiles are not carried over.
        read_flat(chosen.is_object() ? chosen : fallback.is_object() ? fallback : Json::object());
      }
    }
  } else {
    // First start: seed from the environment (which includes .env).
    Json global = Json::object();
    for (const char* key : GLOBAL_ALLOWED_KEYS) {
      auto value = env_.get(key);
      if (!value) continue;
      // Only "1", "on", "yes" and "true" in any case switch a flag on. This is stricter than
      // truth_value: "2" is false here but true there.
      if (is_boolean_global_key(key)) {
        std::string t = to_lower_ascii(trim(*value));
        global[key] = t == "1" || t == "on" || t == "yes" || t == "true";
      } else {
        global[key] = *value;
      }
    }
    s.global_config = clean_global_config(global);
    // One non-blank vision variable is enough to select separate mode, since shared mode would
    // ignore it. It runs after cleaning and so overrides a source mode given in the environment.
    for (const char* key :
         {"IMAGE_ANALYSIS_NAME", "IMAGE_ANALYSIS_BASE_URL", "IMAGE_ANALYSIS_MODEL", VISION_SECRET_KEY})
      if (!trim(env_.get_or(key, "")).empty()) s.global_config["IMAGE_ANALYSIS_SOURCE_MODE"] = VISION_SOURCE_SEPARATE;
    auto from_env = [&](Json preset) {
      // The keys of the default preset double as variable names; a variable that is not set leaves
      // the default value.
      for (auto& [key, value] : preset.items())
        if (auto v = env_.get(key)) value = *v;
      return preset;
    };
    Json vision_base = default_vision_preset();
    s.text_presets = Json{{DEFAULT_PRESET_ID, clean_text_preset(from_env(default_text_preset()))}};
    s.vision_presets = Json{{DEFAULT_PRESET_ID, clean_vision_preset(from_env(vision_base))}};
    s.active_text_preset_id = DEFAULT_PRESET_ID;
    s.active_vision_preset_id = DEFAULT_PRESET_ID;
    mark = true;
  }

  // The older icon settings file fills icon image presets that are empty or untouched.
  const Json& icons = s.icon_image_presets;
  // The import must not replace the user's work, so it needs no icon presets at all or a single
  // "default" equal to the factory one. An unreadable key also blocks it, because that preset
  // looks untouched only while its key is held as empty.
  bool untouched = icons.empty() || (icons.size() == 1 && icons.contains(DEFAULT_PRESET_ID) &&
                                     icons.at(DEFAULT_PRESET_ID) == default_icon_image_preset() &&
                                     !s.unreadable_secrets.count(location(ICON_IMAGE_FAMILY, DEFAULT_PRESET_ID)));
  const fs::path& legacy = paths_.legacy_icon_path;
  if (untouched && fs_.exists(legacy)) {
    Json file = read_json_file(fs_, legacy);
    if (!file.is_object()) bad_file(legacy, "the top level is not an object");
    if (file.contains("presets")) {
      s.icon_image_presets = read_presets(file, "presets", ICON_IMAGE_FAMILY, legacy);
      s.active_icon_image_preset_id = setting_text(member(file, "active_preset_id"));
    } else {
      // An older file without "presets" is itself one preset; wrapping it under "default" lets the
      // same reader open its secret and clean it.
      Json wrapped{{"presets", Json{{DEFAULT_PRESET_ID, file}}}};
      s.icon_image_presets = read_presets(wrapped, "presets", ICON_IMAGE_FAMILY, legacy);
      s.active_icon_image_preset_id = DEFAULT_PRESET_ID;
    }
    s.active_icon_image_preset_id = resolve_active_id(s.active_icon_image_preset_id, s.icon_image_presets);
    mark = true;
  }

  // Runs after all sources are read, so imported and seeded presets go through the same emptiness
  // and active-id rules.
  if (ensure_defaults(s)) mark = true;
  if (plain_seen) mark = true;
  for (const auto& [loc, text] : s.unreadable_secrets)
    log_.warning("settings.secret_unreadable location={} (stored text kept unchanged)", loc);
  // Saving comes before publishing, so a failed write ends the construction with the environment
  // untouched.
  if (mark) save_state_locked(s);
  state_ = std::make_unique<State>(std::move(s));
  apply_to_env_locked();
  refresh_secrets_locked();
}

// Rebuilds the list of plain secrets from all presets, active or not, and the background-removal
// token. It must follow every replacement of the State, or secret_values would return old keys.
void SettingsService::refresh_secrets_locked() {
  std::vector<std::string> found;
  auto take = [&found](Json record, const std::string& family) {
    std::string text = setting_text(secret_slot(record, family));
    if (!trim(text).empty()) found.push_back(text);
  };
  for (const char* family : kPresetFamilies)
    for (const auto& [id, preset] : presets_of(*state_, family).items()) take(preset, family);
  take(state_->bg_removal, BG_REMOVAL_FAMILY);
  // The list is built first and swapped in under the second lock, which is therefore held briefly.
  // The order is mutex_ and then secrets_mutex_; taking them the other way round could deadlock.
  std::lock_guard<std::mutex> lock(secrets_mutex_);
  secrets_ = std::move(found);
}

std::vector<std::string> SettingsService::secret_values() const {
  // Takes just secrets_mutex_, so a reader does not wait for a change that holds mutex_ while it
  // writes the file.
  std::lock_guard<std::mutex> lock(secrets_mutex_);
  return secrets_;
}

Json SettingsService::file_json_locked(const State& s) {
  // The record is taken by value, so protecting the secret changes the copy for the file and the
  // State keeps its plain text.
  auto seal = [&](Json record, const std::string& family, const std::string& loc) {
    Json& slot = secret_slot(record, family);
    std::string plain = setting_text(slot);
    // A plain secret wins over a remembered one. With no plain secret, unreadable text goes back
    // exactly as it was read, and protecting it again would wrap it twice.
    if (!plain.empty()) {
      slot = protector_.protect(plain);
    } else if (auto it = s.unreadable_secrets.find(loc); it != s.unreadable_secrets.end()) {
      slot = it->second;
    } else {
      slot = "";
    }
    return record;
  };
  auto sealed_map = [&](const std::string& family) {
    Json out = Json::object();
    for (const auto& [id, p] : presets_of(s, family).items()) out[id] = seal(p, family, location(family, id));
    return out;
  };
  return Json{{"settings_version", SETTINGS_VERSION},
              {"global_config", s.global_config},
              {"text_presets", sealed_map(TEXT_FAMILY)},
              {"vision_presets", sealed_map(VISION_FAMILY)},
              {"icon_image_presets", sealed_map(ICON_IMAGE_FAMILY)},
              {"bg_removal", seal(s.bg_removal, BG_REMOVAL_FAMILY, location(BG_REMOVAL_FAMILY))},
              {"active_text_preset_id", s.active_text_preset_id},
              {"active_vision_preset_id", s.active_vision_preset_id},
              {"active_icon_image_preset_id", s.active_icon_image_preset_id}};
}

// Takes the State as a parameter because it runs on drafts that are not live yet.
void SettingsService::save_state_locked(const State& s) {
  Json file = file_json_locked(s);
  fs::path dir = paths_.config_path.parent_path();
  if (!dir.empty()) fs_.create_directories(dir);
  atomic_write_json(fs_, paths_.config_path, file, kOwnerOnly);
}

void SettingsService::commit_locked(State&& next) {
  // The write comes first: if it throws, memory, environment and secret list all still match the
  // old file. The caller must hold mutex_.
  save_state_locked(next);
  *state_ = std::move(next);
  apply_to_env_locked();
  refresh_secrets_locked();
}

// Exports the globals and the active text and vision fields as environment variables. It runs
// after load and after each commit, so the variables follow the active presets.
void SettingsService::apply_to_env_locked() const {
  Json flat = flat_active_config(*state_, false);
  for (const auto& [key, value] : flat.items()) {
    // Neither API key is put in the environment, and "name" is skipped as a bare preset label; the
    // vision name does go out, as IMAGE_ANALYSIS_NAME.
    if (key == "name" || key == TEXT_SECRET_KEY || key == VISION_SECRET_KEY) continue;
    env_.set(key, setting_text(value));
  }
  std::string model = setting_text(flat["OPENAI_MODEL"]);
  // The active text model is also published under these two names, replacing whatever they held
  // before.
  env_.set("OPENAI_ANALYSIS_MODEL", model);
  env_.set("OPENAI_ORGANIZER_MODEL", model);
}

void SettingsService::save() {
  std::lock_guard lock(mutex_);
  save_state_locked(*state_);
}

Json SettingsService::get_settings_snapshot() const {
  std::lock_guard lock(mutex_);
  return snapshot(*state_, paths_);
}

Json SettingsService::get_flat_active_config(bool mask_secrets) const {
  std::lock_guard lock(mutex_);
  return flat_active_config(*state_, mask_secrets);
}

// Looks in the globals first, then in the flat view of the active presets, and returns the default
// for an unknown key. API keys come back unmasked.
Json SettingsService::get(const std::string& key, const Json& default_value) const {
  std::lock_guard lock(mutex_);
  // Cleaned globals hold every known key, so at() finds it even when the stored file lacked it.
  if (is_global_key(key)) return state_->global_config.at(key);
  Json flat = flat_active_config(*state_, false);
  if (flat.contains(key)) return flat[key];
  return default_value;
}

bool SettingsService::is_text_configured() const {
  std::lock_guard lock(mutex_);
  return text_configured(*state_);
}
bool SettingsService::is_vision_configured() const {
  std::lock_guard lock(mutex_);
  return vision_configured(*state_);
}
bool SettingsService::is_icon_image_configured() const {
  std::lock_guard lock(mutex_);
  return icon_image_configured(*state_);
}

Json SettingsService::get_runtime_family_config(const std::string& family) const {
  std::lock_guard lock(mutex_);
  return runtime_record(*state_, family);
}

Json SettingsService::update_settings(const Json& update) {
  std::lock_guard lock(mutex_);
  // All edits go to a copy. If a later family in the same update is refused, the earlier ones are
  // dropped with it, so an update applies as a whole or not at all.
  State next = *state_;
  apply_update(next, update);
  commit_locked(std::move(next));
  return snapshot(*state_, paths_);
}

std::string SettingsService::add_preset(const std::string& family, const std::string& name, bool copy_from_active) {
  // Null for the patch means no overlay, and null for the secret means "keep", so the copied or
  // default secret stays.
  return add_preset(family, name, copy_from_active, Json(), Json());
}

std::string SettingsService::add_preset(const std::string& family, const std::string& name, bool copy_from_active,
                                        const Json& preset_patch) {
  return add_preset(family, name, copy_from_active, preset_patch, Json());
}

std::string SettingsService::add_preset(const std::string& family, const std::string& name, bool copy_from_active,
                                        const Json& preset_patch, const Json& secret_payload) {
  // Builds the new preset in layers: active copy or defaults, name, patch, cleaning, explicit
  // name, secret action. The result becomes the active preset and is saved before its id is
  // returned.
  std::lock_guard lock(mutex_);
  require_preset_family(family);
  State next = *state_;
  Json& map = presets_of(next, family);
  std::string& active = active_of(next, family);
  std::string explicit_name = trim(name);

  Json base = copy_from_active && !active.empty() && map.contains(active) ? map[active] : default_preset(family);
  // Without a given name even a copy takes the family's default name, not that of its source. A
  // "name" in the patch can still replace it.
  std::string base_name = explicit_name.empty() ? setting_text(default_preset(family)["name"]) : explicit_name;
  base["name"] = base_name;
  if (family == VISION_FAMILY) base["IMAGE_ANALYSIS_NAME"] = base_name;

  // Taken before the overlay; for a copy this is the active preset's key, so a copy with action
  // "keep" shares that key. An unreadable key is copied as empty.
  std::string base_secret = secret_of(base, family);
  overlay(base, preset_patch, family == ICON_IMAGE_FAMILY);
  if (family != ICON_IMAGE_FAMILY) secret_slot(base, family) = base_secret;  // a patch cannot set it

  Json preset = clean_preset(family, base);
  if (!explicit_name.empty()) {
    // Set again after the patch and cleaning, so the given name wins: name "A" with a patch name
    // "B" gives "A".
    preset["name"] = explicit_name;
    if (family == VISION_FAMILY) preset["IMAGE_ANALYSIS_NAME"] = explicit_name;
  }
  secret_slot(preset, family) = apply_secret_action(secret_of(preset, family), secret_payload);
  if (family == ICON_IMAGE_FAMILY) preset = clean_preset(family, preset);

  std::string id = fresh_preset_id(map);
  map[id] = preset;
  // No defaults pass runs here, so a preset added with nothing but a name is stored. If still
  // empty, it is dropped by the next update or load.
  active = id;
  commit_locked(std::move(next));
  return id;
}

void SettingsService::activate_preset(const std::string& family, const std::string& preset_id) {
  std::lock_guard lock(mutex_);
  require_preset_family(family);
  State next = *state_;
  // Checked before the id is stored, since an unknown active id would make the views fall back to
  // the defaults without notice.
  if (!presets_of(next, family).contains(preset_id)) throw preset_not_found(family);
  active_of(next, family) = preset_id;
  commit_locked(std::move(next));
}

void SettingsService::delete_preset(const std::string& family, const std::string& preset_id) {
  std::lock_guard lock(mutex_);
  require_preset_family(family);
  State next = *state_;
  Json& map = presets_of(next, family);
  if (!map.contains(preset_id)) throw preset_not_found(family);
  map.erase(preset_id);
  // The remembered text must go with its preset, or it would stay in the State with no preset to
  // belong to.
  next.unreadable_secrets.erase(location(family, preset_id));
  std::string& active = active_of(next, family);
  // Passing "" asks for the first remaining preset, or "" when none is left. Deleting a preset
  // that is not active leaves the choice alone.
  if (active == preset_id) active = resolve_active_id("", map);
  commit_locked(std::move(next));
}

Json SettingsService::get_legacy_config_payload() const {
  std::lock_guard lock(mutex_);
  const State& s = *state_;
  // Asks for masked keys, as this payload leaves the service; the separate *_STATE members tell
  // whether a key is stored or unreadable.
  Json config = flat_active_config(s, true);
  config["OPENAI_API_KEY_STATE"] = public_active_preset(s, TEXT_FAMILY)["secret_state"];
  config["IMAGE_ANALYSIS_API_KEY_STATE"] = public_active_preset(s, VISION_FAMILY)["secret_state"];
  auto summaries = [&](const std::string& family) {
    Json list = Json::array();
    for (const auto& p : public_presets(s, family))
      list.push_back(Json{{"id", p["id"]}, {"name", p["name"]}, {"secret_state", p["secret_state"]}});
    return list;
  };
  return Json{{"config", config},
              {"text_presets", summaries(TEXT_FAMILY)},
              {"vision_presets", summaries(VISION_FAMILY)},
              {"active_text_preset_id", s.active_text_preset_id},
              {"active_vision_preset_id", s.active_vision_preset_id},
              {"status", status_view(s, false)}};
}

Json SettingsService::get_legacy_icon_config_payload() const {
  std::lock_guard lock(mutex_);
  // Cut from the full snapshot, so the older icon payload shows the same data as the current view,
  // with its keys already blank.
  Json snap = snapshot(*state_, paths_);
  Json& icon = snap["families"][ICON_IMAGE_FAMILY];
  return Json{{"config", icon["active_preset"]},
              {"presets", icon["presets"]},
              {"active_preset_id", icon["active_preset_id"]},
              {"status", snap["status"]}};
}

// Sorts the flat keys into globals, text fields and vision fields, builds the nested update from
// them and runs it through apply_update, so both forms follow the same rules. Unknown keys are
// ignored.
void SettingsService::update_from_legacy_flat_patch(const Json& patch) {
  std::lock_guard lock(mutex_);
  Json global = Json::object();
  Json text_patch = Json::object();
  Json vision_patch = Json::object();
  // Both secrets start as "keep", so a patch that does not mention a key leaves the stored one.
  Json text_secret{{"action", "keep"}};
  Json vision_secret{{"action", "keep"}};
  if (patch.is_object()) {
    for (const auto& [key, value] : patch.items()) {
      if (is_global_key(key)) {
        global[key] = value;
      } else if (key == "name" || key == "OPENAI_MODEL" || key == "OPENAI_BASE_URL") {
        text_patch[key] = value;
      } else if (key == "IMAGE_ANALYSIS_NAME") {
        vision_patch["IMAGE_ANALYSIS_NAME"] = value;
        // The flat form has one name for vision, so it fills both name fields of the preset.
        vision_patch["name"] = value;
      } else if (key == "IMAGE_ANALYSIS_MODEL" || key == "IMAGE_ANALYSIS_BASE_URL") {
        vision_patch[key] = value;
      } else if (key == TEXT_SECRET_KEY) {
        text_secret = legacy_secret_action(value);
      } else if (key == VISION_SECRET_KEY) {
        vision_secret = legacy_secret_action(value);
      }
    }
  }
  bool enabled =
      truth_value(global.contains("IMAGE_ANALYSIS_ENABLED") ? global["IMAGE_ANALYSIS_ENABLED"]
                                                            : state_->global_config["IMAGE_ANALYSIS_ENABLED"]);
  // Sending a vision field or a new vision key implies separate mode, since shared mode would
  // ignore them. A masked key gives "keep" and does not cause the switch by itself.
  std::string mode = !vision_patch.empty() || secret_action_name(vision_secret) != "keep" ? VISION_SOURCE_SEPARATE
                                                                                          : vision_mode(*state_);
  Json update{
      {"global_config", global},
      {"families",
       Json{{TEXT_FAMILY, Json{{"preset", text_patch}, {"secret", text_secret}}},
            {VISION_FAMILY,
             Json{{"enabled", enabled}, {"mode", mode}, {"preset", vision_patch}, {"secret", vision_secret}}}}}};
  State next = *state_;
  apply_update(next, update);
  commit_locked(std::move(next));
}

}  // namespace quorvane
