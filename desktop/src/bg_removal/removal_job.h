#pragma once
// One background removal against a hosted segmentation application, in its
// queue protocol: upload the image (POST {base}/upload, multipart "files" =
// image.png), join the queue (POST {base}/queue/join with the payload of
// build_queue_payload), follow the event stream (GET
// {base}/queue/data?session_hash=...) until a "data: " line whose JSON has
// "msg": "process_completed", and take the image from its output's "data"
// (result_images.h). A set token goes as "Authorization: Bearer ..." on
// those three requests only. The stream may last as long as it keeps
// sending; it fails after a silence of the client's stream limit.
// Error bodies of remote failures are shortened to a snippet.
// Every failure throws CommandFailure with one of the texts the page knows.
// Thread-safe: run() from any number of threads at once.
#include <string>
#include <string_view>

#include "desktop/src/bg_removal/http_client.h"
#include "desktop/src/bg_removal/removal_config.h"
#include "desktop/src/bg_removal/result_images.h"

namespace quorvane::desktop {

class RemovalJob {
 public:
  RemovalJob(const HttpClient& http, const ResultImages& images, std::string app_domain)
      : http_(http), images_(images), app_domain_(std::move(app_domain)) {}

  std::string run(const BackgroundRemovalConfig& config, std::string_view image) const;

  // A line still without its line feed may grow to this before the stream fails.
  static constexpr std::size_t kLineLimit = 64u * 1024 * 1024;

 private:
  const HttpClient& http_;
  const ResultImages& images_;
  const std::string app_domain_;
};

}  // namespace quorvane::desktop
