/*
 * Walks a completion value recursively until some candidate yields image bytes. Embedded data is
 * decoded on the spot, while addresses pass through try_download, which turns a failed download or
 * undecodable bytes into an empty answer so that the walk can go on. The origin check sits inside
 * the download itself, so every address is tested whichever branch built it.
 */
#include "desktop/src/bg_removal/result_images.h"

#include <nlohmann/json.hpp>

#include "desktop/src/common/host_error.h"
#include "desktop/src/image_tools/image_tools.h"

namespace quorvane::desktop {

bool same_https_origin(const std::string& url, const std::string& base) {
  const ImageTools& tools = image_tools();
  if (!tools.table) return false;
  auto a = tools.table->origin_of(url);
  auto b = tools.table->origin_of(base);
  return a && b && a->scheme == "https" && b->scheme == "https" && a->host == b->host && a->port == b->port;
}

std::string ResultImages::download_result_image(const std::string& url, const std::string& base) const {
  if (const ImageTools& tools = image_tools(); !tools.table) throw CommandFailure("下载图像网络失败: " + tools.problem);
  if (!same_https_origin(url, base)) throw CommandFailure("下载图像网络失败: 结果地址不在抠图服务的主机上: " + url);
  HttpRequest request;
  request.url = url;
  std::string body;
  bool status_ok = false;
  long status = 0;
  try {
    http_.exchange(
        request,
        [&](const HttpHead& head) {
          status = head.status;
          status_ok = head.status >= 200 && head.status <= 299;
          return status_ok;
        },
        [&](std::string_view chunk) {
          // Tested before appending, so the body never grows past the limit; a total of exactly
          // the limit still passes. The Body stage makes the handler below word it as a read
          // failure.
          if (body.size() + chunk.size() > download_limit_)
            throw HttpFailure(HttpFailure::Stage::Body,
                              "结果图像超过 " + std::to_string(download_limit_) + " 字节的上限");
          body.append(chunk);
          return true;
        });
  } catch (const HttpFailure& f) {
    if (f.stage() == HttpFailure::Stage::NoResponse) throw CommandFailure(std::string("下载图像网络失败: ") + f.what());
    throw CommandFailure(std::string("读取图像字节失败: ") + f.what());
  }
  // The head callback only records the status, so a status outside 200 to 299 becomes a failure
  // here, after the exchange has returned.
  if (!status_ok) throw CommandFailure("下载结果图像失败: " + status_text(status));
  return body;
}

std::optional<std::string> ResultImages::try_download(const std::string& url, const std::string& base) const {
  try {
    std::string bytes = download_result_image(url, base);
    // A success status is not enough: an HTML page served with 200 is dropped here. Exceptions
    // other than CommandFailure still pass through to the caller.
    if (decoder_.decodes_as_image(bytes)) return bytes;
  } catch (const CommandFailure&) {}
  return std::nullopt;
}

std::optional<std::string> ResultImages::extract_result_image(const Json& value, const std::string& base) const {
  if (value.is_string()) {
    const std::string& s = value.get_ref<const std::string&>();
    if (s.starts_with("data:image")) {
      size_t comma = s.find(',');
      if (comma == std::string::npos || s.find(',', comma + 1) != std::string::npos) return std::nullopt;
      auto bytes = data_url_bytes(std::string_view(s).substr(comma + 1));
      // No bytes are no image.
      if (bytes && bytes->empty()) return std::nullopt;
      return bytes;
    }
    if (s.starts_with("http")) return try_download(s, base);
    // "/tmp/a.png" is fetched from base + "/file=/tmp/a.png".
    if (s.starts_with("/")) return try_download(base + "/file=" + s, base);
    return std::nullopt;
  }
  if (value.is_object()) {
    if (auto url = value.find("url"); url != value.end() && url->is_string()) {
      const std::string& u = url->get_ref<const std::string&>();
      // A failed "url" falls through to "path"; a failed "path" ends the object.
      if (auto bytes = try_download(u.starts_with("http") ? u : base + u, base)) return bytes;
    }
    if (auto path = value.find("path"); path != value.end() && path->is_string()) {
      const std::string& p = path->get_ref<const std::string&>();
      return try_download(p.starts_with("http") ? p : base + "/file=" + p, base);
    }
    return std::nullopt;
  }
  if (value.is_array()) {
    for (const auto& element : value)
      if (auto bytes = extract_result_image(element, base)) return bytes;
  }
  return std::nullopt;
}

}  // namespace quorvane::desktop
