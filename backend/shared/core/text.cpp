/*
 * Byte-wise helpers that build new strings and leave their input alone. The case-insensitive
 * comparisons all come down to starts_with_icase, and the Unicode trim rests on a small decoder
 * that reports length 0 for whatever it does not take, which ends the trimming at that side.
 */
#include "backend/shared/core/text.h"

#include <cctype>

namespace quorvane {

namespace {
// The cast matters: isspace is undefined for negative values, which a byte above 0x7F gives where
// char is signed.
bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }
}  // namespace

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// For text of white space alone the first loop moves b up to e, the second does not run and the
// result is empty.
std::string trim(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && is_space(s[b])) ++b;
  while (e > b && is_space(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Length of the well-formed sequence at s[i] (0 when ill-formed) and its
// code point. Only the code points above need decoding, all at most 3 bytes.
std::size_t decode_at(std::string_view s, std::size_t i, char32_t& out) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    out = b0;
    return 1;
  }
  // The bound is checked before the byte is read, so a sequence cut off by the end of the text
  // counts as ill-formed.
  auto cont = [&](std::size_t k) { return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80; };
  // Lead bytes 0xC0 and 0xC1 could only begin overlong forms of ASCII and are refused.
  if ((b0 & 0xE0) == 0xC0 && b0 >= 0xC2 && cont(1)) {
    out = (char32_t(b0 & 0x1F) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3F);
    return 2;
  }
  if ((b0 & 0xF0) == 0xE0 && cont(1) && cont(2)) {
    out = (char32_t(b0 & 0x0F) << 12) | (char32_t(static_cast<unsigned char>(s[i + 1]) & 0x3F) << 6) |
          (static_cast<unsigned char>(s[i + 2]) & 0x3F);
    // Overlong forms are refused here: E0 80 A0 would decode to 0x20 and be trimmed as a space.
    return out >= 0x800 ? 3 : 0;
  }
  // Four-byte sequences end here too, though well-formed; no white space is that long, so trimming
  // rightly stops at them.
  return 0;
}

}  // namespace

std::string trim_white_space(std::string_view s) {
  std::size_t b = 0, e = s.size();
  char32_t c = 0;
  while (b < e) {
    std::size_t n = decode_at(s.substr(0, e), b, c);
    if (n == 0 || !is_white_space(c)) break;
    b += n;
  }
  while (e > b) {
    // Step back to the start of the last sequence (at most 3 bytes).
    std::size_t start = e - 1;
    while (start > b && e - start < 3 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t n = decode_at(s.substr(0, e), start, c);
    // The sequence must reach exactly to e. With the bytes 20 80 at the end, start lands on the
    // space, n is 1 but e - start is 2, so the stray byte and the space before it both stay.
    if (n != e - start || !is_white_space(c)) break;
    e = start;
  }
  return std::string(s.substr(b, e - b));
}

std::string to_lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

std::string to_upper_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_upper(c);
  return out;
}

// With equal sizes the prefix test covers the whole text.
bool equals_icase(std::string_view a, std::string_view b) { return a.size() == b.size() && starts_with_icase(a, b); }

// Only A to Z are folded; bytes of multi-byte sequences must match exactly.
bool starts_with_icase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (ascii_lower(s[i]) != ascii_lower(prefix[i])) return false;
  return true;
}

bool ends_with_icase(std::string_view s, std::string_view suffix) {
  // The size test comes first, since the subtraction would wrap around for a suffix longer than
  // the text.
  return s.size() >= suffix.size() && equals_icase(s.substr(s.size() - suffix.size()), suffix);
}

// One pass over the input, so the ampersand of an entity just written is not escaped again. Text
// that is already escaped is: "&lt;" becomes "&amp;lt;".
std::string escape_markup(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string join_text(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += separator;
    out += parts[i];
  }
  return out;
}

}  // namespace quorvane
