/*
 * Turns folder text from a session or request into resolved paths and decides whether two folders
 * overlap. Placement roots are trimmed and resolved, and come back empty when they are blank or
 * relative, so callers test for empty before comparing. Relative plan folders are folded as plain
 * text first and touch a base only in contained_real_path. Overlap is judged on folder keys rather
 * than on the text, so two spellings of one folder are not taken for two places.
 */
#include "backend/app/targets/target_paths.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "backend/app/sessions/path_keys.h"
#include "backend/shared/core/text.h"
#include "backend/shared/errors.h"
#include "backend/shared/path_utils.h"

namespace quorvane::target_paths {

namespace {

// Takes the child first, while key_is_inside takes the parent first. An empty key on either side
// never matches.
bool nested_key(const std::string& child, const std::string& parent) {
  return !child.empty() && !parent.empty() && key_is_inside(parent, child);
}

}  // namespace

std::string normalize_placement_root(const std::string& value) {
  std::string text = trim(value);
  if (text.empty() || !is_absolute_folder_text(text)) return {};
  return resolve_folder(text).string();
}

std::string default_review_root(const std::string& new_directory_root) {
  std::string root = normalize_placement_root(new_directory_root);
  if (root.empty()) return {};
  return resolve_folder((std::filesystem::path(root) / kReviewDirName).string()).string();
}

bool is_same_or_nested_path(const std::string& child, const std::string& parent) {
  if (trim(child).empty() || trim(parent).empty()) return false;
  return nested_key(folder_key(trim(child)), folder_key(trim(parent)));
}

void validate_review_root_safety(const std::string& new_directory_root, const std::string& review_root,
                                 const std::vector<std::string>& target_directories) {
  const std::string new_root = normalize_placement_root(new_directory_root);
  const std::string review = normalize_placement_root(review_root);
  if (new_root.empty() || review.empty()) return;
  const std::string new_key = folder_key(new_root);
  const std::string review_key = folder_key(review);
  // Compared by key, so a review root typed out by hand at the default place counts as the default
  // too.
  const bool is_default = review_key == folder_key(default_review_root(new_root));
  auto refuse = [] { throw invalid_input("REVIEW_ROOT_CONFLICT"); };
  if (review_key == new_key) refuse();
  // With the new root /data/new, a review root /data is refused here because it holds the new
  // root. /data/new/x is refused by the next test, while /data/new/Review passes as the default.
  if (nested_key(new_key, review_key)) refuse();
  if (nested_key(review_key, new_key) && !is_default) refuse();
  for (const auto& target : target_directories) {
    const std::string dir = normalize_placement_root(target);
    if (dir.empty()) continue;
    const std::string key = folder_key(dir);
    // A target equal to the new root always holds the default review folder, so without this skip
    // the default itself would be refused. Other targets that overlap the review folder still are.
    if (is_default && key == new_key) continue;
    if (nested_key(review_key, key) || nested_key(key, review_key)) refuse();
  }
}

bool is_absolute_target_path(const std::string& value) {
  std::string text = trim(value);
  if (text.empty()) return false;
  // Tested on the text, because std::filesystem does not see "C:\x" as absolute outside Windows.
  if (text.size() >= 2 && std::isalpha(static_cast<unsigned char>(text[0])) && text[1] == ':') return true;
  if (text.starts_with("\\\\") || text.starts_with("//")) return true;
  return std::filesystem::path(text).is_absolute();
}

std::string normalize_target_dir(const std::string& value) {
  const std::string text = normalize_relpath(value);
  if (text.empty()) return {};
  std::vector<std::string> parts;
  std::size_t start = 0;
  // start may equal the size after a trailing slash; the last part is then empty and is dropped.
  while (start <= text.size()) {
    std::size_t slash = text.find('/', start);
    std::string part = text.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (part.empty() || part == ".") {
      // repeated slashes and "." vanish
    } else if (part == ".." && !parts.empty() && parts.back() != "..") {
      // Only a real name can be cancelled. "a/../../b" folds to "../b", and the ".." that is left
      // is what is_outside_relative_target looks for.
      parts.pop_back();
    } else {
      parts.push_back(part);
    }
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  std::string folded;
  for (const auto& part : parts) folded += (folded.empty() ? "" : "/") + part;
  return folded;
}

bool is_outside_relative_target(const std::string& value) {
  std::string folded = normalize_target_dir(value);
  // The slash matters: a folder named "..x" is an ordinary name and stays allowed.
  return folded == ".." || folded.starts_with("../");
}

std::optional<std::string> contained_real_path(const std::string& base, const std::string& folder) {
  if (is_absolute_target_path(folder) || is_outside_relative_target(folder)) return std::nullopt;
  const std::string base_text = resolve_folder(base).string();
  const std::string relative = normalize_target_dir(folder);
  if (relative.empty()) return base_text;
  const std::string real = resolve_folder((std::filesystem::path(base_text) / relative).string()).string();
  // The text was already checked, but a link below the base can still lead out, so the resolved
  // folder is compared with the resolved base.
  if (!nested_key(folder_key(real), folder_key(base_text))) return std::nullopt;
  return real;
}

}  // namespace quorvane::target_paths
