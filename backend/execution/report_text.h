#pragma once
// Building the plain-text previews and reports: lines joined with line feeds,
// and the titled lists they end with.
// Thread-safe: pure functions.
#include <string>
#include <string_view>
#include <vector>

namespace quorvane {

std::string join_lines(const std::vector<std::string>& lines);
// When `entries` is not empty: an empty line, the title, then "- " and each entry.
void append_list_section(std::vector<std::string>& lines, std::string_view title,
                         const std::vector<std::string>& entries);

}  // namespace quorvane
