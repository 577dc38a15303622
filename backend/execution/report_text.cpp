#include "backend/execution/report_text.h"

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

}  // namespace quorvane
