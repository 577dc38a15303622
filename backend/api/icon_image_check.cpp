/*
 * Turns the readers module's verdict on an image's bytes into a problem text, empty when the image
 * decodes.
 */
#include "backend/api/icon_image_check.h"

#include "backend/analysis/readers/reader_module.h"

namespace quorvane::api {

std::string ReaderModuleImageCheck::problem(const std::string& bytes) const {
  switch (analysis::check_image_bytes(bytes, icon::MAX_IMAGE_PIXELS)) {
    case analysis::ImageVerdict::Decodes: return {};
    case analysis::ImageVerdict::Empty: return icon::IMAGE_EMPTY_TEXT;
    case analysis::ImageVerdict::TooLarge: return icon::IMAGE_TOO_LARGE_TEXT;
    case analysis::ImageVerdict::Undecodable:
    // A check that could not run gives the undecodable text too, so no image passes unchecked.
    case analysis::ImageVerdict::Unavailable: break;
  }
  return icon::IMAGE_UNDECODABLE_TEXT;
}

}  // namespace quorvane::api
