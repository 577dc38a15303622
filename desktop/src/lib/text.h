#pragma once
// Unicode text helpers of the host (UTF-8 checks and repair are in
// backend/shared/core/utf8.h): white-space trimming and full lower-casing.
// Thread-safe: pure functions.
#include <string>
#include <string_view>

namespace quorvane::desktop {

// Trims every Unicode White_Space character (U+3000 included) at both ends.
std::string trim_unicode(std::string_view text);
// Full, locale-independent Unicode lower-casing.
std::string unicode_lower(std::string_view text);

}  // namespace quorvane::desktop
