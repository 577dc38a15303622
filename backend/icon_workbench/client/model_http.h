#pragma once
// The icon workbench's own HTTP to model endpoints (their URLs by
// ai::versioned_endpoint_url, endpoint_urls.h): one JSON request (no retries, no streaming, only the headers it names)
// and the download of an image URL that a model answered.
//
// Failures are ModelCallError with the text recorded on the folder:
//   "接口请求失败: <status> <error body cut to a short snippet>"
//   "接口连接失败: <reason>"                     (no connection could be made)
//   "接口响应超时: <reason>", "接口返回的不是 JSON: <snippet>", ...
// The API key never appears in a failure text. A request the service's stop
// ends (its stop token set) fails as RequestStopped, not as the model's failure.
//
// Downloads go only to http(s) URLs, without the key, capped in size, and
// never to a loopback, private, link-local or otherwise non-public address
// unless the configured endpoint itself is on such an address (a local model
// server); the address is checked at connect time, so a DNS answer cannot
// slip past it, and redirects are not followed.
// Thread-safe: stateless apart from the proxy settings and the stop token given once.
#include <chrono>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "backend/ai/openai_client.h"
#include "backend/shared/core/json.h"

namespace quorvane::icon {

class ModelCallError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The service's stop ended the request before the model answered.
class RequestStopped : public ModelCallError {
 public:
  RequestStopped() : ModelCallError("本地服务已停止，请求未完成") {}
};

inline constexpr std::size_t ERROR_SNIPPET_CHARS = 300;
inline constexpr std::size_t MAX_IMAGE_BYTES = 32u << 20;

// A public address may be reached from anywhere; others only from a local endpoint.
bool is_public_address(const std::string& numeric_address);

struct JsonRequest {
  std::string method = "POST";
  std::string url;
  std::string api_key;
  const Json* payload = nullptr;  // none for GET
  ai::Headers extra_headers;
  std::chrono::seconds timeout{120};
};

class ModelHttp {
 public:
  explicit ModelHttp(ai::ProxySettings proxy = {}, std::shared_ptr<const ai::CancelToken> stop = {})
      : proxy_(std::move(proxy)), stop_(std::move(stop)) {}

  // The answer parsed as JSON (any JSON value).
  Json request_json(const JsonRequest& request) const;
  // The body of an image URL; `endpoint_base_url` decides whether
  // non-public addresses may be reached.
  std::string download_image(const std::string& url, const std::string& endpoint_base_url,
                             std::chrono::seconds timeout) const;

 private:
  ai::ProxySettings proxy_;
  std::shared_ptr<const ai::CancelToken> stop_;
};

}  // namespace quorvane::icon
