/*
 * Gives two text helpers: the system's error text with its number, and lower-casing through ICU.
 */
#include "desktop/src/common/unicode_case.h"

#include <unicode/unistr.h>
#include <unicode/locid.h>

#include <cstring>

#include "desktop/src/common/host_error.h"

namespace quorvane::desktop {

std::string os_error_text(int error_number) {
  return std::string(std::strerror(error_number)) + " (os error " + std::to_string(error_number) + ")";
}

std::string unicode_lower(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // The root locale keeps the result independent of user settings; under a Turkish locale "I"
  // would become a dotless i.
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace quorvane::desktop
