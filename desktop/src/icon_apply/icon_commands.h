#pragma once
// The six folder-icon commands of the bridge over apply, restore and clear.
// The single apply takes its save mode from the top-level `save_mode` of
// output/icon_workbench/config.json under QUORVANE_PROJECT_ROOT, read on
// every call: "in_folder" after trimming and lower-casing stores the icon in
// the folder, anything else (no file, no key, not JSON) "centralized". A
// batch task's own `save_mode` is passed on unchanged, "in_folder" when it
// has none. Batches run task by task and answer one result per task; a
// failed task never stops them. An apply the desktop does not show answers
// kIconNotShownText and the path in place of the usual text (a batch task
// stays "applied"). A restore that skipped a copy its backup lost adds
// "；备份中缺少 {files} 的副本，已跳过" to its text.
// Thread-safe: as the operations (one call per folder at a time).
#include <string>

#include "backend/shared/core/environment.h"
#include "backend/shared/core/json.h"
#include "desktop/src/icon_apply/folder_shell.h"
#include "desktop/src/icon_apply/formats/ico_builder.h"
#include "desktop/src/icon_apply/icon_apply.h"
#include "desktop/src/icon_apply/icon_restore.h"
#include "desktop/src/icon_apply/icon_store.h"

namespace quorvane::desktop {

class FolderIconCommands {
 public:
  FolderIconCommands(const Environment& env, FolderShell& shell, const IcoBuilder& builder)
      : env_(env), store_(env), applier_(store_, shell, builder), restorer_(store_, shell) {}

  // Each throws CommandFailure with the operation's text.
  std::string apply_folder_icon(const std::string& folder_path, const std::string& image_path) const;
  std::string restore_last_folder_icon(const std::string& folder_path) const;
  std::string clear_folder_icon(const std::string& folder_path) const;
  bool can_restore_folder_icon(const std::string& folder_path) const;

  // `tasks` as the bridge accepted it; never fail.
  Json apply_ready_icons(const Json& tasks) const;
  Json restore_ready_icons(const Json& tasks) const;

  std::string single_apply_save_mode() const;

 private:
  const Environment& env_;
  IconStore store_;
  IconApplier applier_;
  IconRestorer restorer_;
};

}  // namespace quorvane::desktop
