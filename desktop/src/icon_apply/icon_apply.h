#pragma once
// Gives one folder an icon made from a preview image, after saving what the
// folder had. The backup of a folder is replaced only by a complete new one
// (built beside it, then swapped in), and only when the folder does not
// still show this host's icon: a second apply keeps the backup of the state
// before the host first touched the folder. A desktop.ini that exists but
// cannot be read or decoded makes the folder refuse before anything is
// changed. The icon goes into the folder as quorvane-icon.ico, or with the
// save mode "centralized" (exactly) into the central store; desktop.ini
// names it; both files are hidden and system, the folder read-only. Where
// the desktop has a metadata store, the folder's custom icon is then set to
// a PNG of the icon's largest layer in the central store, after its earlier
// value went into the backup (custom-icon.json); without one the apply
// still succeeds, as an icon the desktop does not show.
// Failures throw CommandFailure with the failing step's text; what earlier
// steps did stays done (the backup then describes the earlier state).
// Thread-safe: one call per folder at a time (nothing guards a folder).
#include <string>

#include "desktop/src/icon_apply/folder_shell.h"
#include "desktop/src/icon_apply/formats/ico_builder.h"
#include "desktop/src/icon_apply/icon_store.h"

namespace quorvane::desktop {

enum class IconDisplay { Shown, NotShown };

// What an apply answers when the desktop does not show the icon, followed
// by ": " and the folder path. The page knows it by this start.
inline constexpr const char* kIconNotShownText = "图标已写入文件夹，但当前桌面不显示自定义文件夹图标";

class IconApplier {
 public:
  IconApplier(const IconStore& store, FolderShell& shell, const IcoBuilder& builder)
      : store_(store), shell_(shell), builder_(builder) {}

  IconDisplay apply(const std::string& folder_text, const std::string& image_text, const std::string& save_mode) const;

 private:
  IconDisplay show_custom_icon(const std::filesystem::path& folder, const std::string& folder_text,
                               const std::string& png, const std::filesystem::path& backup) const;

  const IconStore& store_;
  FolderShell& shell_;
  const IcoBuilder& builder_;
};

}  // namespace quorvane::desktop
