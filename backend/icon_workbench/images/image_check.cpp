/*
 * Tells whether image bytes decode fully and are within the pixel limit, returning an empty string
 * when they do and the sentence to show when not.
 */
#include "backend/icon_workbench/images/image_check.h"

#include <vips/vips.h>

#include "backend/shared/core/image_library.h"

namespace quorvane::icon {

ImageCheck::ImageCheck() { start_image_library(); }

std::string ImageCheck::problem(const std::string& bytes) const {
  if (bytes.empty()) return "图像数据为空";
  // libvips does not copy the buffer, so bytes must outlive the image.
  VipsImage* image = vips_image_new_from_buffer(bytes.data(), bytes.size(), "", "access", VIPS_ACCESS_SEQUENTIAL,
                                                "fail", TRUE, nullptr);
  if (!image) {
    vips_error_clear();
    return "图像数据无法解码";
  }
  // Widened before multiplying, as 70000 x 70000 overflows an int.
  const std::uint64_t pixels =
      static_cast<std::uint64_t>(vips_image_get_width(image)) * static_cast<std::uint64_t>(vips_image_get_height(image));
  std::string problem;
  double average = 0;
  // The size is tested first, so an oversized image is never decoded; the average is computed only
  // to force every pixel through the decoder.
  if (pixels == 0 || pixels > MAX_IMAGE_PIXELS) problem = "图像尺寸超出限制";
  else if (vips_avg(image, &average, nullptr) != 0) problem = "图像数据无法解码";
  g_object_unref(image);
  vips_error_clear();
  return problem;
}

}  // namespace quorvane::icon
