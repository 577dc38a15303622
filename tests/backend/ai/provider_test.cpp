// Provider records, the OpenAI-compatible adapter and the registry.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/ai/provider_registry.h"
#include "tests/support/scripted_model_server.h"

namespace quorvane::ai {
namespace {

using testing::ScriptedModelServer;
using testing::ScriptedRule;

// Missing and ill-typed input must still give a usable record. The last block fixes which source
// wins when a request body is assembled.
TEST(ProviderModels, RecordsFromMappings) {
  ModelRuntimeConfig none = ModelRuntimeConfig::from_mapping(nullptr);
  EXPECT_EQ(none.provider, "openai_compatible");
  EXPECT_EQ(none.api_format, "openai_chat_completions");
  // Unset stays distinct from an explicit false, so a mapping that never mentions the flag can be
  // told from one that turns it off.
  EXPECT_FALSE(none.enabled.has_value());
  EXPECT_EQ(none.capabilities.as_dict(), ProviderCapabilities{}.as_dict());

  // Loose values are coerced: the empty provider takes the default, the string "30" becomes 30.0
  // and the number 0 becomes false. The capabilities object overrides only the flag it names, and
  // the other five keep their defaults.
  ModelRuntimeConfig c = ModelRuntimeConfig::from_mapping(Json::parse(
      R"({"name": "V", "provider": "", "timeout": "30", "enabled": 0, "mode": "separate",
          "capabilities": {"vision": false}, "api_key": "secret"})"));
  EXPECT_EQ(c.provider, "openai_compatible");
  EXPECT_EQ(c.timeout, 30.0);
  EXPECT_EQ(c.enabled, false);
  EXPECT_EQ(c.capabilities.as_dict(), Json::parse(R"({"chat":true,"streaming":true,"tools":true,"vision":false,
                                                      "json_output":true,"image_generation":false})"));
  // Searching the whole dump catches the key under whatever field name it might appear.
  EXPECT_EQ(c.as_public_dict().dump().find("secret"), std::string::npos);

  ChatRequest r;
  r.model = "m";
  // The two clashes resolve differently. The extra model replaces "m", but the request's own
  // max_tokens of 9 beats the extra 5, so typed options are written after the extras.
  r.extra = Json{{"temperature", 0.2}, {"max_tokens", 5}, {"model", "ignored"}};
  r.max_tokens = 9;
  Json body = r.request_body();
  EXPECT_EQ(body["temperature"], 0.2);
  EXPECT_EQ(body["max_tokens"], 9);
  EXPECT_EQ(body["model"], "ignored") << "extra entries follow model and messages";
  EXPECT_FALSE(body.contains("stream"));
  EXPECT_FALSE(body.contains("tools"));
}

TEST(ProviderAdapter, WholeAndStreamedChat) {
  ScriptedModelServer server;
  // The two rules differ only in the stream flag, so one adapter gets a tool call for the whole
  // request and text for the streamed one.
  server.add_rule(ScriptedRule::chat().when_stream(false).reply_tool_call("f", R"({"a":1})", "c1"));
  server.add_rule(ScriptedRule::chat().when_stream(true).reply_text("streamed words").chunk_delay(20));
  auto adapter = get_adapter_for_runtime(Json{{"base_url", server.base_url()}, {"model", "m"}, {"api_key", "k"}});
  ChatRequest request;
  request.model = "m";
  request.messages = Json::array({{{"role", "user"}, {"content", "hi"}}});
  ChatResponse whole = adapter->chat(request);
  EXPECT_EQ(whole.response_mode, "non_stream");
  EXPECT_EQ(whole.role, "assistant");
  EXPECT_EQ(whole.finish_reason, "tool_calls");
  EXPECT_EQ((whole.tool_calls)[0]["function"]["arguments"], R"({"a":1})");
  EXPECT_EQ(&adapter->client(), &adapter->client()) << "one client per adapter";

  request.stream = true;
  ChatResponse streamed = adapter->chat(request);
  EXPECT_EQ(streamed.response_mode, "stream");
  ASSERT_TRUE(streamed.stream);
  // chat() returns before any chunk is read; collect_stream_response then drains the stream and
  // rebuilds a whole response.
  EXPECT_EQ(streamed.stream->chunks_read(), 0u);
  EXPECT_EQ(collect_stream_response(*streamed.stream)["choices"][0]["message"]["content"], "streamed words");

  // A null arguments value becomes an empty string, a missing id becomes null, the type is filled
  // in, and the element that is no object is dropped.
  EXPECT_EQ(normalize_tool_calls(Json::parse(R"([{"function":{"name":"f","arguments":null}}, "junk"])")),
            Json::parse(R"([{"id":null,"type":"function","function":{"name":"f","arguments":""}}])"));
  // A bare string is accepted as a response, and its surrounding blanks are trimmed.
  EXPECT_EQ(adapter->normalize_response(Json("  plain ")).content, "plain");
}

TEST(ProviderRegistry, PicksAdaptersAndRefusesOtherFormats) {
  Json vision = {{"name", "V"},   {"enabled", true}, {"mode", "shared_text"}, {"base_url", "http://v/v1"},
                 {"model", "vm"}, {"api_key", "vk"}};
  ProviderRegistry registry(
      [&](const std::string& f) {
        // The image settings sit one level down, under image_model, and the adapter's model must
        // come from there. Any other name gets the vision mapping, which is captured by reference
        // and so must outlive the registry.
        if (f == "icon_image")
          return Json{{"name", "I"}, {"image_model", {{"base_url", "http://i/v1"}, {"model", "im"}}}};
        return vision;
      },
      {});
  auto v = registry.get_vision_adapter();
  EXPECT_EQ(v->runtime().enabled, true);
  EXPECT_EQ(v->runtime().provider, "openai_compatible");
  EXPECT_EQ(registry.get_icon_image_adapter()->runtime().model, "im");
  try {
    // With no api_format given, the message pairs the named provider with the default format.
    get_adapter_for_runtime(Json{{"provider", "anthropic"}});
    ADD_FAILURE();
  } catch (const ProviderError& e) {
    EXPECT_STREQ(e.what(), "暂不支持的模型接口格式: anthropic/openai_chat_completions");
  }
}

}  // namespace
}  // namespace quorvane::ai
