/*
 * Exercises SettingsService end to end: loading or migrating config.json, answering queries,
 * applying updates and writing the result back. Calling start() again on the shared fixture builds
 * a new service over the same files, which is how the tests prove that a change reached the disk.
 * State is observed from several sides: the stored file, the public snapshot, the runtime
 * configuration with real keys, and the in-memory environment. Keys must be sealed in the file and
 * absent from the snapshot. Each test calls start() before using service(), since the pointer
 * behind it is empty until then.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <thread>

#include "backend/shared/atomic_write.h"
#include "backend/shared/errors.h"
#include "backend/shared/logging.h"
#include "backend/shared/settings/settings_schema.h"
#include "settings_fixture.h"

namespace quorvane {
namespace {

using testing_settings::read_text;
using testing_settings::SettingsTest;
using testing_settings::write_text;

// A distinctive value, so searching a file or snapshot for it cannot hit unrelated text.
constexpr const char* kKey = "sk-test-9f8e7d6c5b4a";

// The result serves both as a stored preset and as an update patch. In an update patch the key
// member is ignored, so tests set the key through a separate secret action.
Json text_preset(const std::string& base, const std::string& model, const std::string& key,
                 const std::string& name = "T") {
  return Json{{"name", name}, {"OPENAI_BASE_URL", base}, {"OPENAI_MODEL", model}, {"OPENAI_API_KEY", key}};
}

// Builds a complete version 2 file with its nine members, so a test that changes one part
// exercises that part alone and not the migration from older forms.
Json current_file(Json text_presets, const std::string& active) {
  return Json{{"settings_version", 2},
              {"global_config", default_global_config()},
              {"text_presets", std::move(text_presets)},
              {"vision_presets", Json::object()},
              {"icon_image_presets", Json::object()},
              {"bg_removal", default_bg_removal_config()},
              {"active_text_preset_id", active},
              {"active_vision_preset_id", ""},
              {"active_icon_image_preset_id", ""}};
}

// Joins code and detail as "CODE:detail" so one comparison covers both. Exceptions other than
// ServiceError are not caught and fail the calling test.
std::string refusal_code(const std::function<void()>& f) {
  try {
    f();
  } catch (const ServiceError& e) {
    return e.code() + ":" + e.detail();
  }
  return "accepted";
}

TEST_F(SettingsTest, FirstStartWithoutModelVariablesWritesTheDefaults) {
  start();
  EXPECT_EQ(read_config(), (Json{{"settings_version", 2},
                                 {"global_config", default_global_config()},
                                 {"text_presets", Json::object()},
                                 {"vision_presets", Json::object()},
                                 {"icon_image_presets", Json::object()},
                                 {"bg_removal", default_bg_removal_config()},
                                 {"active_text_preset_id", ""},
                                 {"active_vision_preset_id", ""},
                                 {"active_icon_image_preset_id", ""}}));
  EXPECT_EQ(read_text(config_path()), dump_json_pretty(read_config())) << "indented by two, key order kept";
  // The file can hold keys, so it must be readable and writable by its owner only.
  struct stat st {};
  ASSERT_EQ(::stat(config_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  Json snap = service().get_settings_snapshot();
  const Json& text = snap["families"]["text"];
  // With no presets the snapshot still gives an active preset, with an empty id, the default name
  // and blank fields. Callers can read its members without testing for null first.
  EXPECT_EQ(text["active_preset_id"], "");
  EXPECT_EQ(text["active_preset"]["id"], "");
  EXPECT_EQ(text["active_preset"]["name"], "默认文本模型");
  EXPECT_EQ(text["presets"], Json::array());
  EXPECT_EQ(text["configured"], false);
  // The runtime form uses the neutral names base_url, model and api_key, not the stored OPENAI_
  // names.
  EXPECT_EQ(service().get_runtime_family_config("text"),
            (Json{{"name", "默认文本模型"}, {"base_url", ""}, {"model", ""}, {"api_key", ""}}));
  EXPECT_EQ(snap["runtime"]["log_paths"]["runtime_log"], (root_ / "logs/backend/runtime.log").string());
  // Starting also publishes settings to the environment, with booleans spelled "True" and "False".
  EXPECT_EQ(env_.get("DEBUG_MODE"), "False");
  EXPECT_EQ(env_.get("LAUNCH_REVIEW_FOLLOWS_NEW_ROOT"), "True");
}

TEST_F(SettingsTest, FirstStartSeedsFromTheEnvironmentWithTheKeyProtected) {
  env_.set("OPENAI_BASE_URL", "http://127.0.0.1:9/v1");
  env_.set("OPENAI_MODEL", "m1");
  env_.set("OPENAI_API_KEY", kKey);
  // The padded, mixed-case text also checks that environment values go through the truth rules; it
  // is stored below as the boolean true.
  env_.set("DEBUG_MODE", " Yes ");
  start();

  std::string file = read_text(config_path());
  EXPECT_EQ(file.find(kKey), std::string::npos);
  Json stored = read_config();
  EXPECT_EQ(stored["active_text_preset_id"], "default");
  // Stops the test here if the preset is missing, because the next line reads inside it.
  ASSERT_EQ(stored["text_presets"].size(), 1u);
  EXPECT_TRUE(SecretProtector::is_protected(stored["text_presets"]["default"]["OPENAI_API_KEY"].get<std::string>()));
  EXPECT_EQ(stored["vision_presets"], Json::object()) << "the empty seeded vision preset is removed";
  EXPECT_EQ(stored["global_config"]["DEBUG_MODE"], true);

  // The snapshot reports only the state of a key, and the flat form with masking asked for shows
  // asterisks.
  std::string snap = service().get_settings_snapshot().dump();
  EXPECT_EQ(snap.find(kKey), std::string::npos);
  EXPECT_EQ(service().get_settings_snapshot()["families"]["text"]["active_preset"]["secret_state"], "stored");
  EXPECT_EQ(service().get_flat_active_config(true)["OPENAI_API_KEY"], "********");
  // The one text model is also published under the analysis and organizer variables.
  EXPECT_EQ(env_.get("OPENAI_ANALYSIS_MODEL"), "m1");
  EXPECT_EQ(env_.get("OPENAI_ORGANIZER_MODEL"), "m1");
  EXPECT_EQ(env_.get("IMAGE_ANALYSIS_API_KEY"), std::nullopt) << "secrets never go into the environment";

  // With the variable gone, the key can only come from the file, so the check below really tests
  // opening the sealed text.
  env_.unset("OPENAI_API_KEY");
  start();  // a restart reads the protected key back
  EXPECT_EQ(service().get_runtime_family_config("text")["api_key"], kKey);
  EXPECT_TRUE(service().is_text_configured());
}

TEST_F(SettingsTest, OnlyAVisionModelInTheEnvironmentSelectsSeparateMode) {
  // No source mode is set anywhere. The presence of a vision model alone makes the first start
  // choose separate mode and create the vision preset.
  env_.set("IMAGE_ANALYSIS_MODEL", "vm");
  start();
  Json snap = service().get_settings_snapshot();
  EXPECT_EQ(snap["families"]["vision"]["mode"], "separate");
  EXPECT_EQ(snap["families"]["vision"]["active_preset_id"], "default");
  EXPECT_EQ(snap["families"]["vision"]["active_preset"]["IMAGE_ANALYSIS_MODEL"], "vm");
}

TEST_F(SettingsTest, PlainKeysAreRewrittenProtectedAtOnce) {
  // A current-version file with an unsealed key. Loading has to save it again even though no
  // migration is due.
  write_config(current_file(Json{{"p1", text_preset("http://h/v1", "m", kKey)}}, "p1"));
  start();
  EXPECT_EQ(read_text(config_path()).find(kKey), std::string::npos);
  EXPECT_EQ(service().get_runtime_family_config("text")["api_key"], kKey);
  // The first start read the plain text, so this second one is needed to show that the rewritten,
  // sealed key opens.
  start();
  EXPECT_EQ(service().get_runtime_family_config("text")["api_key"], kKey);
}

TEST_F(SettingsTest, UntouchedCurrentFileIsNotRewritten) {
  start();
  // Puts a sealed key in the file first. Sealing the same key twice gives different text, so a
  // needless re-seal at the next start would show up in the comparison.
  service().update_settings(
      Json{{"families",
            {{"text",
              {{"preset", text_preset("http://h", "m", "")}, {"secret", {{"action", "replace"}, {"value", kKey}}}}}}}});
  std::string before = read_text(config_path());
  start();
  EXPECT_EQ(read_text(config_path()), before);
}

// One row of the migration table: the file to start from, optionally an older icon settings file,
// and a check that sees both the stored result and the running service.
struct Migration {
  const char* name;
  Json file;
  Json legacy_icon;  // null: no legacy icon settings file
  std::function<void(const Json& stored, SettingsService&)> check;
};

TEST_F(SettingsTest, Migrations) {
  Json default_icon = default_icon_image_preset();
  Json other_icon = default_icon;
  // The changed model is what makes this preset count as edited; an icon preset equal to the
  // default may be replaced by the legacy ones.
  other_icon["image_model"]["model"] = "img-1";
  // Preset "a" has a key and is not active while "b" is active, so the import has to carry over
  // both the keys and the active id.
  Json legacy_presets{{"presets",
                       {{"a", {{"name", "A"}, {"image_model", {{"model", "ia"}, {"api_key", "k-a"}}}}},
                        {"b", {{"image_model", {{"model", "ib"}}}}}}},
                      {"active_preset_id", "b"}};
  Migration cases[] = {
      {"version 1 profiles",
       Json{{"settings_version", 1},
            {"active_profile_id", "work"},
            {"profiles",
             {{"work",
               {{"OPENAI_BASE_URL", "http://t/v1"},
                {"OPENAI_MODEL", "tm"},
                {"OPENAI_API_KEY", "tk"},
                {"IMAGE_ANALYSIS_NAME", "V"},
                {"IMAGE_ANALYSIS_MODEL", "vm"},
                {"IMAGE_ANALYSIS_BASE_URL", "http://v/v1"},
                {"DEBUG_MODE", "true"}}},
              {"default", {{"OPENAI_MODEL", "other"}}}}}},
       nullptr,
       [](const Json& stored, SettingsService& s) {
         // The active profile "work" becomes the text and vision presets named "default", and its
         // DEBUG_MODE moves to the global settings. The file also has a profile called "default"
         // with model "other", so "tm" proves that the choice followed active_profile_id.
         EXPECT_EQ(stored["settings_version"], 2);
         EXPECT_EQ(stored["active_text_preset_id"], "default");
         EXPECT_EQ(stored["active_vision_preset_id"], "default");
         EXPECT_EQ(stored["global_config"]["DEBUG_MODE"], true);
         EXPECT_EQ(s.get_runtime_family_config("text")["model"], "tm");
         EXPECT_EQ(s.get_runtime_family_config("text")["api_key"], "tk");
         EXPECT_EQ(stored["vision_presets"]["default"]["IMAGE_ANALYSIS_NAME"], "V");
       }},
      {"flat config object", Json{{"config", {{"OPENAI_BASE_URL", "http://t"}, {"OPENAI_MODEL", "flat"}}}}, nullptr,
       [](const Json& stored, SettingsService&) {
         EXPECT_EQ(stored["text_presets"]["default"]["OPENAI_MODEL"], "flat");
         EXPECT_EQ(stored["vision_presets"], Json::object()) << "no vision keys: the seeded preset is empty";
       }},
      {"missing active profile falls back to default",
       Json{{"profiles", {{"default", {{"OPENAI_MODEL", "fallback"}}}}}, {"active_profile_id", "gone"}}, nullptr,
       [](const Json& stored, SettingsService&) {
         // The active id names no existing profile, so the one called "default" is used instead of
         // starting empty.
         EXPECT_EQ(stored["text_presets"]["default"]["OPENAI_MODEL"], "fallback");
       }},
      {"older preset form keeps its presets and ignores icon and bg",
       Json{{"settings_version", 1},
            {"text_presets", {{"x", text_preset("http://x", "xm", "")}}},
            {"active_text_preset_id", "x"},
            {"icon_image_presets", {{"i", other_icon}}},
            {"bg_removal", {{"mode", "custom"}}}},
       nullptr,
       [](const Json& stored, SettingsService&) {
         // Version 1 text presets keep their ids, but the icon presets and background removal in
         // such a file are ignored and reset to the defaults.
         EXPECT_EQ(stored["active_text_preset_id"], "x");
         EXPECT_EQ(stored["icon_image_presets"], Json::object());
         EXPECT_EQ(stored["bg_removal"]["mode"], "preset");
       }},
      {"placeholder preset is dropped",
       current_file(Json{{"p", text_preset("https://your-text-endpoint/v1", "m", "your_api_key")}}, "p"), nullptr,
       [](const Json& stored, SettingsService&) {
         // Once its placeholders are blanked the preset is empty and is removed, and the active id
         // must not go on pointing at it.
         EXPECT_EQ(stored["text_presets"], Json::object());
         EXPECT_EQ(stored["active_text_preset_id"], "");
       }},
      {"older icon limits and the raised default",
       [&] {
         Json f = current_file(Json::object(), "");
         Json old = other_icon;
         // Both newer limits are removed so that the single older value 3 has to supply them.
         old.erase("analysis_concurrency_limit");
         old.erase("image_concurrency_limit");
         old["concurrency_limit"] = 3;
         Json low = other_icon;
         low["analysis_concurrency_limit"] = 1;
         // The same low limit is stored under two ids to separate the rules: analysis limit 1 is
         // raised to 2 only under "default", while "keep" retains it.
         f["icon_image_presets"] = Json{{"old", old}, {"default", low}, {"keep", low}};
         f["active_icon_image_preset_id"] = "old";
         return f;
       }(),
       nullptr,
       [](const Json& stored, SettingsService&) {
         const Json& icons = stored["icon_image_presets"];
         EXPECT_EQ(icons["old"]["analysis_concurrency_limit"], 3);
         EXPECT_EQ(icons["old"]["image_concurrency_limit"], 3);
         // The older field must not survive beside the two limits that replace it.
         EXPECT_FALSE(icons["old"].contains("concurrency_limit"));
         EXPECT_EQ(icons["default"]["analysis_concurrency_limit"], 2);
         EXPECT_EQ(icons["keep"]["analysis_concurrency_limit"], 1);
       }},
      {"untouched default icon preset takes the legacy icon presets",
       [&] {
         Json f = current_file(Json::object(), "");
         f["icon_image_presets"] = Json{{"default", default_icon}};
         f["active_icon_image_preset_id"] = "default";
         return f;
       }(),
       legacy_presets,
       [](const Json& stored, SettingsService& s) {
         // The untouched default is replaced, not joined, by the legacy presets: two remain, not
         // three.
         EXPECT_EQ(stored["icon_image_presets"].size(), 2u);
         EXPECT_EQ(stored["active_icon_image_preset_id"], "b");
         EXPECT_TRUE(SecretProtector::is_protected(
             stored["icon_image_presets"]["a"]["image_model"]["api_key"].get<std::string>()));
         // The runtime configuration covers only the active preset, so "a" must be activated
         // before its imported key can be read.
         s.activate_preset("icon_image", "a");
         EXPECT_EQ(s.get_runtime_family_config("icon_image")["image_model"]["api_key"], "k-a");
       }},
      {"a whole legacy icon file is one default preset", current_file(Json::object(), ""),
       Json{{"name", "旧"}, {"image_model", {{"base_url", "http://i"}, {"model", "im"}}}, {"concurrency_limit", 4}},
       [](const Json& stored, SettingsService&) {
         // A legacy file without a presets list is taken as a single preset, and its limit 4
         // becomes the image limit.
         EXPECT_EQ(stored["active_icon_image_preset_id"], "default");
         EXPECT_EQ(stored["icon_image_presets"]["default"]["name"], "旧");
         EXPECT_EQ(stored["icon_image_presets"]["default"]["image_concurrency_limit"], 4);
       }},
      {"another icon preset never reads the legacy file",
       [&] {
         Json f = current_file(Json::object(), "");
         f["icon_image_presets"] = Json{{"mine", other_icon}};
         return f;
       }(),
       legacy_presets,
       [](const Json& stored, SettingsService&) {
         EXPECT_EQ(stored["icon_image_presets"].size(), 1u);
         // The file has an empty active id. Since a preset exists, loading makes it the active
         // one.
         EXPECT_EQ(stored["active_icon_image_preset_id"], "mine") << "active-id rule";
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The folder survives from one case to the next, so an older icon file left by an earlier case
    // would be imported into this one.
    std::filesystem::remove_all(root_ / "output");
    write_config(c.file);
    if (!c.legacy_icon.is_null()) write_text(legacy_icon_path(), c.legacy_icon.dump());
    std::string legacy_before = c.legacy_icon.is_null() ? "" : read_text(legacy_icon_path());
    start();
    Json stored = read_config();
    // Whatever form was loaded, the stored file has the same nine members, beginning with the
    // version.
    EXPECT_EQ(stored.size(), 9u);
    EXPECT_EQ(stored.begin().key(), "settings_version");
    c.check(stored, service());
    if (!c.legacy_icon.is_null()) {
      EXPECT_EQ(read_text(legacy_icon_path()), legacy_before) << "legacy file untouched";
    }
  }
}

TEST_F(SettingsTest, UnloadableFilesStopTheStartAndStayUnchanged) {
  // Covers broken JSON, a root that is not an object, a version that is not a number, and sections
  // or presets of the wrong type.
  const char* bad[] = {"{not json",
                       "[1,2]",
                       R"({"settings_version": "two"})",
                       R"({"settings_version": 2, "text_presets": []})",
                       R"({"settings_version": 2, "text_presets": {"a": "x"}})",
                       R"({"settings_version": 2, "bg_removal": 3})"};
  for (const char* text : bad) {
    write_text(config_path(), text);
    EXPECT_THROW(start(), std::exception) << text;
    // A failed start must not overwrite the file with defaults, or the user would lose settings
    // that could still be repaired by hand.
    EXPECT_EQ(read_text(config_path()), text);
  }
}

TEST_F(SettingsTest, UnreadableSecretIsReportedAndItsStoredTextKept) {
  write_config(
      current_file(Json{{"p1", text_preset("http://h/v1", "m", kKey)}, {"p2", text_preset("", "m2", "")}}, "p1"));
  start();
  Json stored = read_config();
  std::string sealed = stored["text_presets"]["p1"]["OPENAI_API_KEY"];
  std::string tampered = sealed;
  // Index 10 is beyond the five-character prefix, so the text is still recognised as sealed but no
  // longer opens.
  tampered[10] = tampered[10] == 'x' ? 'y' : 'x';
  stored["text_presets"]["p1"]["OPENAI_API_KEY"] = tampered;
  // The key-only preset would be empty without its unreadable key; it must survive.
  stored["text_presets"]["p3"] = text_preset("", "", sealed.substr(0, 20) + "AAAA");
  write_config(stored);

  // Unreadable keys are reported while the service loads, so logging has to be set up before
  // start() and shut down before the file is read.
  auto log_path = setup_backend_logging(LogSetup{root_ / "logs", 7, LogLevel::Info, false, nullptr});
  start();
  shutdown_backend_logging();
  std::string log = read_text(log_path);
  // The location gives the family and preset id, which is enough to find the entry without showing
  // any of its text.
  EXPECT_NE(log.find("[WARNING] quorvane.settings: settings.secret_unreadable location=text/p1"), std::string::npos)
      << log;
  EXPECT_NE(log.find("location=text/p3"), std::string::npos);
  // Starting at 5 skips the fixed prefix, so the search is for characters that belong to this one
  // sealed value.
  EXPECT_EQ(log.find(tampered.substr(5, 12)), std::string::npos) << "the stored text is not logged";

  Json snap = service().get_settings_snapshot();
  const Json& presets = snap["families"]["text"]["presets"];
  ASSERT_EQ(presets.size(), 3u);
  EXPECT_EQ(presets[0]["secret_state"], "unreadable");
  EXPECT_EQ(presets[2]["secret_state"], "unreadable");
  // To callers the unreadable key looks empty, so the damaged text is not used as a key.
  EXPECT_EQ(service().get_runtime_family_config("text")["api_key"], "");
  EXPECT_EQ(snap.dump().find(tampered), std::string::npos);

  // An unrelated change saves the file; the stored text survives as it was.
  service().update_settings(Json{{"global_config", {{"DEBUG_MODE", true}}}});
  // Switching presets saves the file once more, this time with p1 inactive, and its text must
  // still be kept.
  service().activate_preset("text", "p2");
  EXPECT_EQ(read_config()["text_presets"]["p1"]["OPENAI_API_KEY"], tampered);

  // Replacing the key ends the report.
  service().activate_preset("text", "p1");
  // A secret action applies to the active preset, which is why p1 had to be activated again first.
  service().update_settings(Json{{"families", {{"text", {{"secret", {{"action", "replace"}, {"value", "sk-new"}}}}}}}});
  EXPECT_EQ(service().get_settings_snapshot()["families"]["text"]["active_preset"]["secret_state"], "stored");
  start();
  EXPECT_EQ(service().get_runtime_family_config("text")["api_key"], "sk-new");
}

TEST_F(SettingsTest, FailedSaveLeavesMemoryFileAndEnvironmentAsTheyWere) {
  start();
  std::string before_file = read_text(config_path());
  Json before = service().get_settings_snapshot();
  // The final dot in the prefix matches the temporary file but not config.json itself, so the
  // write fails before the real file is replaced.
  fs_.fail_on = [](const std::string& op, const std::filesystem::path& p) {  // the temp file cannot be written
    return op == "write_file" && p.filename().string().starts_with("config.json.");
  };

  // The update touches both a global value and a preset, so a half-applied change in either would
  // show in the snapshot.
  EXPECT_ANY_THROW(
      service().update_settings(Json{{"global_config", {{"DEBUG_MODE", true}}},
                                     {"families", {{"text", {{"preset", text_preset("http://h", "m2", "")}}}}}}));
  // Adding a preset takes another path into saving and has to roll back in the same way.
  EXPECT_ANY_THROW(service().add_preset("text", "x", false, Json{{"OPENAI_MODEL", "m"}}));
  EXPECT_EQ(service().get_settings_snapshot(), before);
  EXPECT_EQ(read_text(config_path()), before_file);
  // The environment keeps the values of the first start, so a change is published only if its save
  // succeeds.
  EXPECT_EQ(env_.get("DEBUG_MODE"), "False");
  EXPECT_EQ(env_.get("OPENAI_MODEL"), "");
}

TEST_F(SettingsTest, UpdateRules) {
  start();
  // Wraps a change to the text family in the nesting that update_settings expects.
  auto text_change = [](Json change) { return Json{{"families", {{"text", std::move(change)}}}}; };

  // A text preset patch creates the preset with a fresh eight-hex-digit id.
  Json snap = service().update_settings(text_change(Json{{"preset", text_preset("http://a/v1", "ma", "ignored")}}));
  std::string first = snap["families"]["text"]["active_preset_id"];
  EXPECT_EQ(first.size(), 8u);
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(service().get_runtime_family_config("text")["api_key"], "") << "a patch never sets the key";

  // The earlier preset is still active, so this sets its key without repeating its other fields.
  service().update_settings(text_change(Json{{"secret", {{"action", "replace"}, {"value", kKey}}}}));
  EXPECT_EQ(service().get_runtime_family_config("text")["api_key"], kKey);

  // An unknown action refuses the whole update, globals included, and writes nothing.
  std::string file = read_text(config_path());
  // The refused update below also carries a valid DEBUG_MODE change. Comparing the snapshot and
  // the file shows that it was not applied first.
  Json before = service().get_settings_snapshot();
  EXPECT_EQ(refusal_code([&] {
              service().update_settings(Json{{"global_config", {{"DEBUG_MODE", true}}},
                                             {"families", {{"text", {{"secret", {{"action", "rotate"}}}}}}}});
            }),
            "UNSUPPORTED_SECRET_ACTION:不支持的密钥操作");
  EXPECT_EQ(service().get_settings_snapshot(), before);
  EXPECT_EQ(read_text(config_path()), file);

  // Replacing with spaces clears.
  service().update_settings(text_change(Json{{"secret", {{"action", "replace"}, {"value", "   "}}}}));
  EXPECT_EQ(service().get_runtime_family_config("text")["api_key"], "");

  // Emptying the active preset removes it; the next in map order becomes active.
  std::string second = service().add_preset("text", "B", false, Json{{"OPENAI_MODEL", "mb"}});
  // Adding the second preset made it active, so the first must be selected again before it can be
  // emptied. Ids are generated, but only one other preset remains, so the successor is certain.
  service().activate_preset("text", first);
  snap = service().update_settings(text_change(Json{{"preset", text_preset("", "", "")}}));
  EXPECT_EQ(snap["families"]["text"]["active_preset_id"], second);
  EXPECT_EQ(snap["families"]["text"]["presets"].size(), 1u);

  // A preset patch that leaves nothing is removed again at once.
  service().delete_preset("text", second);
  // No text preset exists at this point, so the patch creates one; a name alone is not content,
  // and the list ends up empty again.
  snap = service().update_settings(text_change(Json{{"preset", Json{{"name", "only a name"}}}}));
  EXPECT_EQ(snap["families"]["text"]["presets"], Json::array());
}

TEST_F(SettingsTest, VisionIconAndBackgroundRemovalUpdates) {
  start();
  // The two parts contradict each other on purpose: the vision family's own values win over the
  // global ones in the same update.
  Json snap = service().update_settings(
      Json{{"global_config", {{"IMAGE_ANALYSIS_ENABLED", false}, {"IMAGE_ANALYSIS_SOURCE_MODE", "shared_text"}}},
           {"families", {{"vision", {{"enabled", true}, {"mode", "separate"}}}}}});
  EXPECT_EQ(snap["families"]["vision"]["enabled"], true);
  EXPECT_EQ(snap["families"]["vision"]["mode"], "separate");
  // Changing only the switch and the mode does not create a preset.
  EXPECT_EQ(snap["families"]["vision"]["presets"], Json::array());

  service().update_settings(
      Json{{"families", {{"vision", {{"preset", {{"IMAGE_ANALYSIS_NAME", "V1"}, {"IMAGE_ANALYSIS_MODEL", "vm"}}}}}}}});
  // The stored IMAGE_ANALYSIS_NAME takes precedence over name, so this patch leaves V1 in place.
  snap = service().update_settings(Json{{"families", {{"vision", {{"preset", {{"name", "ignored"}}}}}}}});
  EXPECT_EQ(snap["families"]["vision"]["active_preset"]["name"], "V1");

  // Text as boolean reads false.
  snap = service().update_settings(Json{{"families", {{"vision", {{"enabled", "false"}}}}}});
  EXPECT_EQ(snap["global_config"]["IMAGE_ANALYSIS_ENABLED"], false);

  // Icon: the image model is merged key by key and the key comes only through the secret action.
  service().update_settings(Json{{"families",
                                  {{"icon_image",
                                    {{"preset", {{"image_model", {{"base_url", "http://i"}, {"api_key", "no"}}}}},
                                     {"secret", {{"action", "replace"}, {"value", "ik"}}}}}}}});
  // This second patch names only the model. The endpoint and key from the first must remain, and
  // the limit 9 is reduced to 6.
  service().update_settings(
      Json{{"families",
            {{"icon_image", {{"preset", {{"image_model", {{"model", "im"}}}, {"image_concurrency_limit", 9}}}}}}}});
  Json icon = service().get_runtime_family_config("icon_image");
  // "ik" came from the secret action; the "no" in the preset patch was dropped.
  EXPECT_EQ(icon["image_model"], (Json{{"base_url", "http://i"}, {"model", "im"}, {"api_key", "ik"}}));
  EXPECT_EQ(icon["image_concurrency_limit"], 6);
  EXPECT_TRUE(service().is_icon_image_configured());

  // Background removal.
  snap = service().update_settings(Json{{"families",
                                         {{"bg_removal",
                                           {{"mode", "CUSTOM"},
                                            {"custom", {{"model_id", ""}, {"hf_api_token", "no"}}},
                                            {"secret", {{"action", "replace"}, {"value", "hf"}}}}}}}});
  // Custom mode needs a model id to count as configured, and a token alone is not enough. No
  // built-in preset applies in this mode, so preset_id is null.
  EXPECT_EQ(snap["families"]["bg_removal"]["configured"], false);
  EXPECT_EQ(snap["families"]["bg_removal"]["preset_id"], nullptr);
  // An unknown built-in id is not refused but replaced by the default one, which needs no further
  // settings to be configured.
  snap = service().update_settings(
      Json{{"families", {{"bg_removal", {{"mode", "preset"}, {"preset", {{"preset_id", "not-built-in"}}}}}}}});
  EXPECT_EQ(snap["families"]["bg_removal"]["configured"], true);
  EXPECT_EQ(snap["families"]["bg_removal"]["preset_id"], "bria-rmbg-2.0");
  EXPECT_EQ(snap["families"]["bg_removal"]["builtin_presets"].size(), 4u);
  // The token set while custom mode was active also serves the built-in preset, and the "no" sent
  // inside custom never replaced it.
  EXPECT_EQ(service().get_runtime_family_config("bg_removal"), (Json{{"name", "BRIA RMBG 2.0"},
                                                                     {"model_id", "briaai/BRIA-RMBG-2.0"},
                                                                     {"api_type", "gradio_space"},
                                                                     {"payload_template", BG_REMOVAL_PAYLOAD_TEMPLATE},
                                                                     {"api_token", "hf"}}));
  // The quotes limit the search to a string that is exactly hf; without them, a longer name such
  // as hf_api_token would match too.
  EXPECT_EQ(snap.dump().find("\"hf\""), std::string::npos);
  EXPECT_EQ(refusal_code([&] { service().get_runtime_family_config("images"); }),
            "UNSUPPORTED_SETTINGS_FAMILY:不支持的设置族");
}

TEST_F(SettingsTest, SharedTextVisionUsesTheTextEndpoint) {
  start();
  service().update_settings(Json{{"families",
                                  {{"text",
                                    {{"preset", text_preset("http://t", "tm", "", "文本")},
                                     {"secret", {{"action", "replace"}, {"value", kKey}}}}}}}});
  // In shared_text mode the vision family takes its name, endpoint, model and key from the active
  // text preset.
  EXPECT_EQ(service().get_runtime_family_config("vision"), (Json{{"name", "文本"},
                                                                 {"enabled", false},
                                                                 {"mode", "shared_text"},
                                                                 {"base_url", "http://t"},
                                                                 {"model", "tm"},
                                                                 {"api_key", kKey}}));
  // Being configured is separate from being enabled: the vision family is usable here although its
  // switch is off.
  EXPECT_TRUE(service().is_vision_configured());
  // Flat lookup follows the sharing as well, so the vision model reads as the text model; an
  // unknown name gives the caller's fallback.
  EXPECT_EQ(service().get("IMAGE_ANALYSIS_MODEL", nullptr), "tm");
  EXPECT_EQ(service().get("NOT_A_SETTING", "fallback"), "fallback");
  EXPECT_EQ(service().get_runtime_family_config("icon_image")["text_model"]["api_key"], kKey);
}

TEST_F(SettingsTest, PresetLifecycle) {
  start();
  // The blank name becomes the default, and the preset is stored and activated although it is
  // empty.
  std::string a = service().add_preset("text", "  ", false);
  Json snap = service().get_settings_snapshot();
  EXPECT_EQ(snap["families"]["text"]["active_preset_id"], a);
  EXPECT_EQ(snap["families"]["text"]["active_preset"]["name"], "默认文本模型");
  // An update with no changes still runs the step that removes empty presets.
  service().update_settings(Json::object());
  EXPECT_EQ(service().get_settings_snapshot()["families"]["text"]["presets"], Json::array())
      << "the next update removes it";

  // The key in the patch is ignored and the one in the secret action is used, as "ka" below shows.
  a = service().add_preset("text", "A", false, Json{{"OPENAI_MODEL", "ma"}, {"OPENAI_API_KEY", "patched"}},
                           Json{{"action", "replace"}, {"value", "ka"}});
  // Copying takes the key of the active preset, and the patch cannot override it. The empty name
  // argument gives way to the name in the patch.
  std::string b = service().add_preset("text", "", true, Json{{"OPENAI_API_KEY", "patched"}, {"name", "from patch"}});
  EXPECT_EQ(service().get_runtime_family_config("text")["api_key"], "ka") << "copied from the active preset";
  EXPECT_EQ(service().get_runtime_family_config("text")["name"], "from patch");

  // Icon presets differ from text presets here: the key inside the image_model patch is accepted.
  std::string icon = service().add_preset("icon_image", "I", true, Json{{"image_model", {{"api_key", "ik"}}}});
  EXPECT_EQ(service().get_runtime_family_config("icon_image")["image_model"]["api_key"], "ik");

  std::string v =
      service().add_preset("vision", "", false, Json{{"IMAGE_ANALYSIS_NAME", "VN"}, {"IMAGE_ANALYSIS_MODEL", "vm"}});
  Json vision = service().get_settings_snapshot()["families"]["vision"]["active_preset"];
  EXPECT_EQ(vision["name"], "VN");
  EXPECT_EQ(vision["IMAGE_ANALYSIS_NAME"], "VN");

  // Preset b is active since it was added last. Making a active first turns the deletion into a
  // test of choosing a successor.
  service().activate_preset("text", a);
  service().delete_preset("text", a);
  EXPECT_EQ(service().get_settings_snapshot()["families"]["text"]["active_preset_id"], b);
  // Deleting the last preset is allowed and leaves an empty active id in the snapshot and in the
  // file.
  service().delete_preset("text", b);
  snap = service().get_settings_snapshot();
  EXPECT_EQ(snap["families"]["text"]["active_preset_id"], "");
  EXPECT_EQ(snap["status"]["text_configured"], false);
  EXPECT_EQ(read_config()["active_text_preset_id"], "");

  // Background removal is a settings family but has no user presets, so preset calls refuse it.
  EXPECT_EQ(refusal_code([&] { service().activate_preset("bg_removal", "x"); }),
            "UNSUPPORTED_PRESET_TYPE:不支持的预设类型");
  EXPECT_EQ(refusal_code([&] { service().add_preset("bg_removal", "x"); }), "UNSUPPORTED_PRESET_TYPE:不支持的预设类型");
  EXPECT_EQ(refusal_code([&] { service().activate_preset("text", "missing"); }),
            "TEXT_PRESET_NOT_FOUND:文本预设不存在");
  EXPECT_EQ(refusal_code([&] { service().delete_preset("vision", "missing"); }),
            "VISION_PRESET_NOT_FOUND:图片预设不存在");
  EXPECT_EQ(refusal_code([&] { service().delete_preset("icon_image", "missing"); }),
            "ICON_IMAGE_PRESET_NOT_FOUND:图标生图预设不存在");
  EXPECT_EQ(refusal_code([&] {
              service().add_preset("text", "x", true, Json(), Json{{"action", "rotate"}});
            }),
            "UNSUPPORTED_SECRET_ACTION:不支持的密钥操作");
  // Each family holds just one preset, so the first key must be the id returned earlier. The
  // refused calls above changed neither.
  EXPECT_EQ(read_config()["vision_presets"].begin().key(), v);
  EXPECT_EQ(read_config()["icon_image_presets"].begin().key(), icon);
}

TEST_F(SettingsTest, LegacyFlatForms) {
  start();
  // The flat patch sets the key directly, reads the number 1 as true and ignores unknown names.
  service().update_from_legacy_flat_patch(Json{{"OPENAI_BASE_URL", "http://t"},
                                               {"OPENAI_MODEL", "tm"},
                                               {"OPENAI_API_KEY", kKey},
                                               {"DEBUG_MODE", 1},
                                               {"unknown", 1}});
  // A client that sends back the mask it was shown must leave the stored key alone.
  service().update_from_legacy_flat_patch(Json{{"OPENAI_API_KEY", "********"}});
  EXPECT_EQ(service().get_runtime_family_config("text")["api_key"], kKey);
  EXPECT_EQ(service().get_settings_snapshot()["families"]["vision"]["mode"], "shared_text");

  // The mode was still shared_text after a patch with text values only. Giving a vision endpoint
  // switches it to separate, since the value would otherwise have no effect.
  service().update_from_legacy_flat_patch(Json{{"IMAGE_ANALYSIS_BASE_URL", "http://v"}});
  Json payload = service().get_legacy_config_payload();
  EXPECT_EQ(payload["config"]["IMAGE_ANALYSIS_SOURCE_MODE"], "separate");
  EXPECT_EQ(payload["config"]["IMAGE_ANALYSIS_BASE_URL"], "http://v");
  // The old payload keeps the key field but fills it with the mask. A companion field with the
  // suffix _STATE tells stored from empty.
  EXPECT_EQ(payload["config"]["OPENAI_API_KEY"], "********");
  EXPECT_EQ(payload["config"]["OPENAI_API_KEY_STATE"], "stored");
  EXPECT_EQ(payload["config"]["IMAGE_ANALYSIS_API_KEY_STATE"], "empty");
  EXPECT_EQ(payload["config"]["DEBUG_MODE"], true);
  EXPECT_EQ(payload["text_presets"][0].size(), 3u);
  EXPECT_EQ(payload["status"].size(), 3u);
  EXPECT_EQ(payload.dump().find(kKey), std::string::npos);

  // Unlike the mask, an empty string is a deliberate removal of the key.
  service().update_from_legacy_flat_patch(Json{{"OPENAI_API_KEY", ""}});
  EXPECT_EQ(service().get_runtime_family_config("text")["api_key"], "");

  Json icon = service().get_legacy_icon_config_payload();
  EXPECT_TRUE(icon["config"].contains("text_model"));
  EXPECT_EQ(icon["status"].size(), 4u);
}

// Four threads add five presets each, with snapshots taken in between. Reading, changing and
// saving must happen as one step, or a thread could save over another's preset and the count would
// fall below 4 x 5 = 20.
TEST_F(SettingsTest, ConcurrentChangesAllLand) {
  start();
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] {
      for (int j = 0; j < 5; ++j) {
        // Each preset needs a model, because the empty ones are removed. The number i * 10 + j
        // differs for each call, from 0 to 34.
        service().add_preset("text", "p", false, Json{{"OPENAI_MODEL", "m" + std::to_string(i * 10 + j)}});
        (void)service().get_settings_snapshot();
      }
    });
  // The threads use the service and the fixture by reference, so they must finish before the
  // service is queried and restarted.
  for (auto& t : threads) t.join();
  EXPECT_EQ(service().get_settings_snapshot()["families"]["text"]["presets"].size(), 20u);
  // The restart checks the file as well: the last save has to contain the presets of all four
  // threads, not just those in memory.
  start();
  EXPECT_EQ(read_config()["text_presets"].size(), 20u);
}

}  // namespace
}  // namespace quorvane
