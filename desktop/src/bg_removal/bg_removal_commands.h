#pragma once
// The two background-removal commands of the bridge (run on the task pool).
//
// test_bg_removal_connection(config): sends a 10x10 white PNG through the
// removal and answers {"status":"ok","message":...}; a job that yields no
// image (an empty result included) fails.
// remove_background_for_image(imagePath, config): the image must exist,
// lie under the icon workbench's folder (output/icon_workbench of the
// project root, links resolved) and hold at most kUploadLimit bytes; the
// result is answered as "data:image/png;base64,...".
// dispatch_removal_api: "gradio_space" (trimmed) is the only method.
// The token: when the page's config has no `apiToken` key, the one stored
// in the service's settings, read from its runtime settings route at each
// call; otherwise the page's own (the settings page testing an edited or a
// removed token), null and "" meaning none.
// Failures throw CommandFailure with the text the page shows.
// Thread-safe: yes; calls share only the HTTP client.
#include <string>
#include <string_view>

#include "backend/shared/core/json.h"
#include "desktop/src/bg_removal/host_context.h"
#include "desktop/src/bg_removal/http_client.h"
#include "desktop/src/bg_removal/image_bytes.h"
#include "desktop/src/bg_removal/removal_config.h"
#include "desktop/src/bg_removal/removal_job.h"
#include "desktop/src/bg_removal/result_images.h"

namespace quorvane::desktop {

inline constexpr const char* kConnectionTestPassed = "抠图服务连接测试已通过 (10x10 测试图)。";

class BackgroundRemovalCommands {
 public:
  BackgroundRemovalCommands(const HttpClient& http, const RemovalHostContext& host, std::string app_domain);

  Json test_bg_removal_connection(const Json& config) const;
  std::string remove_background_for_image(const std::string& image_path, const Json& config) const;
  std::string dispatch_removal_api(const BackgroundRemovalConfig& config, std::string_view image) const;

  static constexpr std::size_t kUploadLimit = 20u * 1024 * 1024;

 private:
  std::string read_upload(const std::string& image_path) const;

  const HttpClient& http_;
  const RemovalHostContext& host_;
  const std::string app_domain_;
  ImageDecoder decoder_;
  ResultImages images_;
  RemovalJob job_;
};

}  // namespace quorvane::desktop
