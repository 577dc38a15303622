/*
 * Pins the rules that turn arbitrary JSON settings into a fixed, complete shape. The cleaning
 * functions drop unknown keys, fill in defaults, trim text and bring numbers into range, and they
 * accept null as an empty input. Built on these are the tests for emptiness, which decide whether
 * a preset is worth keeping, and the secret actions, which decide what becomes of a stored key.
 * The functions are called directly, with no files or service involved.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/shared/errors.h"
#include "backend/shared/settings/settings_schema.h"

namespace quorvane {
namespace {

// Text counts as false when it is empty or, ignoring case and outer spaces, reads false, 0, off or
// no; other text such as "anything" is true. Containers go by emptiness, not content, so an array
// holding only 0 is true.
TEST(SettingsSchema, TruthValues) {
  struct Case {
    Json value;
    bool expected;
  } cases[] = {{false, false},
               {nullptr, false},
               {0, false},
               {0.0, false},
               {"", false},
               {Json::array(), false},
               {Json::object(), false},
               {"false", false},
               {" FALSE ", false},
               {"0", false},
               {"off", false},
               {"No", false},
               {true, true},
               {1, true},
               {"true", true},
               {"yes", true},
               {"anything", true},
               {Json::array({0}), true}};
  for (const auto& c : cases) EXPECT_EQ(truth_value(c.value), c.expected) << c.value.dump();
}

// Placeholders are found inside longer text, as in "sk-YOUR_API_KEY-1" or an endpoint address, and
// regardless of case. A bare "your_" is not enough, nor is one at the end of other text.
TEST(SettingsSchema, ExamplePlaceholders) {
  for (const char* text : {"your_text_api_key", "sk-YOUR_API_KEY-1", "https://your-text-endpoint/v1",
                           "your-vision-endpoint", " your_token_here ", "your-api-key"})
    EXPECT_TRUE(is_example_placeholder(text)) << text;
  for (const char* text : {"", "sk-abc", "your_", "https://api.example.com", "here_your_"})
    EXPECT_FALSE(is_example_placeholder(text)) << text;
}

TEST(SettingsSchema, GlobalCleaning) {
  Json cleaned = clean_global_config(Json{{"IMAGE_ANALYSIS_SOURCE_MODE", "  SEPARATE "},
                                          {"DEBUG_MODE", "false"},
                                          {"LAUNCH_SKIP_STRATEGY_PROMPT", "on"},
                                          {"LAUNCH_DEFAULT_NOTE", 5},
                                          {"QUORVANE_SCAN_WORKERS", 3}});
  // The input has four allowed keys and one unknown one. Equal sizes show that missing keys were
  // added and the unknown one was dropped.
  EXPECT_EQ(cleaned.size(), GLOBAL_ALLOWED_KEYS.size());
  EXPECT_FALSE(cleaned.contains("QUORVANE_SCAN_WORKERS"));
  EXPECT_EQ(cleaned["IMAGE_ANALYSIS_SOURCE_MODE"], "separate");
  EXPECT_EQ(cleaned["DEBUG_MODE"], false);
  EXPECT_EQ(cleaned["LAUNCH_SKIP_STRATEGY_PROMPT"], true);
  EXPECT_EQ(cleaned["LAUNCH_DEFAULT_NOTE"], 5) << "launcher values are kept unconverted";
  EXPECT_EQ(clean_global_config(nullptr), default_global_config());
  // Unknown or empty modes fall back to shared_text instead of being refused.
  for (const char* mode : {"", "other", "shared_text"}) EXPECT_EQ(sanitize_vision_mode(mode), "shared_text");
}

TEST(SettingsSchema, TextAndVisionPresets) {
  // Both the endpoint and the key are example values, so they are blanked and the model "gpt" goes
  // with them. The blank name gets the default, and "extra" is dropped.
  Json placeholder = clean_text_preset(Json{{"name", "  "},
                                            {"OPENAI_BASE_URL", "https://your-text-endpoint/v1"},
                                            {"OPENAI_MODEL", "gpt"},
                                            {"OPENAI_API_KEY", "your_api_key"},
                                            {"extra", 1}});
  EXPECT_EQ(placeholder,
            (Json{{"name", "默认文本模型"}, {"OPENAI_BASE_URL", ""}, {"OPENAI_MODEL", ""}, {"OPENAI_API_KEY", ""}}));
  // The default name does not count as content, so a preset with nothing but a name is empty.
  EXPECT_TRUE(is_empty_text_preset(placeholder));

  // The contrast to the case above: a real endpoint is present, so only the placeholder key is
  // blanked and the other values are merely trimmed.
  Json kept = clean_text_preset(
      Json{{"OPENAI_BASE_URL", " http://h/v1 "}, {"OPENAI_API_KEY", "your_api_key"}, {"OPENAI_MODEL", " m "}});
  EXPECT_EQ(kept["OPENAI_MODEL"], "m") << "the model stays while an endpoint survives";
  EXPECT_EQ(kept["OPENAI_API_KEY"], "");

  // IMAGE_ANALYSIS_NAME wins over name when both are given, and the result is written to both. The
  // number 7 becomes the text "7".
  Json vision = clean_vision_preset(Json{{"name", "N"}, {"IMAGE_ANALYSIS_NAME", " V "}, {"IMAGE_ANALYSIS_MODEL", 7}});
  EXPECT_EQ(vision["name"], "V");
  EXPECT_EQ(vision["IMAGE_ANALYSIS_NAME"], "V");
  EXPECT_EQ(vision["IMAGE_ANALYSIS_MODEL"], "7");
  // With only name given, it fills IMAGE_ANALYSIS_NAME instead.
  EXPECT_EQ(clean_vision_preset(Json{{"name", "N"}})["IMAGE_ANALYSIS_NAME"], "N");
}

TEST(SettingsSchema, IconImageLimitsAndModes) {
  // Limits end up between 1 and 6, with defaults of 2 for analysis and 1 for images. So 9 becomes
  // 6, -3 becomes 1 and 2.9 is cut to 2, while the text "4" is read but "4.5" is not and gives the
  // default. The older concurrency_limit fills in only for an absent key: an explicit null gives
  // analysis its default 2, while the absent image limit takes the 5.
  struct Case {
    Json preset;
    int analysis;
    int image;
  } cases[] = {{Json{{"concurrency_limit", 3}}, 3, 3},
               {Json{{"analysis_concurrency_limit", 9}, {"image_concurrency_limit", 0}}, 6, 1},
               {Json{{"analysis_concurrency_limit", "4"}, {"image_concurrency_limit", 2.9}}, 4, 2},
               {Json{{"analysis_concurrency_limit", "4.5"}, {"image_concurrency_limit", -3}}, 2, 1},
               {Json{{"analysis_concurrency_limit", nullptr}, {"concurrency_limit", 5}}, 2, 5},
               {Json{{"analysis_concurrency_limit", true}, {"image_concurrency_limit", "false"}}, 1, 1},
               {Json::object(), 2, 1}};
  for (const auto& c : cases) {
    Json cleaned = clean_icon_image_preset(c.preset);
    EXPECT_EQ(cleaned["analysis_concurrency_limit"], c.analysis) << c.preset.dump();
    EXPECT_EQ(cleaned["image_concurrency_limit"], c.image) << c.preset.dump();
  }
  // image_model has to be an object. The string "bad" is replaced by one with empty fields, so
  // later code can rely on the three members being there.
  Json cleaned =
      clean_icon_image_preset(Json{{"image_model", "bad"}, {"save_mode", " IN_FOLDER "}, {"image_size", " 512x512 "}});
  EXPECT_EQ(cleaned["save_mode"], "in_folder");
  EXPECT_EQ(cleaned["image_size"], "512x512");
  EXPECT_EQ(cleaned["image_model"], (Json{{"base_url", ""}, {"model", ""}, {"api_key", ""}}));
  EXPECT_TRUE(is_empty_icon_image_preset(clean_icon_image_preset(nullptr)));
  // A save_mode that differs from the default is enough to make a preset count as non-empty, even
  // with no model set.
  EXPECT_FALSE(is_empty_icon_image_preset(clean_icon_image_preset(Json{{"save_mode", "in_folder"}})));
}

TEST(SettingsSchema, BackgroundRemoval) {
  Json cleaned = clean_bg_removal_config(
      Json{{"mode", " CUSTOM "},
           {"preset_id", "nope"},
           {"custom", Json{{"model_id", " a/b "}, {"api_type", ""}, {"hf_api_token", " tok "}}}});
  // Mode and model are normalised, and an unknown preset id falls back to the default id instead
  // of failing. An empty api_type also gets its default.
  EXPECT_EQ(cleaned["mode"], "custom");
  EXPECT_EQ(cleaned["preset_id"], DEFAULT_BG_REMOVAL_PRESET_ID);
  EXPECT_EQ(cleaned["custom"]["model_id"], "a/b");
  EXPECT_EQ(cleaned["custom"]["api_type"], "gradio_space");
  EXPECT_EQ(cleaned["custom"]["hf_api_token"], " tok ") << "the token is kept as given";
  EXPECT_EQ(clean_bg_removal_config(Json{{"mode", "x"}, {"preset_id", "bria-rmbg-1.4"}})["preset_id"], "bria-rmbg-1.4");
  EXPECT_EQ(clean_bg_removal_config(nullptr), default_bg_removal_config());
  // The id is a C string, so its contents must be compared; EXPECT_EQ would compare pointers.
  EXPECT_STREQ(bg_removal_builtin("unknown").id, "bria-rmbg-2.0");
}

TEST(SettingsSchema, SecretActions) {
  // A null payload or null action means keep, so leaving the action out cannot erase a key. Keep
  // also ignores a value sent along with it. Replacing with blanks or an example placeholder
  // stores an empty key, the same result as clear.
  struct Case {
    Json payload;
    std::string expected;
  } cases[] = {{nullptr, "old"},
               {Json{{"action", nullptr}}, "old"},
               {Json{{"action", " KEEP "}, {"value", "new"}}, "old"},
               {Json{{"action", "clear"}}, ""},
               {Json{{"action", "replace"}, {"value", " new "}}, "new"},
               {Json{{"action", "replace"}, {"value", "   "}}, ""},
               {Json{{"action", "replace"}, {"value", "your_api_key"}}, ""}};
  for (const auto& c : cases) EXPECT_EQ(apply_secret_action("old", c.payload), c.expected) << c.payload.dump();
  try {
    // An unknown action must throw, not fall back to keep. FAIL() is reached only if the call
    // returned normally.
    apply_secret_action("old", Json{{"action", "rotate"}});
    FAIL() << "rotate was accepted";
  } catch (const ServiceError& e) {
    EXPECT_EQ(e.code(), "UNSUPPORTED_SECRET_ACTION");
    EXPECT_EQ(e.detail(), "不支持的密钥操作");
  }

  // Older clients send the key field itself instead of an action. A masked text such as "********"
  // or "sk-...abcd" is what such a client was shown, so sending it back must keep the key, not
  // overwrite it with the mask. Only an empty string clears; null, false and 0 keep, while 42 is
  // stored as "42".
  struct Legacy {
    Json value;
    Json expected;
  } legacy[] = {{"", Json{{"action", "clear"}}},
                {"********", Json{{"action", "keep"}}},
                {"sk-...abcd", Json{{"action", "keep"}}},
                {nullptr, Json{{"action", "keep"}}},
                {false, Json{{"action", "keep"}}},
                {0, Json{{"action", "keep"}}},
                {"sk-new", Json{{"action", "replace"}, {"value", "sk-new"}}},
                {42, Json{{"action", "replace"}, {"value", "42"}}}};
  for (const auto& c : legacy) EXPECT_EQ(legacy_secret_action(c.value), c.expected) << c.value.dump();
}

}  // namespace
}  // namespace quorvane
