#pragma once
// Full Unicode lower-casing for the host (UTF-8 checks and repair are in
// backend/shared/core/utf8.h, white-space trimming in text.h there).
// Thread-safe: pure functions.
#include <string>
#include <string_view>

namespace quorvane::desktop {

// Full, locale-independent Unicode lower-casing.
std::string unicode_lower(std::string_view text);

}  // namespace quorvane::desktop
