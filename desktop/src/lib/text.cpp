/*
 * Trims and lower-cases UTF-8 text and words system errors. Trimming steps through the text one
 * decoded code point at a time.
 */
#include "desktop/src/lib/text.h"

#include <unicode/unistr.h>
#include <unicode/locid.h>

#include <cstdint>
#include <cstring>

#include "backend/shared/core/utf8.h"
#include "desktop/src/lib/host_error.h"

namespace quorvane::desktop {

namespace {

// Length of the valid UTF-8 sequence at `i`, or 0 when it is invalid.
size_t valid_sequence_length(std::string_view s, size_t i, char32_t* out = nullptr) {
  // char may be signed; the range tests need 0 to 255.
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  size_t len;
  char32_t cp;
  if (c < 0x80) {
    if (out) *out = c;
    return 1;
  } else if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  // Checked before the continuation bytes are read, so a cut-off sequence never reads past the
  // end.
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    unsigned char cc = byte(i + k);
    if ((cc & 0xC0) != 0x80) return 0;
    // Each byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Rejects overlong forms (E0 80 80), surrogates (ED A0 80) and values above U+10FFFF (F4 90 80
  // 80).
  if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  if (out) *out = cp;
  return len;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

}  // namespace

std::string os_error_text(int error_number) {
  return std::string(std::strerror(error_number)) + " (os error " + std::to_string(error_number) +
         ")";
}

std::string trim_unicode(std::string_view text) {
  // Repaired first, because a length of 0 would stall the second loop.
  std::string s = to_valid_utf8(text);
  size_t begin = 0, end = s.size();
  // Forward: skip leading white space.
  while (begin < end) {
    char32_t cp = 0;
    size_t n = valid_sequence_length(s, begin, &cp);
    if (!is_white_space(cp)) break;
    begin += n;
  }
  // Backward: find the last non-space sequence start.
  size_t last_end = begin;
  // Scans forward: for "  a b ", begin is 2 and last_end goes to 3, then 5, giving "a b". Text of
  // white space alone gives an empty string.
  for (size_t i = begin; i < end;) {
    char32_t cp = 0;
    size_t n = valid_sequence_length(s, i, &cp);
    if (!is_white_space(cp)) last_end = i + n;
    i += n;
  }
  return s.substr(begin, last_end - begin);
}

std::string unicode_lower(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // The root locale keeps "I" to "i" whatever the user's language.
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace quorvane::desktop
