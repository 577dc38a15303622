// The connection-test and model-list routes over the real settings entry,
// against the scripted model server.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/analysis/vision/vision_image_registry.h"
#include "backend/api/app.h"
#include "backend/api/connection_tests.h"
#include "backend/shared/config.h"
#include "backend/shared/settings/config_manager.h"
#include "backend/shared/settings/secret_protector.h"
#include "backend/shared/settings/settings_service.h"
#include "tests/support/scripted_model_server.h"
#include "tests/support/temp_dir.h"

namespace quorvane {
namespace {

using testing::ScriptedModelServer;
using testing::ScriptedRule;

// Requests are handed straight to the application object, so the tests cover routing, status codes
// and reply bodies without a listening port. SetUp wires the objects by raw pointer and by a
// lambda that captures this: the routes call the tester, the tester asks the config manager for
// the stored family, and the result goes out to the scripted server. The members are declared in
// dependency order, so the application and the tester are destroyed before what they point to.
// Both tests build on the text family that SetUp stores.
class ConnectionTestRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    paths_ = ProjectPaths::under(dir_.path(), dir_.path());
    protector_ = std::make_unique<SecretProtector>(dir_.path() / "user-config" / "quorvane");
    manager_ = std::make_unique<ConfigManager>(paths_, fs_, env_, *protector_);
    // The stored base URL, model "m" and key are what a request with no preset or secret falls
    // back on. The server has to be running by now, because its address is pasted into the JSON
    // text.
    manager_->service().update_settings(Json::parse(R"({"families": {"text": {
        "preset": {"OPENAI_BASE_URL": ")" + server_.base_url() +
                                                    R"(", "OPENAI_MODEL": "m"},
        "secret": {"action": "replace", "value": "sk-stored-1"}}}})"));
    api::ConnectionTestDeps deps;
    // The lookup runs when the tester calls it, so it sees the settings as they stand at that
    // moment.
    deps.runtime = [this](const std::string& f) { return manager_->service().get_runtime_family_config(f); };
    deps.vision_images = &images_;
    deps.env = &env_;
    deps.fs = &fs_;
    tester_ = std::make_unique<api::SettingsConnectionTester>(deps);
    services_.env = &env_;
    services_.fs = &fs_;
    services_.paths = &paths_;
    services_.config_manager = manager_.get();
    services_.vision_images = &images_;
    services_.connection_tests = tester_.get();
    app_ = api::create_app(services_);
  }

  // A wrong status is a non-fatal failure that prints the exchange. The parse runs with exceptions
  // off, so a reply that is not JSON comes back as a discarded value.
  Json post(const std::string& path, const Json& body, int expected_status) {
    api::HttpRequest r;
    r.method = "POST";
    r.path = path;
    r.body = body.dump();
    r.headers["host"] = "127.0.0.1:8765";
    api::HttpResponse res = app_->handle(r);
    EXPECT_EQ(res.status, expected_status) << path << " " << body.dump() << " -> " << res.body;
    return Json::parse(res.body, nullptr, false);
  }

  ScriptedModelServer server_;
  testing::TempDir dir_;
  ProjectPaths paths_;
  ProcessEnvironment env_{std::map<std::string, std::string>{}};
  RealFileSystem fs_;
  SystemClock clock_;
  TimedVisionImageRegistry images_{clock_, fs_};
  std::unique_ptr<SecretProtector> protector_;
  std::unique_ptr<ConfigManager> manager_;
  std::unique_ptr<api::SettingsConnectionTester> tester_;
  api::AppServices services_;
  std::unique_ptr<api::Application> app_;
};

TEST_F(ConnectionTestRoutes, TextTestAnswersWithItsOwnStatus) {
  Json ok = post("/api/settings/test", {{"family", "text"}}, 200);
  EXPECT_EQ(ok["message"], "文本模型连接测试已通过。");
  EXPECT_EQ(server_.requests().back().headers["authorization"], "Bearer sk-stored-1");

  // The rule matches the wrong key alone, so requests that carry the stored key still succeed.
  server_.add_rule(ScriptedRule::status(401).when_header("authorization", "Bearer sk-wrong"));
  Json denied =
      post("/api/settings/test", {{"family", "text"}, {"secret", {{"action", "replace"}, {"value", "sk-wrong"}}}}, 400);
  EXPECT_EQ(denied, (Json{{"status", "error"},
                          {"family", "text"},
                          {"code", "401"},
                          {"message", "认证失败，请检查 API 密钥是否正确。"}}));

  // Clearing applies to this one request: the stored key is not used in its place, and the test
  // ends as incomplete.
  Json cleared = post(
      "/api/settings/test",
      {{"family", "text"}, {"preset", {{"OPENAI_BASE_URL", server_.root_url()}}}, {"secret", {{"action", "clear"}}}},
      400);
  EXPECT_EQ(cleared["code"], "incomplete_config");
  EXPECT_EQ(cleared["message"],
            std::string("文本模型配置不完整，请补全接口地址、模型 ID 和 API 密钥。 ") + api::BASE_URL_HINT);
  // Nothing of the form was stored.
  EXPECT_EQ(manager_->service().get_runtime_family_config("text")["api_key"], "sk-stored-1");

  // The old route takes flat keys and no family. The asterisks are a mask, not a new key.
  Json legacy =
      post("/api/utils/test-llm",
           {{"OPENAI_BASE_URL", server_.base_url()}, {"OPENAI_MODEL", "m"}, {"OPENAI_API_KEY", "********"}}, 200);
  EXPECT_EQ(legacy["family"], "text");
  // A body without a family gets 422, whereas a test that fails gets 400 and a result object.
  post("/api/settings/test", Json{{"preset", nullptr}}, 422);
}

TEST_F(ConnectionTestRoutes, ModelsAndIconProbe) {
  server_.set_models({"gpt-b", "GPT-a", "claude"});
  Json models = post("/api/settings/models", {{"family", "text"}}, 200);
  std::vector<std::string> ids;
  for (const Json& m : models["models"]) ids.push_back(m["id"]);
  // Case is ignored in the order. By bytes "GPT-a" would come first, since 'G' is 71 and 'c' is
  // 99.
  EXPECT_EQ(ids, (std::vector<std::string>{"claude", "GPT-a", "gpt-b"}));
  EXPECT_EQ(post("/api/settings/models", {{"family", "images"}}, 400)["code"], "invalid_family");

  // The icon test passes on this 400: a complaint about the missing prompt shows that the endpoint
  // was reached.
  server_.add_rule(ScriptedRule::status(400, "prompt is required").when_path("/images/generations"));
  Json icon = post("/api/settings/test",
                   {{"family", "icon_image"},
                    {"preset", {{"image_model", {{"base_url", server_.base_url()}, {"model", "im"}}}}},
                    {"secret", {{"action", "replace"}, {"value", "ik"}}}},
                   200);
  EXPECT_EQ(icon["message"], "图像端点连通性测试已通过。");
}

}  // namespace
}  // namespace quorvane
