/*
 * Joins report lines without a trailing line feed, adds titled sections only when they have
 * entries, and words a failed step's exception for the record.
 */
#include "backend/execution/report_text.h"

#include <filesystem>
#include <system_error>

namespace quorvane {

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

void append_list_section(std::vector<std::string>& lines, std::string_view title,
                         const std::vector<std::string>& entries) {
  if (entries.empty()) return;
  lines.emplace_back();
  lines.emplace_back(title);
  for (const auto& e : entries) lines.push_back("- " + e);
}

std::string step_failure_text(const std::exception& e) {
  // Only a filesystem_error carries the code to test; other exceptions keep their own text.
  if (const auto* f = dynamic_cast<const std::filesystem::filesystem_error*>(&e);
      f && f->code() == std::errc::too_many_symbolic_link_levels)
    return "路径中的文件夹已被换成链接，未执行";
  return e.what();
}

}  // namespace quorvane
