#pragma once
// Undoing an apply: restore puts a folder back into the state its backup
// records (a copy the backup lost, deleted by hand, is skipped and named in
// its answer; the manifest is read whole before anything in the folder
// changes); clear gives the folder the default icon,
// deleting desktop.ini and the host's own icon file only, never a file that
// desktop.ini merely names; can_restore tells whether a backup manifest
// exists. None of them changes the backup or the central store, and nothing
// is ever written or deleted outside the folder. The folder's custom icon in
// the desktop's metadata store goes with them: restore puts back the value
// the backup recorded (without a record it only takes away one of ours),
// clear removes it; a store that does not answer changes nothing else.
// Failures throw CommandFailure with the failing step's text.
// Thread-safe: one call per folder at a time (nothing guards a folder).
#include <optional>
#include <string>
#include <vector>

#include "desktop/src/icon_apply/folder_shell.h"
#include "desktop/src/icon_apply/icon_store.h"

namespace quorvane::desktop {

class IconRestorer {
 public:
  IconRestorer(const IconStore& store, FolderShell& shell) : store_(store), shell_(shell) {}

  // The folder's files, relative to it ("quorvane-icon.ico",
  // "icons/app.ico"), whose backup copy was missing and so not put back.
  std::vector<std::string> restore(const std::string& folder_text) const;
  // "已恢复默认图标: {folder_text}"
  std::string clear(const std::string& folder_text) const;
  bool can_restore(const std::string& folder_text) const;

 private:
  void restore_custom_icon(const std::filesystem::path& folder,
                           const std::optional<std::optional<std::string>>& recorded) const;

  const IconStore& store_;
  FolderShell& shell_;
};

}  // namespace quorvane::desktop
