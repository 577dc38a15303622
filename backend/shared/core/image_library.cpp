/*
 * Starts libvips once and remembers a failure as text, which each call checks after the
 * once-block.
 */
#include "backend/shared/core/image_library.h"

#include <vips/vips.h>

#include <mutex>
#include <stdexcept>
#include <string>

namespace quorvane {

void start_image_library() {
  static std::once_flag once;
  static std::string failure;
  std::call_once(once, [] {
    if (VIPS_INIT("quorvane") != 0) {
      const char* text = vips_error_buffer();
      failure = std::string("image library could not be started: ") + (text && *text ? text : "vips_init failed");
      vips_error_clear();
      // Returning instead of throwing marks the flag as done; an exception would make the next
      // call run the start again.
      return;
    }
    vips_cache_set_max(0);
    vips_concurrency_set(1);
  });
  if (!failure.empty()) throw std::runtime_error(failure);
}

}  // namespace quorvane
