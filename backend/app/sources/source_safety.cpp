#include "backend/app/sources/source_safety.h"

#include "backend/shared/core/text.h"

namespace quorvane {
namespace fs = std::filesystem;

std::optional<std::string> SourceSafety::unsafe_source_path_reason(const std::string& path,
                                                                   const std::string& source_type) {
  const std::string text = trim(path);
  if (text.empty()) return "SOURCE_PATH_EMPTY";
  const auto canonical = table_.canonical(text);
  if (!canonical) return "SOURCE_PATH_EMPTY";  // a NUL inside names no path
  if (*canonical == canonical->parent_path()) return "SOURCE_PATH_DRIVE_ROOT";
  if (source_type == "directory" && !table_.project_root().empty()) {
    // The same folder, also under another name (a bind mount); by its
    // resolved path when either is missing.
    const FileStatus here = fs_.status(*canonical);
    const FileStatus root = fs_.status(table_.project_root());
    if (here.exists && root.exists) {
      if (here.device == root.device && here.inode == root.inode) return "SOURCE_PATH_PROJECT_ROOT";
    } else if (auto root_key = table_.canonical(table_.project_root().string()); root_key && *root_key == *canonical) {
      return "SOURCE_PATH_PROJECT_ROOT";
    }
  }
  if (table_.protects(*canonical)) return "SOURCE_PATH_SYSTEM_PROTECTED";
  return std::nullopt;
}

}  // namespace quorvane
