#include "backend/app/path_keys.h"

#include <system_error>

namespace quorvane {

bool is_absolute_folder_text(const std::string& text) {
  return std::filesystem::path(text).is_absolute();
}

std::filesystem::path resolve_folder(const std::string& text, const std::string& home) {
  std::string expanded = text;
  if (!home.empty() && !expanded.empty() && expanded[0] == '~' &&
      (expanded.size() == 1 || expanded[1] == '/' || expanded[1] == '\\')) {
    expanded = home + expanded.substr(1);
  }
  std::error_code ec;
  auto absolute = std::filesystem::absolute(expanded, ec);
  if (ec) return std::filesystem::path(expanded).lexically_normal();
  auto resolved = std::filesystem::weakly_canonical(absolute, ec);
  if (ec) resolved = absolute.lexically_normal();
  return resolved;
}

std::string folder_key(const std::string& text, const std::string& home) {
  std::string key = resolve_folder(text, home).generic_string();
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  return key;
}

}  // namespace quorvane
