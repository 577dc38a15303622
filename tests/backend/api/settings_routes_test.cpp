/*
 * Drives the settings HTTP routes in-process: requests are built by hand, given to the
 * application's handler, and judged by status, JSON reply and the configuration file left behind.
 * The fixture owns a configuration manager and an application wired to it through raw pointers, so
 * boot() has to run before the first call and can run again to imitate a restart over the same
 * root. The tests follow a secret key from seeding to reading back, then cover refused patches,
 * preset activation and the older configuration routes, whose changes are visible through the
 * newer ones.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/api/app.h"
#include "backend/shared/config.h"
#include "backend/shared/logging.h"
#include "backend/shared/settings/config_manager.h"
#include "tests/backend/shared/settings_fixture.h"

namespace quorvane {
namespace {

using api::HttpRequest;
using api::HttpResponse;
using testing_settings::read_text;

// Tests search reply bodies, the configuration file and the log for this exact text, so it must
// stay distinctive enough that a match can only be the key itself.
constexpr const char* kKey = "sk-route-1a2b3c4d5e";
constexpr const char* kToken = "tok-123";

class SettingsRoutes : public testing_settings::SettingsTest {
 protected:
  // The token is in the environment before a test calls boot(), and call() sends the same value,
  // so requests are accepted unless a test leaves it out.
  void SetUp() override {
    SettingsTest::SetUp();
    env_.set("QUORVANE_API_TOKEN", kToken);
  }
  // The application goes first because it was given a raw pointer to the manager; both go before
  // the base tear-down because they were built over the inherited environment, file system and
  // protector.
  void TearDown() override {
    app_.reset();
    manager_.reset();
    SettingsTest::TearDown();
  }

  // Starts (or restarts) the settings entry and the application over the project root.
  void boot() {
    // The old pair is dropped, user before used, before paths_ is overwritten, so no live manager
    // or application sees its paths change. The files under root_ stay, which is what makes a
    // second boot() a restart.
    app_.reset();
    manager_.reset();
    paths_ = ProjectPaths::under(root_, root_);
    manager_ = std::make_unique<ConfigManager>(paths_, fs_, env_, *protector_);
    services_.env = &env_;
    services_.fs = &fs_;
    services_.paths = &paths_;
    services_.config_manager = manager_.get();
    app_ = api::create_app(services_);
  }

  // With with_token false the authorization header is absent altogether, not empty; the 401 check
  // depends on that.
  HttpResponse call(const std::string& method, const std::string& path, const std::string& body = "",
                    bool with_token = true) {
    HttpRequest r;
    r.method = method;
    r.path = path;
    r.body = body;
    if (with_token) r.headers["authorization"] = std::string("Bearer ") + kToken;
    return app_->handle(r);
  }
  // A null body is sent as an empty string rather than the text "null", so GET and DELETE callers
  // can pass nullptr. Parsing has exceptions turned off: a reply that is not JSON gives a
  // discarded value, and the test goes on after the status mismatch is reported.
  Json call_json(const std::string& method, const std::string& path, const Json& body, int expected_status) {
    HttpResponse r = call(method, path, body.is_null() ? "" : body.dump());
    EXPECT_EQ(r.status, expected_status) << method << " " << path << " -> " << r.body;
    return Json::parse(r.body, nullptr, false);
  }

  ProjectPaths paths_;
  api::AppServices services_;
  std::unique_ptr<ConfigManager> manager_;
  std::unique_ptr<api::Application> app_;
};

// The key enters through the environment on the first boot, and everything a client or an operator
// can read afterwards is searched for it.
TEST_F(SettingsRoutes, SeededKeyIsProtectedAndOnlyTheRuntimeRouteCarriesIt) {
  env_.set("OPENAI_BASE_URL", "http://127.0.0.1:9/v1");
  env_.set("OPENAI_MODEL", "m1");
  env_.set("OPENAI_API_KEY", kKey);
  // Logging starts before boot() so that whatever start-up writes is in the log searched at the
  // end.
  auto log_path = setup_backend_logging(LogSetup{root_ / "logs" / "backend", 7, LogLevel::Info, false, nullptr});
  boot();

  HttpResponse snap = call("GET", "/api/settings");
  EXPECT_EQ(snap.status, 200);
  EXPECT_EQ(snap.body.find(kKey), std::string::npos);
  EXPECT_EQ(Json::parse(snap.body)["families"]["text"]["active_preset_id"], "default");
  EXPECT_EQ(call("GET", "/api/utils/config").body.find(kKey), std::string::npos);

  EXPECT_EQ(call("GET", "/api/settings/runtime/text", "", false).status, 401);
  // The variable is removed before the restart, so the key returned below can only come from what
  // the first boot stored.
  env_.unset("OPENAI_API_KEY");
  boot();  // a restart
  HttpResponse runtime = call("GET", "/api/settings/runtime/text");
  ASSERT_EQ(runtime.status, 200);
  EXPECT_EQ(Json::parse(runtime.body)["api_key"], kKey);
  bool no_store = false;
  // The |= keeps an earlier match when later headers differ; a plain assignment would keep only
  // the last header's result.
  for (const auto& [k, v] : runtime.headers) no_store |= k == "Cache-Control" && v == "no-store";
  EXPECT_TRUE(no_store);
  EXPECT_EQ(call("GET", "/api/settings/runtime/images").body, R"({"detail":"不支持的设置族"})");

  // Logging is shut down first, so the log is searched after the test has finished writing to it.
  shutdown_backend_logging();
  EXPECT_EQ(read_text(config_path()).find(kKey), std::string::npos);
  EXPECT_EQ(read_text(log_path).find(kKey), std::string::npos);
}

// Three outcomes are told apart: a malformed body gets 422 with the place of the error, a
// well-formed body with an unknown secret action gets 400, and a valid one gets 200 with the new
// snapshot.
TEST_F(SettingsRoutes, PatchValidatesAndRefusesWithoutChanging) {
  boot();
  // loc is the path from "body" down to the offending value: {"families": {"text": 5}} is reported
  // at ["body", "families", "text"], because the family itself has the wrong type.
  struct Bad {
    Json body;
    Json loc;
  } bad[] = {{Json{{"global_config", 3}}, Json{"body", "global_config"}},
             {Json{{"families", {{"text", {{"preset", "x"}}}}}}, Json{"body", "families", "text", "preset"}},
             {Json{{"families", {{"text", {{"secret", {{"action", 1}}}}}}}},
              Json{"body", "families", "text", "secret", "action"}},
             {Json{{"families", {{"vision", {{"enabled", "maybe"}}}}}}, Json{"body", "families", "vision", "enabled"}},
             {Json{{"families", {{"text", 5}}}}, Json{"body", "families", "text"}}};
  for (const auto& c : bad) {
    Json reply = call_json("PATCH", "/api/settings", c.body, 422);
    EXPECT_EQ(reply["detail"][0]["loc"], c.loc) << c.body.dump();
  }
  // An array is valid JSON but not the object a patch needs, so it is refused as malformed too.
  EXPECT_EQ(call("PATCH", "/api/settings", "[1]").status, 422);

  // The next patch joins a valid DEBUG_MODE change to a bad secret action. Comparing the file
  // before and after shows that the valid half is not written on its own.
  std::string before = read_text(config_path());
  Json reply = call_json(
      "PATCH", "/api/settings",
      Json{{"global_config", {{"DEBUG_MODE", true}}},
           {"families", {{"text", {{"preset", {{"OPENAI_MODEL", "m"}}}, {"secret", {{"action", "rotate"}}}}}}}},
      400);
  // The extra parentheses are needed: braces do not shield commas from the preprocessor, which
  // would split the value into several macro arguments.
  EXPECT_EQ(reply, (Json{{"detail", "不支持的密钥操作"}}));
  EXPECT_EQ(read_text(config_path()), before);
  // An unchanged file is not enough; the running manager must not have kept the refused value
  // either.
  EXPECT_EQ(call_json("GET", "/api/settings", nullptr, 200)["global_config"]["DEBUG_MODE"], false);

  // Shows what a patch tolerates: "off" is read as false, a null "enabled" is accepted, and an
  // unknown family does not cause a refusal.
  Json snap = call_json("PATCH", "/api/settings",
                        Json{{"global_config", {{"DEBUG_MODE", "off"}}},
                             {"families",
                              {{"text",
                                {{"preset", {{"OPENAI_MODEL", "m"}}},
                                 {"secret", {{"action", "replace"}, {"value", kKey}}},
                                 {"enabled", nullptr}}},
                               {"unknown", {{"mode", "x"}}}}}},
                        200);
  EXPECT_EQ(snap["families"]["text"]["active_preset"]["secret_state"], "stored");
  EXPECT_EQ(snap["global_config"]["DEBUG_MODE"], false);
  EXPECT_EQ(snap.dump().find(kKey), std::string::npos);
}

// B is created with a name only, so its settings come from the preset active at that moment, which
// is A; that is why the runtime key is still "ka".
TEST_F(SettingsRoutes, PresetRoutesMoveTheActiveIds) {
  boot();
  Json a = call_json("POST", "/api/settings/presets/text",
                     Json{{"name", "A"},
                          {"copy_from_active", false},
                          {"preset", {{"OPENAI_MODEL", "ma"}}},
                          {"secret", {{"action", "replace"}, {"value", "ka"}}}},
                     200);
  EXPECT_EQ(a["status"], "ok");
  std::string id_a = a["id"];
  std::string id_b = call_json("POST", "/api/settings/presets/text", Json{{"name", "B"}}, 200)["id"];
  EXPECT_EQ(call_json("GET", "/api/settings/runtime/text", nullptr, 200)["api_key"], "ka") << "copied from A";

  EXPECT_EQ(call_json("POST", "/api/settings/presets/text/" + id_a + "/activate", nullptr, 200),
            (Json{{"status", "ok"}}));
  EXPECT_EQ(call_json("GET", "/api/settings", nullptr, 200)["families"]["text"]["active_preset_id"], id_a);
  // A is active when it is deleted, so the active id has to move to a preset that still exists,
  // here B.
  call_json("DELETE", "/api/settings/presets/text/" + id_a, nullptr, 200);
  EXPECT_EQ(call_json("GET", "/api/settings", nullptr, 200)["families"]["text"]["active_preset_id"], id_b);

  EXPECT_EQ(call_json("POST", "/api/settings/presets/bg_removal", Json{{"name", "x"}}, 400)["detail"],
            "不支持的预设类型");
  EXPECT_EQ(call_json("POST", "/api/settings/presets/text/nope/activate", nullptr, 400)["detail"], "文本预设不存在");
  EXPECT_EQ(call_json("DELETE", "/api/settings/presets/vision/nope", nullptr, 400)["detail"], "图片预设不存在");
  // A missing name is a fault in the body's shape and gives 422 with its place, unlike the unknown
  // types and ids above, which give 400 with a message.
  EXPECT_EQ(call_json("POST", "/api/settings/presets/text", Json{{"copy_from_active", true}}, 422)["detail"][0]["loc"],
            (Json{"body", "name"}));
}

// Values posted through the older routes are read back through /api/settings/runtime/text, so both
// sets of routes must keep working on the same stored presets.
TEST_F(SettingsRoutes, LegacyConfigurationRoutes) {
  boot();
  call_json("POST", "/api/utils/config",
            Json{{"OPENAI_BASE_URL", "http://t"}, {"OPENAI_MODEL", "tm"}, {"OPENAI_API_KEY", kKey}}, 200);
  Json payload = call_json("GET", "/api/utils/config", nullptr, 200);
  EXPECT_EQ(payload["config"]["OPENAI_API_KEY"], "********");
  EXPECT_EQ(payload["config"]["OPENAI_API_KEY_STATE"], "stored");

  // A well-formed request to read secrets is answered with 410, yet an array body still gets 422,
  // so the body's shape is checked on this route as well.
  EXPECT_EQ(call_json("POST", "/api/utils/config/secrets", Json{{"keys", {"OPENAI_API_KEY"}}}, 410),
            (Json{{"detail", "CONFIG_SECRET_READ_DISABLED"}}));
  EXPECT_EQ(call("POST", "/api/utils/config/secrets", "[]").status, 422);

  // "copy" is the flag's key; "copy_profile" is ignored, so the key is copied.
  std::string id = call_json("POST", "/api/utils/config/presets",
                             Json{{"preset_type", "text"},
                                  {"name", "L"},
                                  {"copy_profile", false},
                                  {"config", {{"OPENAI_API_KEY", "sk-...masked"}}}},
                             200)["id"];
  // The masked text sent as OPENAI_API_KEY must not replace the real key, or saving a form filled
  // from the masked view would destroy it.
  EXPECT_EQ(call_json("GET", "/api/settings/runtime/text", nullptr, 200)["api_key"], kKey);
  EXPECT_EQ(
      call_json("POST", "/api/utils/config/presets", Json{{"preset_type", "icon_image"}, {"name", "I"}}, 400)["detail"],
      "请改用统一设置服务管理该预设类型");

  Json list = call_json("GET", "/api/utils/config", nullptr, 200)["text_presets"];
  // The preset present after boot and "L" make two; the assertion stops the test before list[0] is
  // read from a list of the wrong size.
  ASSERT_EQ(list.size(), 2u);
  std::string first = list[0]["id"];
  call_json("POST", "/api/utils/config/presets/switch", Json{{"preset_type", "text"}, {"id", first}}, 200);
  EXPECT_EQ(call_json("GET", "/api/utils/config", nullptr, 200)["active_text_preset_id"], first);
  call_json("DELETE", "/api/utils/config/presets/text/" + id, nullptr, 200);
  EXPECT_EQ(call_json("GET", "/api/utils/config", nullptr, 200)["text_presets"].size(), 1u);
  // The id was valid until the deletion just above, so this shows that switching looks it up in
  // the current list.
  EXPECT_EQ(
      call_json("POST", "/api/utils/config/presets/switch", Json{{"preset_type", "text"}, {"id", id}}, 400)["detail"],
      "文本预设不存在");
}

}  // namespace
}  // namespace quorvane
