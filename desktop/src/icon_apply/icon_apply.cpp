/*
 * Gives a folder a new icon and first saves what it showed before, so that it can be restored. The
 * apply checks its input, makes or keeps the backup, builds the icon file, writes desktop.ini and
 * finally sets the desktop's custom icon where a metadata store answered. Backups are built in a
 * staging directory and renamed into place. Errors are thrown as CommandFailure, while a custom
 * icon that the store does not take only changes the returned display state.
 */
#include "desktop/src/icon_apply/icon_apply.h"

#include <variant>

#include "backend/shared/core/random_id.h"
#include "backend/shared/core/utf8.h"
#include "desktop/src/icon_apply/formats/backup_manifest.h"
#include "desktop/src/icon_apply/formats/desktop_ini.h"
#include "desktop/src/icon_apply/formats/windows_path.h"
#include "desktop/src/icon_apply/replace_file.h"
#include "desktop/src/common/host_error.h"

namespace quorvane::desktop {

namespace fs = std::filesystem;

namespace {

// The manifest of the folder's current backup, when it reads.
bool backup_readable(const fs::path& backup) {
  // A backup whose manifest is missing or does not parse counts as none, so the next apply makes a
  // new one.
  std::string bytes;
  if (read_whole_file(backup / kManifestName, bytes)) return false;
  return std::holds_alternative<IconBackupManifest>(read_manifest(bytes));
}

void write_custom_icon_record_file(const fs::path& backup, const std::optional<std::string>& uri) {
  ReplaceOutcome written = replace_file(backup / kCustomIconRecordName, write_custom_icon_record(uri));
  if (!written) throw CommandFailure("写入图标备份清单失败: " + error_text(written.error));
}

// Copies what the folder holds now into `staging` and writes its manifest.
void save_folder_state(const fs::path& staging, const fs::path& folder, const std::string& folder_text,
                       const DesktopIniRead& ini, const CustomIcon& custom_icon) {
  // Each manifest field is set only after its copy has succeeded, and the manifest is written
  // last, so it names no file that was not copied.
  IconBackupManifest manifest;
  manifest.folder_path = folder_text;
  if (ini.state == DesktopIniRead::State::Text) {
    manifest.desktop_ini_content = ini.text;
    ReplaceOutcome saved = replace_file(staging / kDesktopIniBackupName, ini.bytes);
    if (!saved) throw CommandFailure("备份图标文件失败: " + error_text(saved.error));
  }
  fs::path own_icon = folder / kInFolderIconName;
  std::error_code ec;
  if (fs::is_regular_file(own_icon, ec)) {
    backup_icon_file(own_icon, staging / kManagedIconBackupName);
    manifest.managed_icon_backup_name = kManagedIconBackupName;
  }
  if (manifest.desktop_ini_content) {
    // Keeps a copy of the icon the folder used before, but only when it lies inside the folder.
    // For C:\f and the value art\x.ico, the components art and x.ico are recorded as "art/x.ico".
    // An icon elsewhere is left to its place, since the saved desktop.ini still points there.
    if (auto value = parse_icon_resource(*manifest.desktop_ini_content)) {
      std::string resolved = resolve_icon_resource_path(folder_text, *value);
      auto inside = components_inside(resolved, folder_text);
      // This host's own icon file directly in the folder was already copied above as the managed
      // icon, so it is not saved a second time as the original.
      bool own = inside && inside->size() == 1 && inside->front() == kInFolderIconName;
      if (inside && !own && fs::is_regular_file(path_inside(folder, *inside), ec)) {
        backup_icon_file(path_inside(folder, *inside), staging / kOriginalIconBackupName);
        std::string relative;
        for (const auto& c : *inside) relative += (relative.empty() ? "" : "/") + to_valid_utf8(c);
        manifest.original_icon_relative_path = relative;
        manifest.original_icon_backup_name = kOriginalIconBackupName;
      }
    }
  }
  // Without a store nothing is recorded; a null record would claim that the folder had no custom
  // icon.
  if (custom_icon.available) write_custom_icon_record_file(staging, custom_icon.uri);
  ReplaceOutcome written = replace_file(staging / kManifestName, write_manifest(manifest));
  if (!written) throw CommandFailure("写入图标备份清单失败: " + error_text(written.error));
}

// A complete new backup first, then it takes the old one's place.
void replace_backup(const fs::path& backup, const fs::path& folder, const std::string& folder_text,
                    const DesktopIniRead& ini, const CustomIcon& custom_icon) {
  fs::path backups = backup.parent_path();
  std::string key = backup.filename().string();
  std::error_code ec;
  fs::create_directories(backups, ec);
  if (ec) throw CommandFailure("创建图标备份目录失败: " + error_text(ec));
  // Staging sits beside the backup so that the later rename stays within one directory and need
  // not copy. The random suffix keeps runs for the same folder apart.
  fs::path staging = backups / (key + ".new-" + random_hex(8));
  // create_directory returns false without an error when the name is already taken; that is
  // refused too, so that two states do not mix in one directory.
  if (!fs::create_directory(staging, ec) || ec) throw CommandFailure("创建图标备份目录失败: " + error_text(ec));
  try {
    save_folder_state(staging, folder, folder_text, ini, custom_icon);
  } catch (...) {
    fs::remove_all(staging, ec);
    throw;
  }
  fs::path old;
  // A directory cannot be renamed over one that has content, so the old backup steps aside and is
  // deleted only once the new one is in place.
  if (path_entry_exists(backup)) {
    old = backups / (key + ".old-" + random_hex(8));
    fs::rename(backup, old, ec);
    if (ec) {
      std::error_code ignored;
      fs::remove_all(staging, ignored);
      throw CommandFailure("清理历史图标备份失败: " + error_text(ec));
    }
  }
  fs::rename(staging, backup, ec);
  if (ec) {
    std::error_code ignored;
    // Puts the old backup back under its name. The outcome is ignored, because the error worth
    // reporting is the failed rename.
    if (!old.empty()) fs::rename(old, backup, ignored);
    fs::remove_all(staging, ignored);
    throw CommandFailure("创建图标备份目录失败: " + error_text(ec));
  }
  if (!old.empty()) fs::remove_all(old, ec);
}

}  // namespace

// The checks on the image path, the present desktop.ini and the new icon value come before the
// backup is replaced, and the backup is settled before the icon or desktop.ini is written. Thus a
// failure while writing leaves the earlier state on record.
IconDisplay IconApplier::apply(const std::string& folder_text, const std::string& image_text,
                               const std::string& save_mode) const {
  fs::path folder = existing_folder(folder_text);
  std::error_code ec;
  if (image_text.empty() || !fs::is_regular_file(fs::path(image_text), ec))
    throw CommandFailure("预览图片不存在: " + image_text);
  fs::path backup = store_.backup_dir_for_folder(folder_text);

  DesktopIniRead ini = inspect_desktop_ini(folder);
  if (ini.state == DesktopIniRead::State::Unusable)
    throw CommandFailure("现有的 desktop.ini 无法读取或解码，未更改文件夹: " + path_to_utf8(folder / kDesktopIniName));

  bool centralized = save_mode == "centralized";
  fs::path central = store_.managed_icons_dir() / (folder_key(folder_text) + ".ico");
  fs::path target = centralized ? central : folder / kInFolderIconName;
  // An icon in the folder is named by its bare file name, which holds wherever the folder lies; a
  // central icon needs its full path.
  std::string value = centralized ? path_to_utf8(central) : kInFolderIconName;
  auto ini_text = desktop_ini_text(value);
  if (!ini_text) throw CommandFailure("写入 desktop.ini 失败: 图标路径不能写成 desktop.ini 的一个值: " + value);

  // The folder still shows this host's icon: its backup already holds the
  // state from before, which must outlive any number of applies.
  bool shows_own_icon = false;
  if (ini.state == DesktopIniRead::State::Text) {
    // Both save modes are compared, so a switch from one to the other still counts as this host's
    // icon. The whole text must be equal: a desktop.ini edited by hand is treated as a new state
    // and backed up.
    for (const std::string& own_value : {std::string(kInFolderIconName), path_to_utf8(central)}) {
      auto own = desktop_ini_text(own_value);
      if (own && *own == ini.text) shows_own_icon = true;
    }
  }
  CustomIcon earlier = shell_.read_custom_icon(folder);
  // On a first apply the texts differ and a backup is made. A second apply finds its own text and
  // a readable backup and keeps it; a new one would store this host's icon as the original.
  if (!(shows_own_icon && backup_readable(backup))) {
    replace_backup(backup, folder, folder_text, ini, earlier);
  } else if (earlier.available && !recorded_custom_icon(backup) &&
             !(earlier.uri && store_.is_own_custom_icon(*earlier.uri))) {
    // The kept backup was made where the desktop had no store: the custom
    // icon the folder has now, not one of ours, is the one from before.
    write_custom_icon_record_file(backup, earlier.uri);
  }

  if (centralized && !path_entry_exists(central.parent_path())) {
    fs::create_directories(central.parent_path(), ec);
    if (ec) throw CommandFailure("创建集中图标目录失败: " + error_text(ec));
  }
  fs::path ini_path = folder / kDesktopIniName;
  // Both files are unhidden before they are replaced and marked again only after both are written.
  // A central icon is not hidden afterwards.
  unhide_system_file(shell_, ini_path);
  unhide_system_file(shell_, target);

  // The image is read whole before the target is replaced, so it may even be the folder's present
  // icon file.
  std::string image;
  if (auto read = read_whole_file(image_text, image)) throw CommandFailure("读取预览图失败: " + error_text(read));
  std::string largest_layer = builder_.build(image, target);

  if (auto written = write_desktop_ini_text(folder, *ini_text))
    throw CommandFailure("写入 desktop.ini 失败: " + error_text(written));
  if (!centralized) hide_system_file(shell_, target);
  hide_system_file(shell_, ini_path);
  set_folder_read_only(shell_, folder, true);
  IconDisplay shown =
      earlier.available ? show_custom_icon(folder, folder_text, largest_layer, backup) : IconDisplay::NotShown;
  // Comes last, so that a file manager that looks again finds the files and the custom icon
  // already in their final state.
  shell_.refresh_icon_cache(folder);
  return shown;
}

// The order matters: the PNG exists before the attribute points to it, and older PNGs are pruned
// only after the attribute has moved to the new one. If the store refuses the write, nothing is
// pruned, because the folder may still refer to an older file.
IconDisplay IconApplier::show_custom_icon(const fs::path& folder, const std::string& folder_text,
                                          const std::string& png, const fs::path& backup) const {
  fs::path file = store_.custom_icon_png(folder_text, png);
  std::error_code ec;
  if (!path_entry_exists(file.parent_path())) {
    fs::create_directories(file.parent_path(), ec);
    if (ec) throw CommandFailure("创建集中图标目录失败: " + error_text(ec));
  }
  ReplaceOutcome written = replace_file(file, png);
  if (!written) throw CommandFailure("保存文件夹图标图片失败: " + error_text(written.error));
  if (!shell_.write_custom_icon(folder, file_uri(file))) return IconDisplay::NotShown;
  auto recorded = recorded_custom_icon(backup);
  // The outer optional tells whether a record exists, the inner one whether it holds a uri. Both
  // empty cases are passed on as nullopt.
  store_.prune_custom_icon_pngs(folder_text, file, recorded ? *recorded : std::nullopt);
  return IconDisplay::Shown;
}

}  // namespace quorvane::desktop
