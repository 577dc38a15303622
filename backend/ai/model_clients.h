#pragma once
// Builds model clients from the active settings, read afresh for every piece
// of work so a settings change applies to the next one. The address, key and
// model name of one request come from one read (text_endpoint,
// get_image_analysis_settings), so a change between two reads never pairs
// one preset's address with another preset's model:
//   create_openai_client        text model; connect 15 s, read limit from
//                               QUORVANE_TEXT_REQUEST_READ_TIMEOUT_SECONDS;
//                               never refuses (an empty URL or key fails on
//                               the first request);
//   create_image_analysis_client vision model; refuses with
//                               ClientConfigError in this order: "未启用图片分析配置",
//                               "缺少必要配置: IMAGE_ANALYSIS_BASE_URL" / _API_KEY / _MODEL.
// Every client carries the default headers and the proxy of the environment,
// and a client asked for without a cancel token of its own the factory's
// (the service's stop, which so ends every such request in flight).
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

// The active text preset as one read gives it.
struct ModelEndpoint {
  std::string base_url;
  std::string api_key;
  std::string model;
};

class ModelClientFactory {
 public:
  ModelClientFactory(RuntimeFamilyReader runtime, const Configuration& config, const Environment& env,
                     std::shared_ptr<const CancelToken> stop = {})
      : runtime_(std::move(runtime)), config_(config), env_(env), stop_(std::move(stop)) {}

  ModelEndpoint text_endpoint() const;
  OpenAIClient create_openai_client(const ModelEndpoint& endpoint,
                                    std::shared_ptr<const CancelToken> cancel = {}) const;
  // The vision runtime record {name, enabled, mode, base_url, model, api_key}.
  Json get_image_analysis_settings() const;
  // For a record get_image_analysis_settings gave.
  OpenAIClient create_image_analysis_client(const Json& vision, std::shared_ptr<const CancelToken> cancel = {}) const;
  // Proxy and default headers, for clients built elsewhere (tests, probes).
  ClientOptions base_options() const;

 private:
  RuntimeFamilyReader runtime_;
  const Configuration& config_;
  const Environment& env_;
  std::shared_ptr<const CancelToken> stop_;
};

}  // namespace quorvane::ai
