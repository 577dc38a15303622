#pragma once
// Building the plain-text previews and reports: lines joined with line feeds,
// the titled lists they end with, and the text a failed step records.
// Thread-safe: pure functions.
#include <exception>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane {

std::string join_lines(const std::vector<std::string>& lines);
// When `entries` is not empty: an empty line, the title, then "- " and each entry.
void append_list_section(std::vector<std::string>& lines, std::string_view title,
                         const std::vector<std::string>& entries);
// The error's text, or a plain one where a folder on the way to a path
// turned out to be a link (ELOOP, see FileSystem::rename_noreplace).
std::string step_failure_text(const std::exception& e);

}  // namespace quorvane
