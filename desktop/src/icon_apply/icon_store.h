#pragma once
// Where the host keeps folder icons of its own: the per-user root
// (`Quorvane` under APPDATA; where that is not set, as on this platform, the
// XDG data home stands in), one backup directory per folder under
// `icon_backups` and the centrally stored icons under `managed_icons`, both
// named by the folder key of the folder's path text as the page sent it.
// Also the check every operation starts with: the folder text must name an
// existing directory (absolute, links resolved).
// Thread-safe: yes (reads the environment, keeps nothing).
#include <filesystem>
#include <string>
#include <vector>

#include "backend/shared/core/environment.h"

namespace quorvane::desktop {

inline constexpr const char* kInFolderIconName = "quorvane-icon.ico";

class IconStore {
 public:
  explicit IconStore(const Environment& env) : env_(env) {}

  // Throws CommandFailure "未找到 APPDATA，无法创建图标备份。".
  std::filesystem::path root() const;
  std::filesystem::path backup_dir_for_folder(const std::string& folder_text) const;
  std::filesystem::path managed_icons_dir() const;

 private:
  const Environment& env_;
};

// The directory that `folder_text` names, resolved; throws CommandFailure
// "文件夹不存在: {folder_text}" for anything else (a relative text included).
std::filesystem::path existing_folder(const std::string& folder_text);

// `folder` followed by components that components_inside() produced.
std::filesystem::path path_inside(const std::filesystem::path& folder, const std::vector<std::string>& components);

// Copies a file into a backup directory, creating its parent; throws
// "创建图标备份文件目录失败: " or "备份图标文件失败: " texts.
void backup_icon_file(const std::filesystem::path& source, const std::filesystem::path& destination);

}  // namespace quorvane::desktop
