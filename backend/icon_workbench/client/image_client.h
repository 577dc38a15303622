#pragma once
// IconWorkbenchImageClient: one image from an OpenAI-compatible
// images-generation endpoint, or through the asynchronous task protocol of
// ModelScope/DashScope endpoints (base URL containing "modelscope" or
// "dashscope"): submit, then poll the task every 5 s until it succeeds,
// fails or the time-out runs out. The image comes from the answer's
// data[0].b64_json, data[0].url, images[0] or output_images[0]; URLs are
// fetched by ModelHttp::download_image. The bytes are returned as they came.
// Failures carry the text recorded on the version (ModelCallError,
// std::invalid_argument for an unconfigured model).
// Thread-safe: stateless; the waits between polls go through the Sleeper.
#include <chrono>
#include <memory>
#include <string>

#include "backend/icon_workbench/client/model_http.h"
#include "backend/icon_workbench/records/icon_records.h"

namespace quorvane::icon {

// The wait between task polls (tests pass one that does not sleep).
class Sleeper {
 public:
  virtual ~Sleeper() = default;
  virtual void sleep_for(std::chrono::milliseconds duration) const = 0;
};

// Ends its wait early once the stop token is set (the next poll then fails
// as stopped, without a request).
class RealSleeper final : public Sleeper {
 public:
  explicit RealSleeper(std::shared_ptr<const ai::CancelToken> stop = {}) : stop_(std::move(stop)) {}
  void sleep_for(std::chrono::milliseconds duration) const override;

 private:
  std::shared_ptr<const ai::CancelToken> stop_;
};

inline constexpr std::chrono::seconds TASK_POLL_INTERVAL{5};

class IconWorkbenchImageClient {
 public:
  IconWorkbenchImageClient(const ModelHttp& http, const Sleeper& sleeper) : http_(http), sleeper_(sleeper) {}

  std::string generate_png(const ModelConfig& model, const std::string& prompt, const std::string& size,
                           std::chrono::seconds timeout = std::chrono::seconds(120)) const;

 private:
  std::string image_from(const Json& answer, const ModelConfig& model, std::chrono::seconds timeout) const;

  const ModelHttp& http_;
  const Sleeper& sleeper_;
};

}  // namespace quorvane::icon
