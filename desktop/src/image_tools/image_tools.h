#pragma once
// The image tools module (image_tools_table.h), opened on first use: the
// host's start loads none of its libraries. Looked for beside the program,
// then where the build put it (backend/shared/core/program_module.h).
// Thread-safe: yes; the first caller opens it, later ones get the answer.
#include <optional>
#include <string>
#include <string_view>

#include "backend/shared/core/program_module.h"
#include "desktop/src/image_tools/image_tools_table.h"

namespace quorvane::desktop {

using ImageTools = KeptProgramModule<ImageToolsTable>;

const ImageTools& image_tools();

// Base64 of the removal's data URLs, through the module (base64.h's rules).
// Throw CommandFailure with the module's problem when it cannot be opened.
std::string data_url_base64(std::string_view bytes);
std::optional<std::string> data_url_bytes(std::string_view text);

}  // namespace quorvane::desktop
