#pragma once
// Small text helpers (ASCII whitespace and case); byte-based and safe on any
// input, multi-byte UTF-8 sequences pass through untouched.
// Thread-safe: pure functions.
#include <string>
#include <string_view>

namespace quorvane {

char ascii_lower(char c);
char ascii_upper(char c);
std::string trim(std::string_view s);
std::string to_lower_ascii(std::string_view s);
std::string to_upper_ascii(std::string_view s);
bool equals_icase(std::string_view a, std::string_view b);
bool starts_with_icase(std::string_view s, std::string_view prefix);

}  // namespace quorvane
