/*
 * Covers the two kinds of settings behind icon generation: prompt templates and image model
 * presets. User templates are created, edited and deleted beside fixed builtins, then rendered
 * into the prompts of a session's folders. Presets are updated, added, switched and deleted, and
 * each call returns a view in which the API key is replaced by a state word. Refused calls are
 * checked by message, often with a look at the stored data afterwards.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/icon_workbench/prompts/icon_prompts.h"
#include "backend/shared/errors.h"
#include "tests/backend/icon_workbench/icon_fixture.h"

namespace quorvane::icon_testing {
namespace {

using IconTemplatesTest = IconTest;

TEST_F(IconTemplatesTest, UserTemplatesNextToTheReadOnlyBuiltins) {
  // Name and prompt are trimmed, a null description is accepted, and the cover image left out here
  // comes back as null.
  const Json made = icons().create_template(
      Json{{"name", " 我的风格 "}, {"description", nullptr}, {"prompt_template", " {{subject}}, ink "}});
  const std::string id = made["template_id"];
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(made["name"], "我的风格");
  EXPECT_EQ(made["prompt_template"], "{{subject}}, ink");
  EXPECT_TRUE(made["cover_image"].is_null());
  EXPECT_EQ(made["is_builtin"], false);

  // The one user template so far has another name, so this clash is with a builtin: both groups
  // share one set of names.
  EXPECT_EQ(refusal([&] {
              icons().create_template(Json{{"name", "3d 黏土"}, {"prompt_template", "x"}});
            }),
            "已存在同名模板。");
  EXPECT_EQ(refusal([&] {
              icons().create_template(Json{{"name", " "}, {"prompt_template", "x"}});
            }),
            "模板名称不能为空。");
  EXPECT_EQ(refusal([&] {
              icons().create_template(Json{{"name", "n"}, {"prompt_template", " "}});
            }),
            "模板提示词不能为空。");

  const Json listed = icons().list_templates();
  // 16 builtins plus one. The three refused templates left nothing behind, and the user template
  // sits last.
  ASSERT_EQ(listed.size(), 17u);
  EXPECT_EQ(listed[16], made);

  // Sending a template its own name is not a clash, so the check must leave out the template being
  // edited.
  EXPECT_EQ(icons().update_template(id, Json{{"name", "我的风格"}})["name"], "我的风格");
  const std::string before = read_file(root() / "templates.json");
  // refusal returns "(accepted)" when the call does not throw. This edit goes through and stores
  // the description "ok".
  EXPECT_EQ(refusal([&] {
              icons().update_template(id, Json{{"description", "ok"}, {"name", "像素 "}});
            }),
            "(accepted)");
  // An edit is all or nothing: the name clashes, so the new description must not be kept either.
  // The listing below still shows "ok".
  EXPECT_EQ(refusal([&] {
              icons().update_template(id, Json{{"description", "lost"}, {"name", "复古像素"}});
            }),
            "已存在同名模板。");
  EXPECT_EQ(refusal([&] { icons().update_template(id, Json{{"prompt_template", ""}}); }), "模板提示词不能为空。");
  EXPECT_EQ(icons().list_templates()[16]["description"], "ok");
  // Builtins answer as not found, the same as an unknown id, for both edit and delete.
  for (const char* builtin : {"3d_clay", "pixel_art"}) {
    EXPECT_EQ(refusal([&] { icons().update_template(builtin, Json{{"name", "x"}}); }), "ICON_TEMPLATE_NOT_FOUND");
    EXPECT_EQ(refusal([&] { icons().delete_template(builtin); }), "ICON_TEMPLATE_NOT_FOUND");
  }
  EXPECT_EQ(icons().delete_template(id), (Json{{"status", "ok"}, {"template_id", id}}));
  EXPECT_EQ(refusal([&] { icons().delete_template(id); }), "ICON_TEMPLATE_NOT_FOUND");
  (void)before;
}

TEST_F(IconTemplatesTest, ApplyingRendersEachFoldersPromptAsCustomised) {
  const Json s = create({folder("音乐"), folder("docs")});
  const std::string id = s["session_id"];
  // Writes an analysis straight into the first folder's record, so no text model has to run.
  // "docs" is left without one to show the fallbacks.
  Json stored = Json::parse(read_file(root() / "sessions" / (id + ".json")));
  stored["folders"][0]["analysis"] = {{"category", "音乐素材"},
                                      {"visual_subject", "a note"},
                                      {"summary", "s"},
                                      {"suggested_prompt", "x"},
                                      {"analyzed_at", "t"}};
  write_file(root() / "sessions" / (id + ".json"), stored.dump());
  const std::string custom = icons().create_template(
      Json{{"name", "n"}, {"prompt_template", "{{subject}} for {{folder_name}} ({{category}})"}})["template_id"];
  // An empty folder list applies the template to all folders of the session.
  const Json applied = icons().apply_template(id, custom, {});
  EXPECT_EQ(applied["template_id"], custom);
  EXPECT_EQ(applied["template_name"], "n");
  const std::string c = icon::ICON_CONSTRAINTS;
  // With an analysis, {{subject}} becomes "a note" and {{category}} "音乐素材". The constraints are
  // appended although the template does not mention them.
  EXPECT_EQ(folder_of(applied, "音乐")["current_prompt"], "a note for 音乐 (音乐素材), " + c);
  // Without an analysis, the subject falls back to the folder name and the category to "General".
  EXPECT_EQ(folder_of(applied, "docs")["current_prompt"], "docs for docs (General), " + c);
  EXPECT_EQ(folder_of(applied, "docs")["prompt_customized"], true);

  // Naming one folder limits the change to it, so the other keeps the prompt from the earlier
  // template.
  const Json one = icons().apply_template(id, "3d_clay", {folder_of(s, "docs")["folder_id"]});
  EXPECT_TRUE(folder_of(one, "docs")["current_prompt"].get<std::string>().starts_with("docs, cute 3D claymorphism"));
  EXPECT_EQ(folder_of(one, "音乐")["current_prompt"], folder_of(applied, "音乐")["current_prompt"]);

  // Unknown folders and unknown templates are refused before anything is saved.
  const std::string before = read_file(root() / "sessions" / (id + ".json"));
  EXPECT_EQ(refusal([&] { icons().apply_template(id, "3d_clay", {"nobody"}); }), "ICON_FOLDER_NOT_FOUND");
  EXPECT_EQ(refusal([&] { icons().apply_template(id, "nothing", {}); }), "ICON_TEMPLATE_NOT_FOUND");
  EXPECT_EQ(read_file(root() / "sessions" / (id + ".json")), before);
}

using IconConfigTest = IconTest;

TEST_F(IconConfigTest, DefaultsWithoutAnyPreset) {
  const Json view = icons().get_config();
  std::vector<std::string> keys;
  // Collected in iteration order, so the test fixes the order of the keys as well as their names.
  for (auto& [k, v] : view.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"config", "presets", "active_preset_id", "status"}));
  EXPECT_EQ(view["active_preset_id"], "");
  EXPECT_EQ(view["presets"], Json::array());
  const Json& c = view["config"];
  // With no preset stored, the view still carries a full default config. Its empty id shows that
  // it belongs to no preset.
  EXPECT_EQ(c["id"], "");
  EXPECT_EQ(c["name"], "默认图标生图");
  EXPECT_EQ(c["image_model"]["secret_state"], "empty");
  EXPECT_EQ(c["image_size"], "1024x1024");
  EXPECT_EQ(c["analysis_concurrency_limit"], 2);
  EXPECT_EQ(c["image_concurrency_limit"], 1);
  EXPECT_EQ(c["save_mode"], "centralized");
  EXPECT_TRUE(c.contains("text_model"));
}

TEST_F(IconConfigTest, UpdatesReplaceThePresetAndActOnTheKeyOnlyWhenAsked) {
  // Input is normalised on the way in: text is trimmed, the string "4" becomes the number 4, 9 is
  // capped at 6, and the save mode is lower-cased.
  Json c =
      icons().update_config(Json{{"name", " 出图 "},
                                 {"image_model", {{"base_url", " http://img "}, {"model", "m"}, {"api_key", " sk-1 "}}},
                                 {"analysis_concurrency_limit", "4"},
                                 {"image_concurrency_limit", 9},
                                 {"save_mode", " IN_FOLDER "}});
  EXPECT_EQ(c["name"], "出图");
  EXPECT_EQ(c["image_model"]["base_url"], "http://img");
  // The view blanks the key and reports just its state. The runtime config read below holds the
  // real, trimmed key.
  EXPECT_EQ(c["image_model"]["api_key"], "");
  EXPECT_EQ(c["image_model"]["secret_state"], "stored");
  EXPECT_EQ(c["analysis_concurrency_limit"], 4);
  EXPECT_EQ(c["image_concurrency_limit"], 6);
  EXPECT_EQ(c["save_mode"], "in_folder");
  EXPECT_EQ(settings().get_runtime_family_config("icon_image")["image_model"]["api_key"], "sk-1");

  // An update replaces the preset, so fields left out return to their defaults. The key is the
  // exception: leaving it out keeps the stored one.
  c = icons().update_config(Json::object());
  EXPECT_EQ(c["name"], "默认图标生图");
  EXPECT_EQ(c["image_model"]["base_url"], "");
  EXPECT_EQ(c["image_model"]["secret_state"], "stored");
  EXPECT_EQ(c["analysis_concurrency_limit"], 2);
  EXPECT_EQ(c["save_mode"], "centralized");

  // An empty string and null both clear the key. Each round stores a key first, so that there is
  // something to clear.
  for (const Json& cleared : {Json(""), Json(nullptr)}) {
    icons().update_config(Json{{"image_model", {{"model", "m"}, {"api_key", "k"}}}});
    c = icons().update_config(Json{{"image_model", {{"model", "m"}, {"api_key", cleared}}}});
    EXPECT_EQ(c["image_model"]["secret_state"], "empty") << cleared;
  }
  EXPECT_EQ(refusal([&] { icons().update_config(Json{{"image_model", "text"}}); }).empty(), false);
  // Left from the last accepted update, so the refused one changed nothing.
  EXPECT_EQ(icons().get_config()["config"]["image_model"]["model"], "m");
  EXPECT_EQ(icons().get_config().dump().find("sk-1"), std::string::npos);
}

TEST_F(IconConfigTest, PresetsAddSwitchAndDelete) {
  icons().update_config(Json{{"name", "一"}, {"image_model", {{"model", "m1"}, {"api_key", "k1"}}}});
  // A blank name becomes the default one. With no config given, the new preset copies the active
  // preset's model, key included, and becomes active itself.
  Json view = icons().add_config_preset(" ", Json());
  ASSERT_EQ(view["presets"].size(), 2u);
  EXPECT_EQ(view["config"]["name"], "默认图标生图");
  EXPECT_EQ(view["config"]["image_model"]["model"], "m1");
  EXPECT_EQ(view["config"]["image_model"]["secret_state"], "stored");
  const std::string second = view["active_preset_id"];
  view = icons().add_config_preset("三", Json{{"image_model", {{"model", "m3"}}}});
  // Index 0 is the preset made by the first update_config, since added presets go to the end.
  const std::string first = view["presets"][0]["id"];
  EXPECT_EQ(view["config"]["name"], "三");

  // Presets live in the project's config.json, not under root() with sessions and templates.
  const std::string before = read_file(project_ / "config.json");
  EXPECT_EQ(refusal([&] { icons().switch_config_preset("nope"); }), "ICON_IMAGE_PRESET_NOT_FOUND");
  EXPECT_EQ(refusal([&] { icons().delete_config_preset("nope"); }), "ICON_IMAGE_PRESET_NOT_FOUND");
  EXPECT_EQ(read_file(project_ / "config.json"), before);

  // Deleting the active preset makes the first one in the list active, not the one used before it.
  view = icons().delete_config_preset(view["active_preset_id"]);
  EXPECT_EQ(view["active_preset_id"], first);
  icons().delete_config_preset(first);
  // Removes the last preset, which brings back the unnamed default config instead of an error.
  view = icons().delete_config_preset(second);
  EXPECT_EQ(view["active_preset_id"], "");
  EXPECT_EQ(view["config"]["name"], "默认图标生图");
}

}  // namespace
}  // namespace quorvane::icon_testing
