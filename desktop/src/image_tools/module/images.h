#pragma once
// The module's libvips side of ImageDecoder (bg_removal/image_bytes.h) and
// IcoBuilder (icon_apply/formats/ico_builder.h), with their texts.
// Thread-safe: yes (the image library starts once, image_library.h).
#include "desktop/src/image_tools/image_tools_table.h"

namespace quorvane::desktop::image_tools_module {

bool decodes_as_image(std::string_view bytes, std::uint64_t decode_limit);
std::string make_test_png();
IconLayersOutcome make_icon_layers(std::string_view image_bytes, std::uint64_t decode_limit);

}  // namespace quorvane::desktop::image_tools_module
