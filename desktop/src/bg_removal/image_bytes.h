#pragma once
// Image bytes of the background removal: the check that a downloaded result
// really is an image (libvips decodes every pixel, with a cap on the decoded
// size so a small file cannot ask for gigabytes), and the 10x10 opaque white
// PNG of the connection test, both in the image tools module
// (image_tools/image_tools.h). Data URLs use its Base64.
// Thread-safe: ImageDecoder may be used from any thread.
#include <cstdint>
#include <string>
#include <string_view>

namespace quorvane::desktop {

class ImageDecoder {
 public:
  // The module and the image library start with the first image (image_library.h).
  bool decodes_as_image(std::string_view bytes) const;
  // RGBA, 8 bits per channel, every channel 255; empty should encoding fail.
  std::string make_test_png() const;

  static constexpr std::uint64_t kDecodeLimit = 256ull * 1024 * 1024;
};

}  // namespace quorvane::desktop
