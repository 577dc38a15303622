/*
 * Derives and compares plan paths as plain text. Directories and whole paths are normalised before
 * use, while bare names are taken as given, and the conflict-name test cuts names with the same
 * extension rule that callers get.
 */
#include "backend/app/planning/plan_paths.h"

#include <algorithm>

#include "backend/app/sources/source_payloads.h"
#include "backend/shared/core/text.h"
#include "backend/shared/path_utils.h"

namespace quorvane::plan_paths {

std::string move_target_directory(std::string_view target) { return parent_path_text(normalize_relpath(target)); }

bool stays_in_place(std::string_view source, std::string_view target) {
  // An empty source never counts as staying, even when the target is empty too.
  const std::string from = normalize_relpath(source);
  return !from.empty() && from == normalize_relpath(target);
}

std::string join_target(std::string_view directory, std::string_view file_name) {
  std::string dir = normalize_relpath(directory);
  if (dir.empty()) return std::string(file_name);
  // Tested on a separate normalisation because dir has already lost its outer slashes: "/srv/a"
  // with "b.txt" gives "/srv/a/b.txt".
  const bool rooted = normalize_path(directory).starts_with('/');
  return (rooted ? "/" : "") + dir + "/" + std::string(file_name);
}

std::string extension(std::string_view name) {
  auto pos = name.rfind('.');
  if (pos == std::string_view::npos || pos == 0) return {};
  return std::string(name.substr(pos));
}

bool names_same_item(std::string_view name, std::string_view file_name) {
  if (equals_icase(name, file_name)) return true;
  std::string ext = extension(file_name);
  std::string_view stem = file_name.substr(0, file_name.size() - ext.size());
  // "<stem> (<digits>)<ext>"
  if (name.size() < stem.size() + ext.size() + 4) return false;
  if (!starts_with_icase(name, stem) || !ends_with_icase(name, ext)) return false;
  // The length check above keeps this subtraction from wrapping and stem and extension from
  // overlapping. For "report (2).pdf" mid is " (2)" and digits is "2".
  std::string_view mid = name.substr(stem.size(), name.size() - stem.size() - ext.size());
  if (mid.size() < 4 || !mid.starts_with(" (") || mid.back() != ')') return false;
  std::string_view digits = mid.substr(2, mid.size() - 3);
  return !digits.empty() && std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isdigit(c); });
}

}  // namespace quorvane::plan_paths
