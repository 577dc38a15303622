/*
 * Gives the host Base64 through the image tools module's table, which image_tools() obtains and
 * table_or_fail() turns into a reference or an exception.
 */
#include "desktop/src/image_tools/image_tools.h"

#include "desktop/src/common/host_error.h"

#ifndef QUORVANE_IMAGE_TOOLS_MODULE_PATH
#define QUORVANE_IMAGE_TOOLS_MODULE_PATH ""
#endif

namespace quorvane::desktop {

const ImageTools& image_tools() {
  return kept_program_module<ImageToolsTable>(
      {"the image tools module", IMAGE_TOOLS_MODULE_FILE, QUORVANE_IMAGE_TOOLS_MODULE_PATH, IMAGE_TOOLS_MODULE_SYMBOL},
      IMAGE_TOOLS_MODULE_VERSION);
}

namespace {

const ImageToolsTable& table_or_fail() {
  const ImageTools& tools = image_tools();
  // Without a table the module's problem text becomes the command's failure, so the two functions
  // below never follow a null pointer.
  if (!tools.table) throw CommandFailure(tools.problem);
  return *tools.table;
}

}  // namespace

std::string data_url_base64(std::string_view bytes) { return table_or_fail().base64_encode(bytes); }

std::optional<std::string> data_url_bytes(std::string_view text) { return table_or_fail().base64_decode_strict(text); }

}  // namespace quorvane::desktop
