#pragma once
// Finding the result image in the segmentation application's completion
// output. extract_result_image() takes one value of the output's "data":
// a "data:image..." string is decoded (strict Base64 after the only comma),
// a string starting "http" is downloaded as is, one starting "/" from
// base + "/file=" + it; an object tries its "url" ("http..." as is, else
// base + url), then its "path" ("http..." as is, else base + "/file=" +
// path); an array tries its elements in order, depth first. The first
// candidate that yields bytes answers; failures only mean "no image here".
//
// Downloads go only to the application's own host over https (the address
// is parsed first, so "base + url" cannot reach another host), never carry
// the token, are capped (32 MiB unless set), and count only when the
// bytes decode as an image.
// download_result_image() throws CommandFailure with "下载图像网络失败: ",
// "下载结果图像失败: " or "读取图像字节失败: " and the cause.
// Thread-safe: yes (the client and the decoder are).
#include <cstddef>
#include <optional>
#include <string>

#include "backend/shared/core/json.h"
#include "desktop/src/bg_removal/http_client.h"
#include "desktop/src/bg_removal/image_bytes.h"

namespace quorvane::desktop {

class ResultImages {
 public:
  static constexpr std::size_t kDownloadLimit = 32u * 1024 * 1024;

  ResultImages(const HttpClient& http, const ImageDecoder& decoder, std::size_t download_limit = kDownloadLimit)
      : http_(http), decoder_(decoder), download_limit_(download_limit) {}

  // `base` is the application's base address ("https://host", no "/").
  std::optional<std::string> extract_result_image(const Json& value, const std::string& base) const;
  std::string download_result_image(const std::string& url, const std::string& base) const;

 private:
  std::optional<std::string> try_download(const std::string& url, const std::string& base) const;

  const HttpClient& http_;
  const ImageDecoder& decoder_;
  const std::size_t download_limit_;
};

// True when `url` is https on the host (and port) of `base`.
bool same_https_origin(const std::string& url, const std::string& base);

}  // namespace quorvane::desktop
