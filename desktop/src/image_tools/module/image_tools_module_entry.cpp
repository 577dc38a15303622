// The image tools module's one exported symbol: its table.
#include "backend/shared/core/base64.h"
#include "desktop/src/image_tools/module/images.h"
#include "desktop/src/image_tools/module/web_exchange.h"

namespace quorvane::desktop::image_tools_module {
namespace {

// Filled by position, so the order here must follow the fields of ImageToolsTable. Version and
// size are compiled in, which lets the host compare them with its own.
const ImageToolsTable kTable{IMAGE_TOOLS_MODULE_VERSION,
                             sizeof(ImageToolsTable),
                             &open_web_pool,
                             &close_web_pool,
                             &exchange,
                             &origin_of,
                             &decodes_as_image,
                             &make_test_png,
                             &make_icon_layers,
                             &base64_encode,
                             &base64_decode_strict};

}  // namespace
}  // namespace quorvane::desktop::image_tools_module

// C linkage keeps the name unmangled, so it matches the string in IMAGE_TOOLS_MODULE_SYMBOL;
// default visibility exports it even where other symbols are hidden.
extern "C" __attribute__((visibility("default"))) const quorvane::desktop::ImageToolsTable*
quorvane_image_tools_module() {
  return &quorvane::desktop::image_tools_module::kTable;
}
