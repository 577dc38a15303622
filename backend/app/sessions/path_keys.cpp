/*
 * Turns folder texts into canonical keys and compares folders by those keys, so that different
 * spellings of one folder count as the same.
 */
#include "backend/app/sessions/path_keys.h"

#include "backend/app/sources/source_payloads.h"
#include "backend/shared/core/text.h"
#include "backend/shared/path_utils.h"

namespace quorvane {

bool is_absolute_folder_text(const std::string& text) { return std::filesystem::path(trim(text)).is_absolute(); }

std::filesystem::path resolve_folder(const std::string& text) { return canonical_target_dir(text); }

std::string folder_key(const std::string& text) { return canonical_target_dir(text); }

std::string relative_inside(const std::string& path, const std::string& base) {
  const std::string key = folder_key(path);
  const std::string base_key = folder_key(base);
  if (key == base_key) return ".";
  // The closing slash keeps siblings apart: with base "/a/b", "/a/bc" does not match "/a/b/". The
  // root already ends in a slash.
  const std::string prefix = base_key == "/" ? "/" : base_key + "/";
  if (!key.starts_with(prefix)) return {};
  return key.substr(prefix.size());
}

std::string normalize_folder_text(const std::string& text) {
  const std::string relative = normalize_relpath(text);
  const std::string trimmed = trim(text);
  const bool rooted = !trimmed.empty() && (trimmed[0] == '/' || trimmed[0] == '\\');
  // "/" is absolute on POSIX but not on Windows, where it lacks a drive, so there the text stays
  // relative.
  return rooted && std::filesystem::path("/").is_absolute() ? "/" + relative : relative;
}

}  // namespace quorvane
