// Clients built from the active settings.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/ai/model_clients.h"
#include "backend/shared/config.h"
#include "backend/shared/core/environment.h"

namespace quorvane::ai {
namespace {

TEST(ModelClientFactory, TextClientTakesTheReadLimitAndVisionRefusesInOrder) {
  // The variables come from this map, which makes the time limit and the proxy expected below
  // independent of the machine's settings.
  ProcessEnvironment env(std::map<std::string, std::string>{{"QUORVANE_TEXT_REQUEST_READ_TIMEOUT_SECONDS", "45"},
                                                            {"https_proxy", "http://proxy:1"}});
  Configuration config(env, nullptr);
  Json vision = {
      {"enabled", true}, {"mode", "separate"}, {"base_url", "http://v/v1"}, {"model", "vm"}, {"api_key", "vk"}};
  // The callback captures vision by reference, so the edits in the loop below reach the factory
  // without building a new one.
  ModelClientFactory factory(
      [&](const std::string& f) {
        return f == "text" ? Json{{"base_url", "http://t/v1"}, {"model", "m"}, {"api_key", "tk"}} : vision;
      },
      config, env);
  const ModelEndpoint endpoint = factory.text_endpoint();
  EXPECT_EQ(endpoint.base_url, "http://t/v1");
  EXPECT_EQ(endpoint.model, "m");
  OpenAIClient text = factory.create_openai_client(endpoint);
  EXPECT_EQ(text.options().read_timeout, std::chrono::seconds(45));
  // No variable in the map sets this limit; 15 seconds is the value used without one.
  EXPECT_EQ(text.options().connect_timeout, std::chrono::seconds(15));
  EXPECT_EQ(text.options().api_key, "tk");
  EXPECT_EQ(text.options().proxy.https, "http://proxy:1");
  EXPECT_EQ(factory.create_image_analysis_client(factory.get_image_analysis_settings()).options().base_url,
            "http://v/v1");

  struct Case {
    const char* field;
    Json value;
    const char* message;
  };
  // One field is spoiled per row while the others hold usable values, so each message can only
  // come from its own field.
  for (const Case& c :
       {Case{"enabled", false, "未启用图片分析配置"}, Case{"base_url", "", "缺少必要配置: IMAGE_ANALYSIS_BASE_URL"},
        Case{"api_key", "", "缺少必要配置: IMAGE_ANALYSIS_API_KEY"},
        Case{"model", "", "缺少必要配置: IMAGE_ANALYSIS_MODEL"}}) {
    vision[c.field] = c.value;
    try {
      factory.create_image_analysis_client(factory.get_image_analysis_settings());
      ADD_FAILURE() << c.field;
    } catch (const ClientConfigError& e) {
      // The whole text is compared, since it names the exact setting that is missing.
      EXPECT_STREQ(e.what(), c.message);
    }
    // Undoes the damage before the next row. Any non-empty string will do, as no request is sent.
    if (std::string(c.field) == "enabled")
      vision["enabled"] = true;  // later checks need it on
    else
      vision[c.field] = std::string("set");
  }
}

}  // namespace
}  // namespace quorvane::ai
