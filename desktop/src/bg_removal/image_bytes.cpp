#include "desktop/src/bg_removal/image_bytes.h"

#include "desktop/src/image_tools/image_tools.h"

namespace quorvane::desktop {

// Without the module nothing decodes and no test image is made.
bool ImageDecoder::decodes_as_image(std::string_view bytes) const {
  if (bytes.empty()) return false;
  const ImageTools& tools = image_tools();
  return tools.table && tools.table->decodes_as_image(bytes, kDecodeLimit);
}

std::string ImageDecoder::make_test_png() const {
  const ImageTools& tools = image_tools();
  return tools.table ? tools.table->make_test_png() : std::string();
}

}  // namespace quorvane::desktop
