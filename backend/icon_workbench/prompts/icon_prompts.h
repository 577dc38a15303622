#pragma once
// The texts the icon workbench sends to models: the folder-analysis prompts
// (Chinese), the image prompt composed from a visual subject (English), and
// the tree summary of a folder that goes into the analysis prompt.
// Thread-safe: pure functions (the tree summary only reads the file system).
#include <filesystem>
#include <string>
#include <vector>

#include "backend/shared/file_system.h"

namespace quorvane::icon {

extern const char* const TEXT_ANALYSIS_SYSTEM_PROMPT;
inline constexpr const char* DEFAULT_FALLBACK_SUBJECT = "a simple geometric symbol";
inline constexpr const char* DEFAULT_STYLE_PHRASE =
    "minimalist 2D flat vector icon, clean geometric shapes, bold simple contours, high contrast, system blue-cyan "
    "accent, clean palette, 2d flat icon design, no 3d, no realistic depth";
inline constexpr const char* ICON_CONSTRAINTS =
    "single centered subject, clear silhouette at small size, isolated on a solid white background, minimal soft "
    "shadow, sharp edges, no complex background, no ground plane, no text, no watermark";

// Limits of the tree summary.
inline constexpr int TREE_MAX_DEPTH = 2;
inline constexpr int TREE_MAX_PER_DIRECTORY = 8;
inline constexpr int TREE_MAX_ENTRIES = 80;

std::string normalize_visual_subject(const std::string& subject,
                                     const std::string& fallback = DEFAULT_FALLBACK_SUBJECT);
// subject, style phrase (the default when blank), constraints; ", " between.
std::string compose_icon_prompt(const std::string& subject, const std::string& style_phrase = {});
std::string build_default_icon_prompt(const std::string& subject);

// The tree lines of a folder (directories first, at most 8 entries a
// directory and 80 in all, down to max_depth levels below it). A missing
// folder or a non-directory fails with std::runtime_error whose text is the
// path; a directory that cannot be listed fails with the file system's error.
std::vector<std::string> scan_folder_tree(const FileSystem& fs, const fs::path& folder, int max_depth = TREE_MAX_DEPTH);

// The parent's name when it says something beyond the folder's own name.
std::string meaningful_parent_name(const FileSystem& fs, const fs::path& folder, const std::string& folder_name);

// The user message of the folder analysis.
std::string build_analysis_user_prompt(const std::string& parent_name, const std::string& folder_name,
                                       const std::vector<std::string>& tree_lines);

}  // namespace quorvane::icon
