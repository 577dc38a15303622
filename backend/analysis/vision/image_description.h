#pragma once
// The result of describing an image with the vision model, the marked block
// that carries it inside an image's preview, and the interface the file
// readers call. Describing never throws for model or settings failures:
// they become a status ("ok", "disabled", "failed") with an error code.
// Thread-safe: implementations of ImageDescriber must allow calls from the
// preview worker threads at the same time.
#include <filesystem>
#include <string>

namespace quorvane::analysis {

inline constexpr const char* IMAGE_BLOCK_BEGIN = "--- 图片识别结果开始 ---";
inline constexpr const char* IMAGE_BLOCK_END = "--- 图片识别结果结束 ---";

struct ImageDescriptionResult {
  std::string status;   // "ok", "disabled" or "failed"
  std::string summary;  // one line; set only with "ok"
  std::string error_code;
  std::string error_message;
};

// The block: begin line, "status: ", then "summary: " (ok) or "error_code: "
// and "error_message: " (falling back to "vision_request_failed" and
// "图片识别失败"), end line; no line feed at the end.
std::string format_image_description_result(const ImageDescriptionResult& result);

class ImageDescriber {
 public:
  virtual ~ImageDescriber() = default;
  // Throws only when the image file cannot be read (before any request).
  virtual ImageDescriptionResult describe_image(const std::filesystem::path& image) const = 0;
};

}  // namespace quorvane::analysis
