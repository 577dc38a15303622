// Connection tests and model listing against the scripted model server.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/analysis/vision_image_registry.h"
#include "backend/api/connection_tests.h"
#include "backend/shared/core/environment.h"
#include "tests/support/scripted_model_server.h"

namespace quorvane::api {
namespace {

using testing::RecordedRequest;
using testing::ScriptedModelServer;
using testing::ScriptedRule;

struct Fixture {
  ScriptedModelServer server;
  Json text, vision, icon;
  SystemClock clock;
  RealFileSystem fs;
  TimedVisionImageRegistry images{clock, fs};
  ProcessEnvironment env{std::map<std::string, std::string>{}};

  Fixture() {
    text = {{"name", "T"}, {"base_url", server.base_url()}, {"model", "m"}, {"api_key", "stored-key"}};
    vision = {{"name", "V"}, {"enabled", false}, {"mode", "separate"}, {"base_url", server.base_url()},
              {"model", "vm"}, {"api_key", "vision-key"}};
    icon = {{"name", "I"}, {"image_model", {{"base_url", server.base_url()}, {"model", "im"}, {"api_key", "ik"}}}};
  }
  SettingsConnectionTester tester() {
    ConnectionTestDeps deps;
    deps.runtime = [this](const std::string& f) { return f == "text" ? text : f == "vision" ? vision : icon; };
    deps.client_defaults.read_timeout = std::chrono::seconds(5);
    deps.vision_images = &images;
    deps.env = &env;
    deps.fs = &fs;
    return SettingsConnectionTester(deps);
  }
};

Json test_request(const std::string& family, Json preset = nullptr, Json secret = nullptr) {
  return Json{{"family", family}, {"preset", preset}, {"secret", secret}, {"mode", nullptr}};
}

TEST(SettingsConnectionTest, TextFamily) {
  Fixture f;
  f.server.add_rule(ScriptedRule::status(401, "bad key").when_header("authorization", "Bearer wrong"));
  f.server.add_rule(ScriptedRule::chat().when_model("portal").reply_body("<html>sign in</html>", "text/html"));
  f.server.add_rule(ScriptedRule::chat().when_model("echo").reply_json(Json{{"ok", true}}));
  auto tester = f.tester();

  Json ok = tester.execute_settings_test(test_request(" text "));
  EXPECT_EQ(ok, (Json{{"status", "ok"}, {"family", "text"}, {"code", "ok"}, {"message", "文本模型连接测试已通过。"}}));
  RecordedRequest sent = f.server.requests().back();
  EXPECT_EQ(sent.json["max_tokens"], 1);
  EXPECT_EQ(sent.json["messages"][0]["content"], "ping");
  EXPECT_EQ(sent.headers["authorization"], "Bearer stored-key");

  struct Case { Json preset; Json secret; const char* code; };
  const std::vector<Case> cases = {
      {nullptr, {{"action", "replace"}, {"value", "wrong"}}, "401"},
      {{{"OPENAI_MODEL", "portal"}}, nullptr, "unknown"},
      {{{"OPENAI_MODEL", "echo"}}, nullptr, "unknown"},
      {nullptr, {{"action", "clear"}}, "incomplete_config"},
      {nullptr, {{"action", "rotate"}}, "unknown"},
  };
  for (const Case& c : cases) {
    Json r = tester.execute_settings_test(test_request("text", c.preset, c.secret));
    EXPECT_EQ(r["status"], "error") << c.code;
    EXPECT_EQ(r["code"], c.code) << r.dump();
    EXPECT_EQ(reply_http_status(r), 400);
  }
  EXPECT_EQ(tester.execute_settings_test(test_request("text", nullptr, {{"action", "replace"}, {"value", "wrong"}}))["message"],
            "认证失败，请检查 API 密钥是否正确。");
  EXPECT_EQ(f.text["api_key"], "stored-key");

  Json hinted = tester.execute_settings_test(
      test_request("text", {{"OPENAI_BASE_URL", "http://127.0.0.1:1"}, {"OPENAI_MODEL", nullptr}}));
  EXPECT_EQ(hinted["message"], std::string("文本模型配置不完整，请补全接口地址、模型 ID 和 API 密钥。 ") + BASE_URL_HINT);
  EXPECT_EQ(tester.execute_settings_test(test_request("bg_removal"))["code"], "invalid_family");
}

TEST(SettingsConnectionTest, VisionFamilyReadsTheTestImage) {
  Fixture f;
  auto with_data_url = [](const RecordedRequest& r) {
    return r.json.dump().find("data:image/png;base64,") != std::string::npos;
  };
  f.server.add_rule(ScriptedRule::chat().when_model("plain").reply_text("Vision-test 42!"));
  f.server.add_rule(ScriptedRule::chat().when_model("fenced").reply_text("```JSON\n{\"seen_text\": \"VISION TEST 42\"}\n```"));
  f.server.add_rule(ScriptedRule::chat().when_model("other").reply_text(R"({"text": "VISION TEST 42"})"));
  f.server.add_rule(ScriptedRule::status(400, "invalid image: data url not supported").when_model("local").when(with_data_url));
  f.server.add_rule(ScriptedRule::chat().when_model("local").when([&](const RecordedRequest& r) { return !with_data_url(r); })
                        .reply_text(R"({"seen_text":"VISION TEST 42"})"));
  auto tester = f.tester();
  auto run = [&](const std::string& model) {
    return tester.execute_settings_test(test_request("vision", {{"IMAGE_ANALYSIS_MODEL", model}}), std::string("http://127.0.0.1:7777"));
  };
  for (const char* model : {"plain", "fenced"}) {
    Json r = run(model);
    EXPECT_EQ(r["code"], "ok") << r.dump();
    EXPECT_EQ(r["message"], "已验证模型能够识别测试图中的 \"VISION TEST 42\"。");
    EXPECT_EQ(r["details"]["expected"], "VISION TEST 42");
  }
  Json unverified = run("other");
  EXPECT_EQ(unverified["code"], "vision_not_verified");
  EXPECT_EQ(unverified["details"]["actual"], "");

  EXPECT_EQ(run("local")["code"], "capability_mismatch") << "fallback switched off: a 400 naming the image";
  f.env.set("QUORVANE_VISION_HTTP_FALLBACK", "yes");
  EXPECT_EQ(run("local")["code"], "ok");
  std::string url = f.server.requests().back().json["messages"][1]["content"][1]["image_url"]["url"];
  ASSERT_EQ(url.rfind("http://127.0.0.1:7777/_quorvane/vision-images/", 0), 0u) << url;
  auto image = f.images.resolve(url.substr(url.rfind('/') + 1));
  ASSERT_TRUE(image);
  EXPECT_EQ(image->media_type, "image/png");
}

TEST(SettingsConnectionTest, IconImageProbe) {
  Fixture f;
  f.server.add_rule(ScriptedRule::status(400, "prompt is required").when_path("/images/generations"));
  f.server.add_rule(ScriptedRule::status(401).when_path("/images/generations").when_header("authorization", "Bearer bad"));
  f.server.add_rule(ScriptedRule::status(502, "gateway timeout upstream").when_path("/images/generations").when_model("slow"));
  auto tester = f.tester();
  struct Case { Json preset; Json secret; const char* code; };
  for (const Case& c : {Case{nullptr, nullptr, "ok"},
                        Case{nullptr, {{"action", "replace"}, {"value", "bad"}}, "401"},
                        Case{{{"image_model", {{"model", "slow"}}}}, nullptr, "timeout"},
                        Case{nullptr, {{"action", "clear"}}, "incomplete_config"}}) {
    Json r = tester.execute_settings_test(test_request("icon_image", c.preset, c.secret));
    EXPECT_EQ(r["code"], c.code) << r.dump();
  }
  auto probes = f.server.requests_to("/images/generations");
  EXPECT_EQ(probes[0].path, "/v1/images/generations");
  EXPECT_EQ(probes[0].json, (Json{{"model", "im"}}));

  struct UrlCase { const char* base; const char* probe; };
  for (const UrlCase& c : {UrlCase{"", ""}, UrlCase{"http://h/v1", "http://h/v1/images/generations"},
                           UrlCase{"http://h/api/v1/custom", "http://h/api/v1/custom"},
                           UrlCase{"http://h/x/chat/completions", "http://h/x/chat/completions"},
                           UrlCase{"http://h/openai//", "http://h/openai/v1/images/generations"}})
    EXPECT_EQ(normalize_image_generation_probe_url(c.base), c.probe) << c.base;
}

TEST(SettingsConnectionTest, ModelListing) {
  Fixture f;
  f.server.set_models({"zeta", "Beta", "alpha", "beta"});
  auto tester = f.tester();
  Json r = tester.list_models(test_request("text", {{"OPENAI_BASE_URL", f.server.base_url() + "/Models/"}}));
  ASSERT_EQ(r["status"], "ok") << r.dump();
  std::vector<std::string> ids;
  for (const Json& m : r["models"]) ids.push_back(m["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"alpha", "Beta", "beta", "zeta"}));
  EXPECT_EQ(r["models"][0]["owned_by"], "scripted");
  EXPECT_EQ(f.server.requests().back().path, "/v1/models");

  Json invalid = tester.list_models(test_request("bg_removal"));
  EXPECT_EQ(invalid["code"], "invalid_family");
  EXPECT_EQ(invalid["models"], Json::array());
  Json incomplete = tester.list_models(test_request("vision", nullptr, {{"action", "clear"}}));
  EXPECT_EQ(incomplete["code"], "incomplete_config");
  f.server.add_rule(ScriptedRule::status(403).when_path("/models"));
  EXPECT_EQ(tester.list_models(test_request("icon_image"))["code"], "403");

  Json items = extract_model_items(Json::parse(R"({"data":[{"id":" b "},{"id":""},{"id":"A","owned_by":" ","created":5}]})"));
  EXPECT_EQ(items, Json::parse(R"([{"id":"A","created":5,"owned_by":null},{"id":"b","created":null,"owned_by":null}])"));
  EXPECT_EQ(normalize_models_base_url("http://h/v1/chat/completions/"), "http://h/v1");
  EXPECT_EQ(normalize_models_base_url("/models"), "/models");
}

TEST(SettingsConnectionTest, Classification) {
  auto nested = [](const std::string& outer, const std::string& inner) -> std::exception_ptr {
    try {
      try {
        throw std::runtime_error(inner);
      } catch (...) {
        std::throw_with_nested(std::runtime_error(outer));
      }
    } catch (...) {
      return std::current_exception();
    }
  };
  auto http = [](int status, const std::string& text) {
    return std::make_exception_ptr(ai::ModelRequestError(ai::FailureKind::HttpStatus, text, status));
  };
  struct Case { std::exception_ptr failure; const char* code; };
  const std::vector<Case> cases = {
      {http(401, "x"), "401"},
      {std::make_exception_ptr(std::runtime_error("接口请求失败: 403 forbidden")), "403"},
      {http(404, "x"), "404"},
      {http(400, "model does not support image input"), "capability_mismatch"},
      {http(422, "bad field"), "unknown"},
      {http(429, "x"), "429"},
      {nested("connect failed", "WinError 10013"), "network_blocked"},
      {std::make_exception_ptr(std::runtime_error("ModelScope 任务等待超时")), "timeout"},
      {nested("request failed", "request timeout: no data"), "timeout"},
      {nested("wrapped", "connection error: dns lookup failed for h"), "network"},
      {std::make_exception_ptr(std::runtime_error("Invalid image data in request")), "vision_image_format_rejected"},
      {http(500, "Multimodal input is not enabled"), "capability_mismatch"},
      {std::make_exception_ptr(std::runtime_error("The model `x` does not exist")), "model_not_found"},
      {std::make_exception_ptr(std::runtime_error("boom")), "unknown"},
  };
  for (const Case& c : cases) {
    try {
      std::rethrow_exception(c.failure);
    } catch (const std::exception& e) {
      EXPECT_EQ(classify_test_error(e).first, c.code) << e.what();
    }
  }
  EXPECT_EQ(describe_base_url_hint("http://h/chat/completions/"), std::nullopt);
  EXPECT_EQ(describe_base_url_hint("http://h/images/generations"), std::string(BASE_URL_HINT));
  EXPECT_EQ(describe_base_url_hint("http://h/images/generations", true), std::nullopt);
  EXPECT_EQ(strip_code_fence(" ```json\n{\"a\":1}\n``` "), "{\"a\":1}");
}

TEST(SettingsConnectionTest, LegacyTestMapsFlatKeys) {
  Fixture f;
  auto tester = f.tester();
  // Vision with no other keys: empty form values, the stored key kept.
  Json r = tester.execute_legacy_test(Json{{"test_type", "vision"}});
  EXPECT_EQ(r["family"], "vision");
  EXPECT_EQ(r["code"], "incomplete_config");
  Json text = tester.execute_legacy_test(Json{{"OPENAI_BASE_URL", f.server.base_url()}, {"OPENAI_MODEL", "m"},
                                              {"OPENAI_API_KEY", "********"}});
  EXPECT_EQ(text["code"], "ok");
  EXPECT_EQ(f.server.requests().back().headers["authorization"], "Bearer stored-key");
  EXPECT_TRUE(is_masked_secret("sk-...abc"));
  EXPECT_FALSE(is_masked_secret(""));
}

}  // namespace
}  // namespace quorvane::api
