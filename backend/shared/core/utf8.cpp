/*
 * Every function here walks the text by sequence_length, moving one byte on when it gives 0,
 * except the validity check, which stops there. Checking and counting first try to skip eight
 * ASCII bytes at once; this changes the speed, not the result.
 */
#include "backend/shared/core/utf8.h"

#include <cstdint>
#include <cstring>

namespace quorvane {

namespace {

// Length of the well-formed sequence starting at `i`, or 0 when ill-formed.
std::size_t sequence_length(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  std::size_t n;
  // Range allowed for the second byte, narrowed for four lead bytes: E0 and F0 would otherwise
  // admit overlong forms, ED surrogates (ED A0 80 is U+D800) and F4 values past U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // Must precede the reads below, which would run past the end on a sequence cut short.
  if (i + n > s.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < n; ++k)
    if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
  return n;
}

// 8 when the eight bytes from `i` are all ASCII, else 0: most previews are
// mostly ASCII, taken a word at a time.
std::size_t ascii_word_run(std::string_view s, std::size_t i) {
  std::uint64_t word = 0;
  if (i + sizeof word > s.size()) return 0;
  // Copying avoids a misaligned read, as i can be any offset.
  std::memcpy(&word, s.data() + i, sizeof word);
  return (word & 0x8080808080808080ULL) == 0 ? sizeof word : 0;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    if (const std::size_t run = ascii_word_run(text, i)) {
      i += run;
      continue;
    }
    std::size_t n = sequence_length(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string to_valid_utf8(std::string_view text) {
  if (is_valid_utf8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = sequence_length(text, i);
    if (n == 0) {
      // One replacement for each bad byte, not for each broken sequence: E3 81 followed by a space
      // gives two U+FFFD and the space.
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string path_to_utf8(const std::filesystem::path& p) { return to_valid_utf8(p.native()); }

std::size_t utf8_length(std::string_view text) {
  std::size_t count = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    if (const std::size_t run = ascii_word_run(text, i)) {
      i += run;
      count += run;
      continue;
    }
    std::size_t n = sequence_length(text, i);
    // A bad byte counts as one, so the count equals that of the text after to_valid_utf8.
    i += n == 0 ? 1 : n;
    ++count;
  }
  return count;
}

// Steps one sequence at a time, since a jump of eight could pass max_chars. Bad bytes are copied
// as they are, so the result is valid UTF-8 only if the part taken was.
std::string utf8_prefix(std::string_view text, std::size_t max_chars) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < text.size() && count < max_chars; ++count) {
    std::size_t n = sequence_length(text, i);
    i += n == 0 ? 1 : n;
  }
  return std::string(text.substr(0, i));
}

}  // namespace quorvane
