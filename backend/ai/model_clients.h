#pragma once
// Builds model clients from the active settings, afresh on every call so a
// settings change applies to the next piece of work:
//   create_openai_client        text model; connect 15 s, read limit from
//                               QUORVANE_TEXT_REQUEST_READ_TIMEOUT_SECONDS;
//                               never refuses (an empty URL or key fails on
//                               the first request);
//   create_image_analysis_client vision model; refuses with
//                               ClientConfigError in this order: "未启用图片分析配置",
//                               "缺少必要配置: IMAGE_ANALYSIS_BASE_URL" / _API_KEY / _MODEL.
// Every client carries the default headers and the proxy of the environment.
// Thread-safe: keeps no state; the settings service serialises its reads.
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "backend/ai/openai_client.h"

namespace quorvane {
class Configuration;
class Environment;
}  // namespace quorvane

namespace quorvane::ai {

// Reads the stored runtime record of a family (secrets included).
using RuntimeFamilyReader = std::function<Json(const std::string& family)>;

class ClientConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ModelClientFactory {
 public:
  ModelClientFactory(RuntimeFamilyReader runtime, const Configuration& config, const Environment& env)
      : runtime_(std::move(runtime)), config_(config), env_(env) {}

  OpenAIClient create_openai_client(std::shared_ptr<const CancelToken> cancel = {}) const;
  // The vision runtime record {name, enabled, mode, base_url, model, api_key}.
  Json get_image_analysis_settings() const;
  OpenAIClient create_image_analysis_client(std::shared_ptr<const CancelToken> cancel = {}) const;
  // Proxy and default headers, for clients built elsewhere (tests, probes).
  ClientOptions base_options() const;

 private:
  RuntimeFamilyReader runtime_;
  const Configuration& config_;
  const Environment& env_;
};

}  // namespace quorvane::ai
