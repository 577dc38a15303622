#pragma once
// Text and path rules for target folders and the two placement roots
// (new-directory root, review root). Stateless; the session-aware operations
// are in target_resolver.h.
// Thread-safe: stateless.
#include <optional>
#include <string>
#include <vector>

namespace quorvane::target_paths {

inline constexpr const char* kReviewDirName = "Review";

// Resolved absolute folder text, or empty for blank input. A relative root
// names no folder (empty): it is refused when a session is created, and
// stored sessions never resolve one against the working directory.
std::string normalize_placement_root(const std::string& value);
// The folder "Review" inside the normalised root, or empty.
std::string default_review_root(const std::string& new_directory_root);
// Same folder, or `child` inside `parent`, by resolved comparison keys.
bool is_same_or_nested_path(const std::string& child, const std::string& parent);
// Throws invalid input REVIEW_ROOT_CONFLICT for an unsafe combination.
void validate_review_root_safety(const std::string& new_directory_root, const std::string& review_root,
                                 const std::vector<std::string>& target_directories);

// A drive ("C:", "C:\x"), a share ("\\srv") or a platform-absolute path.
bool is_absolute_target_path(const std::string& value);
// Slash-separated folding: "a/./b//c/" -> "a/b/c", "a/.." -> "", "../x" stays.
std::string normalize_target_dir(const std::string& value);
bool is_outside_relative_target(const std::string& value);

// The resolved folder of a relative plan folder under `base`, or nullopt when
// the folder is absolute, climbs out with "..", or resolves (through links)
// to a place outside `base`. Blank gives `base` itself.
std::optional<std::string> contained_real_path(const std::string& base, const std::string& folder);

}  // namespace quorvane::target_paths
