// A provider that echoes the key it was given in its error body, or a vision
// model that "reads" it off the test image (not in the "sk-" form the text
// scanner knows), whole or in part: no part of the saved key or of a key
// under test reaches runtime.log, debug.jsonl or the reply.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>

#include "tests/backend/http/service_fixture.h"
#include "tests/support/scripted_model_server.h"

namespace quorvane::testing {
namespace {

std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every window of `size` characters of `key` that `text` holds.
std::vector<std::string> parts_in(const std::string& text, const std::string& key, std::size_t size) {
  std::vector<std::string> found;
  for (std::size_t i = 0; i + size <= key.size(); ++i)
    if (text.find(key.substr(i, size)) != std::string::npos) found.push_back(key.substr(i, size));
  return found;
}

TEST(SecretRedaction, EchoedKeysReachNoLogAndNoReply) {
  const std::string saved = "qv-saved-7f3e9a1c2b-KWPZ";
  const std::string trial = "QV_trial_55d0e4c8aa_HJXV";
  struct Echo {
    const char* name;
    std::function<std::string(const std::string&)> of;
  };
  const Echo echoes[] = {
      {"the whole key", [](const std::string& key) { return key; }},
      // As some providers do: the first 8 and the last 4 characters.
      {"first 8 and last 4",
       [](const std::string& key) { return key.substr(0, 8) + "************" + key.substr(key.size() - 4); }},
  };
  for (const Echo& echo : echoes) {
    SCOPED_TRACE(echo.name);
    ScriptedModelServer models;
    for (const std::string& key : {saved, trial}) {
      models.add_rule(ScriptedRule::status(401)
                          .when_header("authorization", "Bearer " + key)
                          .reply_body("{\"error\": \"invalid key " + echo.of(key) + " for this account\"}",
                                      "application/json", 401));
      models.add_rule(ScriptedRule::chat()
                          .when_header("authorization", "Bearer " + key)
                          .when_prompt("图片理解能力验证")
                          .reply_text("{\"seen_text\": \"" + echo.of(key) + "\"}"));
    }
    TempDir root;
    RunningService service(root.path());
    const Json settings{{"global_config", {{"DEBUG_MODE", true}}},
                        {"families",
                         {{"text",
                           {{"preset", {{"OPENAI_BASE_URL", models.base_url()}, {"OPENAI_MODEL", "m"}}},
                            {"secret", {{"action", "replace"}, {"value", saved}}}}}}}};
    Reply patched = service.call("PATCH", "/api/settings", &settings);
    ASSERT_EQ(patched.status, 200) << patched.text;

    const Reply with_saved = service.post("/api/settings/test", Json{{"family", "text"}});
    const Reply with_trial = service.post(
        "/api/settings/test", Json{{"family", "text"}, {"secret", {{"action", "replace"}, {"value", trial}}}});
    const Reply listing = service.post("/api/settings/models", Json{{"family", "text"}});
    const Reply vision_saved = service.post("/api/settings/test", Json{{"family", "vision"}});
    const Reply vision_trial = service.post(
        "/api/settings/test", Json{{"family", "vision"}, {"secret", {{"action", "replace"}, {"value", trial}}}});
    EXPECT_EQ(with_saved.status, 400) << with_saved.text;
    EXPECT_EQ(with_trial.status, 400) << with_trial.text;
    EXPECT_EQ(vision_trial.body["code"], "vision_not_verified") << vision_trial.text;
    ASSERT_EQ(models.requests().size(), 5u);  // each reached the provider with its key

    const std::string runtime_log = read_all(root / "logs/backend/runtime.log");
    const std::string debug_log = read_all(root / "logs/backend/debug.jsonl");
    EXPECT_NE(runtime_log.find("设置连接测试失败"), std::string::npos) << "the failures were logged";
    EXPECT_NE(runtime_log.find("[REDACTED] for this account"), std::string::npos) << "the echo was logged, cleaned";
    EXPECT_NE(debug_log.find("\"verification_actual\":\"[REDACTED]"), std::string::npos)
        << "what the model read was recorded, cleaned:\n"
        << debug_log;
    for (const std::string& key : {saved, trial}) {
      for (const std::string* text : {&runtime_log, &debug_log, &with_saved.text, &with_trial.text, &listing.text,
                                      &vision_saved.text, &vision_trial.text}) {
        EXPECT_EQ(parts_in(*text, key, 8), std::vector<std::string>{}) << key << " in:\n" << *text;
        EXPECT_EQ(text->find(key.substr(key.size() - 4)), std::string::npos) << key << " in:\n" << *text;
      }
    }
  }
}

}  // namespace
}  // namespace quorvane::testing
