#include "desktop/src/bg_removal/image_bytes.h"

#include <vips/vips.h>

#include <memory>
#include <stdexcept>

#include "backend/shared/core/image_library.h"

namespace quorvane::desktop {

namespace {

// Started with the first image, not with the host. One worker, so a cut
// download is never counted as an image (image_library.h).
bool image_library_ready() {
  try {
    start_image_library();
    return true;
  } catch (const std::runtime_error&) {
    return false;
  }
}

struct Unref {
  void operator()(VipsImage* image) const { g_object_unref(image); }
};
using Image = std::unique_ptr<VipsImage, Unref>;

}  // namespace

bool ImageDecoder::decodes_as_image(std::string_view bytes) const {
  if (bytes.empty() || !image_library_ready()) return false;
  VipsImage* raw = vips_image_new_from_buffer(bytes.data(), bytes.size(), "", "access", VIPS_ACCESS_SEQUENTIAL,
                                              "fail_on", VIPS_FAIL_ON_ERROR, nullptr);
  if (!raw) {
    vips_error_clear();
    return false;
  }
  Image image(raw);
  std::uint64_t need = static_cast<std::uint64_t>(VIPS_IMAGE_SIZEOF_PEL(image.get())) *
                       static_cast<std::uint64_t>(image->Xsize) * static_cast<std::uint64_t>(image->Ysize);
  if (need > kDecodeLimit) return false;
  // The header alone proves little; every pixel is decoded once.
  double mean = 0;
  bool ok = vips_avg(image.get(), &mean, nullptr) == 0;
  if (!ok) vips_error_clear();
  return ok;
}

std::string ImageDecoder::make_test_png() const {
  if (!image_library_ready()) return {};
  std::string pixels(10 * 10 * 4, static_cast<char>(0xFF));
  VipsImage* raw = vips_image_new_from_memory(pixels.data(), pixels.size(), 10, 10, 4, VIPS_FORMAT_UCHAR);
  if (!raw) {
    vips_error_clear();
    return {};
  }
  Image image(raw);
  void* buffer = nullptr;
  size_t length = 0;
  if (vips_pngsave_buffer(image.get(), &buffer, &length, nullptr)) {
    vips_error_clear();
    return {};
  }
  std::string png(static_cast<const char*>(buffer), length);
  g_free(buffer);
  return png;
}

}  // namespace quorvane::desktop
