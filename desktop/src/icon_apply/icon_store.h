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
#include <optional>
#include <string>
#include <string_view>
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
  // The PNG a folder's custom icon names, beside the central icons:
  // "{folder key}.{hash of the PNG}.png", so a new image gets a new name
  // and no file manager keeps showing one it loaded before.
  std::filesystem::path custom_icon_png(const std::string& folder_text, std::string_view png) const;
  // Whether a custom-icon value names a PNG in managed_icons.
  bool is_own_custom_icon(const std::string& uri) const;
  // Deletes the folder's custom-icon PNGs other than `keep` and the one a
  // URI in `also_keep` names; errors are ignored.
  void prune_custom_icon_pngs(const std::string& folder_text, const std::filesystem::path& keep,
                              const std::optional<std::string>& also_keep) const;

 private:
  const Environment& env_;
};

// The directory that `folder_text` names, resolved; throws CommandFailure
// "文件夹不存在: {folder_text}" for anything else (a relative text included).
std::filesystem::path existing_folder(const std::string& folder_text);

// `folder` followed by components that components_inside() produced.
std::filesystem::path path_inside(const std::filesystem::path& folder, const std::vector<std::string>& components);

// The custom-icon record of a backup directory (backup_manifest.h); nullopt
// when there is none or it does not read.
std::optional<std::optional<std::string>> recorded_custom_icon(const std::filesystem::path& backup);

// Copies a file into a backup directory, creating its parent; throws
// "创建图标备份文件目录失败: " or "备份图标文件失败: " texts.
void backup_icon_file(const std::filesystem::path& source, const std::filesystem::path& destination);

}  // namespace quorvane::desktop
