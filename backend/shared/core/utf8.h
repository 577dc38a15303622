#pragma once
// UTF-8 helpers for text that comes from outside (file names, file contents,
// model replies): conversion never throws, bad bytes become U+FFFD, and every
// "characters" limit counts code points, not bytes.
// Thread-safe: pure functions.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace quorvane {

// True when `text` is well-formed UTF-8 (no overlongs, surrogates or > U+10FFFF).
bool is_valid_utf8(std::string_view text);
// `text` with every ill-formed sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view text);
// A path's native bytes as valid UTF-8.
std::string path_to_utf8(const std::filesystem::path& p);
// Number of code points (an ill-formed byte counts as one).
std::size_t utf8_length(std::string_view text);
// The first `max_chars` code points of `text` (never cuts a sequence).
std::string utf8_prefix(std::string_view text, std::size_t max_chars);

}  // namespace quorvane
