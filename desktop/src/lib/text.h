#pragma once
// Text helpers of the host: UTF-8 checks and lossy repair (file names are
// bytes on Linux), Unicode white-space trimming, full lower-casing.
// Thread-safe: pure functions.
#include <string>
#include <string_view>

namespace quorvane::desktop {

bool is_valid_utf8(std::string_view text);
// Every invalid sequence becomes U+FFFD.
std::string lossy_utf8(std::string_view bytes);
// Trims every Unicode White_Space character (U+3000 included) at both ends.
std::string trim_unicode(std::string_view text);
// Full, locale-independent Unicode lower-casing.
std::string unicode_lower(std::string_view text);
bool starts_with_ignore_ascii_case(std::string_view text, std::string_view prefix);

}  // namespace quorvane::desktop
