#pragma once
// Whether bytes are an image that decodes (libvips: any format it reads,
// decoded in full, at most MAX_IMAGE_PIXELS). The bytes themselves are
// never changed: callers store them as they came.
// Thread-safe: yes (the image library is started once per process, with
// one worker: image_library.h).
#include <cstdint>
#include <string>

namespace quorvane::icon {

inline constexpr std::uint64_t MAX_IMAGE_PIXELS = 64ull << 20;

class ImageCheck {
 public:
  ImageCheck();
  // Empty when the bytes decode, else the reason (Chinese, shown to the user).
  std::string problem(const std::string& bytes) const;
};

}  // namespace quorvane::icon
