// The check that image bytes decode.
#include <vips/vips.h>

#include <exception>

#include "backend/analysis/readers/kinds/kinds.h"
#include "backend/shared/core/image_library.h"

namespace quorvane::analysis::kinds {

ImageVerdict check_image_bytes(const std::string& bytes, std::uint64_t max_pixels) {
  if (bytes.empty()) return ImageVerdict::Empty;
  try {
    start_image_library();
  } catch (const std::exception&) {
    return ImageVerdict::Unavailable;
  }
  // Opening reads the header; "fail" makes the later decode report damaged data instead of filling
  // in what is missing.
  VipsImage* image = vips_image_new_from_buffer(bytes.data(), bytes.size(), "", "access", VIPS_ACCESS_SEQUENTIAL,
                                                "fail", TRUE, nullptr);
  if (!image) {
    vips_error_clear();
    return ImageVerdict::Undecodable;
  }
  // Widened before multiplying: 70000 x 70000 is 4.9 billion, beyond 32 bits.
  const std::uint64_t pixels = static_cast<std::uint64_t>(vips_image_get_width(image)) *
                               static_cast<std::uint64_t>(vips_image_get_height(image));
  ImageVerdict verdict = ImageVerdict::Decodes;
  double average = 0;
  // The size is tested first because vips_avg is what decodes every pixel; its average is not
  // used. An image without pixels also answers TooLarge.
  if (pixels == 0 || pixels > max_pixels)
    verdict = ImageVerdict::TooLarge;
  else if (vips_avg(image, &average, nullptr) != 0)
    verdict = ImageVerdict::Undecodable;
  g_object_unref(image);
  // The error buffer is shared by the whole process, so a message left here could turn up in
  // another call's failure.
  vips_error_clear();
  return verdict;
}

}  // namespace quorvane::analysis::kinds
