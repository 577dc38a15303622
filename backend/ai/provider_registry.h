#pragma once
// Picks the adapter for a runtime configuration, or for the active settings
// of the text, vision and icon-image families. Only OpenAI-compatible chat
// completions are supported; anything else is refused with
// ProviderError("暂不支持的模型接口格式: <provider>/<format>").
// Thread-safe: stateless apart from the settings reader it calls.
#include <memory>
#include <stdexcept>

#include "backend/ai/model_clients.h"
#include "backend/ai/providers.h"

namespace quorvane::ai {

class ProviderError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::unique_ptr<OpenAICompatibleAdapter> get_adapter_for_runtime(const ModelRuntimeConfig& runtime,
                                                                 std::shared_ptr<const OpenAIClient> client = {},
                                                                 ClientOptions base_options = {});
std::unique_ptr<OpenAICompatibleAdapter> get_adapter_for_runtime(const Json& runtime_mapping,
                                                                 std::shared_ptr<const OpenAIClient> client = {},
                                                                 ClientOptions base_options = {});

class ProviderRegistry {
 public:
  ProviderRegistry(RuntimeFamilyReader runtime, ClientOptions base_options)
      : runtime_(std::move(runtime)), base_options_(std::move(base_options)) {}

  std::unique_ptr<OpenAICompatibleAdapter> get_vision_adapter(std::shared_ptr<const OpenAIClient> client = {}) const;
  // The icon-image family's image model (its base_url, model and api_key).
  std::unique_ptr<OpenAICompatibleAdapter> get_icon_image_adapter(
      std::shared_ptr<const OpenAIClient> client = {}) const;

 private:
  RuntimeFamilyReader runtime_;
  ClientOptions base_options_;
};

}  // namespace quorvane::ai
