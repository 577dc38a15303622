// The image library's start and the check that image bytes decode.
#include <vips/vips.h>

#include <mutex>

#include "backend/analysis/readers/kinds/kinds.h"

namespace quorvane::analysis::kinds {

bool start_image_library() {
  static std::once_flag once;
  static bool ready = false;
  std::call_once(once, [] {
    if (VIPS_INIT("quorvane") != 0) {
      vips_error_clear();
      return;
    }
    // No operation cache: each image is used once, and a cache would keep
    // files open and pixels alive. One worker: with more, the library can
    // lose a truncated image's read error and hand a cut file back whole.
    vips_cache_set_max(0);
    vips_concurrency_set(1);
    ready = true;
  });
  return ready;
}

ImageVerdict check_image_bytes(const std::string& bytes, std::uint64_t max_pixels) {
  if (bytes.empty()) return ImageVerdict::Empty;
  if (!start_image_library()) return ImageVerdict::Unavailable;
  VipsImage* image = vips_image_new_from_buffer(bytes.data(), bytes.size(), "", "access", VIPS_ACCESS_SEQUENTIAL,
                                                "fail", TRUE, nullptr);
  if (!image) {
    vips_error_clear();
    return ImageVerdict::Undecodable;
  }
  const std::uint64_t pixels =
      static_cast<std::uint64_t>(vips_image_get_width(image)) * static_cast<std::uint64_t>(vips_image_get_height(image));
  ImageVerdict verdict = ImageVerdict::Decodes;
  double average = 0;
  if (pixels == 0 || pixels > max_pixels) verdict = ImageVerdict::TooLarge;
  else if (vips_avg(image, &average, nullptr) != 0) verdict = ImageVerdict::Undecodable;
  g_object_unref(image);
  vips_error_clear();
  return verdict;
}

}  // namespace quorvane::analysis::kinds
