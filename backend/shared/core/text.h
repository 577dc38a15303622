#pragma once
// Small text helpers (ASCII whitespace and case); byte-based and safe on any
// input, multi-byte UTF-8 sequences pass through untouched. trim_white_space
// is the one exception: it also knows the Unicode white space that people
// type (the ideographic space of Chinese input methods, no-break spaces).
// Thread-safe: pure functions.
#include <string>
#include <string_view>
#include <vector>

namespace quorvane {

char ascii_lower(char c);
char ascii_upper(char c);
std::string trim(std::string_view s);
// Trims every Unicode White_Space character (U+0009..000D, U+0020, U+0085,
// U+00A0, U+1680, U+2000..200A, U+2028, U+2029, U+202F, U+205F, U+3000)
// at both ends of UTF-8 text; ill-formed bytes are kept.
std::string trim_white_space(std::string_view s);
std::string to_lower_ascii(std::string_view s);
std::string to_upper_ascii(std::string_view s);
bool equals_icase(std::string_view a, std::string_view b);
bool starts_with_icase(std::string_view s, std::string_view prefix);
bool ends_with_icase(std::string_view s, std::string_view suffix);
// "&", "<", ">", '"' and "'" as XML entities, for text put into markup.
std::string escape_markup(std::string_view s);
// The parts with `separator` between them ("" for none).
std::string join_text(const std::vector<std::string>& parts, std::string_view separator);

}  // namespace quorvane
