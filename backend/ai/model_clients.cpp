/*
 * Turns stored settings records into client options and clients. Both create methods start from
 * base_options, which adds the proxy, then fill in address, key and cancel token. The text path
 * passes its values on unchecked, while the vision path checks its record before it builds a
 * client.
 */
#include "backend/ai/model_clients.h"

#include <nlohmann/json.hpp>

#include "backend/shared/config.h"
#include "backend/shared/core/environment.h"
#include "backend/shared/json_readers.h"

namespace quorvane::ai {

ClientOptions ModelClientFactory::base_options() const {
  ClientOptions options;
  options.proxy = system_proxy(env_);
  return options;
}

ModelEndpoint ModelClientFactory::text_endpoint() const {
  // The three fields are taken from this one record; a missing key reaches json_text as null
  // instead of throwing.
  const Json text = runtime_("text");
  return {json_text(text.value("base_url", Json())), json_text(text.value("api_key", Json())),
          json_text(text.value("model", Json()))};
}

OpenAIClient ModelClientFactory::create_openai_client(const ModelEndpoint& endpoint,
                                                      std::shared_ptr<const CancelToken> cancel) const {
  ClientOptions options = base_options();
  options.base_url = endpoint.base_url;
  options.api_key = endpoint.api_key;
  options.connect_timeout = std::chrono::seconds(15);
  options.read_timeout = std::chrono::seconds(config_.text_request_read_timeout_seconds());
  // The caller's token replaces the factory's rather than joining it, so a client with its own
  // token does not see stop_.
  options.cancel = cancel ? std::move(cancel) : stop_;
  return OpenAIClient(std::move(options));
}

Json ModelClientFactory::get_image_analysis_settings() const { return runtime_("vision"); }

OpenAIClient ModelClientFactory::create_image_analysis_client(const Json& vision,
                                                              std::shared_ptr<const CancelToken> cancel) const {
  if (!json_truthy(vision.value("enabled", Json()))) throw ClientConfigError("未启用图片分析配置");
  auto require = [&](const char* field, const char* setting) {
    std::string value = json_text(vision.value(field, Json()));
    if (value.empty()) throw ClientConfigError(std::string("缺少必要配置: ") + setting);
    return value;
  };
  ClientOptions options = base_options();
  options.base_url = require("base_url", "IMAGE_ANALYSIS_BASE_URL");
  options.api_key = require("api_key", "IMAGE_ANALYSIS_API_KEY");
  // Called only for its check: the model name is not a client option, so the returned text is
  // dropped.
  require("model", "IMAGE_ANALYSIS_MODEL");
  options.cancel = cancel ? std::move(cancel) : stop_;
  return OpenAIClient(std::move(options));
}

}  // namespace quorvane::ai
