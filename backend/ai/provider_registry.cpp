/*
 * Builds the adapter that talks to a model endpoint from its runtime settings. Each path ends in
 * the first overload, which checks provider and format before constructing anything; the JSON
 * overload only parses first. The registry methods fetch settings by role through `runtime_` and
 * pass on a copy of the shared base options.
 */
#include "backend/ai/provider_registry.h"

#include <nlohmann/json.hpp>

namespace quorvane::ai {

std::unique_ptr<OpenAICompatibleAdapter> get_adapter_for_runtime(const ModelRuntimeConfig& runtime,
                                                                 std::shared_ptr<const OpenAIClient> client,
                                                                 ClientOptions base_options) {
  // Both must match: "openai_compatible" with another api_format is refused too, with both values
  // in the error text.
  if (runtime.provider != PROVIDER_OPENAI_COMPATIBLE || runtime.api_format != API_FORMAT_OPENAI_CHAT)
    throw ProviderError("暂不支持的模型接口格式: " + runtime.provider + "/" + runtime.api_format);
  return std::make_unique<OpenAICompatibleAdapter>(runtime, std::move(client), std::move(base_options));
}

std::unique_ptr<OpenAICompatibleAdapter> get_adapter_for_runtime(const Json& runtime_mapping,
                                                                 std::shared_ptr<const OpenAIClient> client,
                                                                 ClientOptions base_options) {
  return get_adapter_for_runtime(ModelRuntimeConfig::from_mapping(runtime_mapping), std::move(client),
                                 std::move(base_options));
}

std::unique_ptr<OpenAICompatibleAdapter> ProviderRegistry::get_vision_adapter(
    std::shared_ptr<const OpenAIClient> client) const {
  return get_adapter_for_runtime(runtime_("vision"), std::move(client), base_options_);
}

std::unique_ptr<OpenAICompatibleAdapter> ProviderRegistry::get_icon_image_adapter(
    std::shared_ptr<const OpenAIClient> client) const {
  Json icon = runtime_("icon_image");
  // A missing "image_model" becomes an empty object, so the lookups below yield nulls, which
  // from_mapping skips, leaving those texts empty.
  Json model = icon.value("image_model", Json::object());
  // Provider and api_format are not passed on, so their defaults apply and the format check
  // passes.
  return get_adapter_for_runtime(Json{{"name", icon.value("name", Json())},
                                      {"base_url", model.value("base_url", Json())},
                                      {"model", model.value("model", Json())},
                                      {"api_key", model.value("api_key", Json())}},
                                 std::move(client), base_options_);
}

}  // namespace quorvane::ai
