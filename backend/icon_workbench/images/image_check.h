#pragma once
// Whether bytes are an image that decodes (any format the image library
// reads, decoded in full, at most MAX_IMAGE_PIXELS; the library runs one
// worker, which always reports a cut image: shared/core/image_library.h).
// The bytes themselves are never changed: callers store them as they came.
// The check is the image library's, which this package does not link: main
// wires one in (api/icon_image_check.h), and its answers are the texts below.
// Thread-safe: implementations must be.
#include <cstdint>
#include <string>

namespace quorvane::icon {

inline constexpr std::uint64_t MAX_IMAGE_PIXELS = 64ull << 20;

inline constexpr const char* IMAGE_EMPTY_TEXT = "图像数据为空";
inline constexpr const char* IMAGE_UNDECODABLE_TEXT = "图像数据无法解码";
inline constexpr const char* IMAGE_TOO_LARGE_TEXT = "图像尺寸超出限制";

class ImageCheck {
 public:
  virtual ~ImageCheck() = default;
  // Empty when the bytes decode, else the reason (Chinese, shown to the user).
  virtual std::string problem(const std::string& bytes) const = 0;
};

}  // namespace quorvane::icon
