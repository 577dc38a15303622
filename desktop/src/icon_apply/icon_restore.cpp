/*
 * Rebuilds a folder's earlier icon state from its backup, or strips the icon state altogether. A
 * restore has two phases: it reads the manifest, settles which copies can come back and loads the
 * desktop.ini bytes and the custom-icon record, and only then removes the current files and writes
 * the saved ones. A failure in the second phase leaves the folder as the steps before it made it.
 * Clear shares the removal step and the shell calls but reads no backup.
 */
#include "desktop/src/icon_apply/icon_restore.h"

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "desktop/src/icon_apply/formats/backup_manifest.h"
#include "desktop/src/icon_apply/formats/desktop_ini.h"
#include "desktop/src/icon_apply/formats/windows_path.h"
#include "desktop/src/icon_apply/replace_file.h"
#include "desktop/src/common/host_error.h"

namespace quorvane::desktop {

namespace fs = std::filesystem;

namespace {

// A backup file the manifest names: only a plain name inside the backup.
fs::path backup_file(const fs::path& backup, const std::string& name) {
  // Both separators are refused, whatever the platform uses: "a.ico" passes, "sub/a.ico" and
  // "sub\a.ico" throw.
  if (name.empty() || name == "." || name == ".." || name.find_first_of("/\\") != std::string::npos)
    throw CommandFailure("解析图标备份清单失败: 备份文件名无效: " + name);
  return backup / name;
}

// With the error_code overload a path that cannot be examined counts as absent instead of
// throwing, and so does a directory of that name.
bool backup_file_present(const fs::path& file) {
  std::error_code ec;
  return fs::is_regular_file(file, ec);
}

// Puts one backup copy in its place. The parent is created because the icon may have lain in a
// subfolder that is gone by now, as with icons/app.ico.
void restore_icon_file(FolderShell& shell, const fs::path& source, const fs::path& destination) {
  if (path_entry_exists(destination)) unhide_system_file(shell, destination);
  std::error_code ec;
  if (destination.has_parent_path()) {
    fs::create_directories(destination.parent_path(), ec);
    if (ec) throw CommandFailure("创建恢复目标目录失败: " + error_text(ec));
  }
  ReplaceOutcome done = replace_file_with_copy(source, destination);
  if (!done) throw CommandFailure("恢复图标文件失败: " + error_text(done.error));
}

// A file that is already gone is no error to fs::remove, and other errors end in ec, so a leftover
// file does not stop the operation.
void remove_ignoring_errors(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

// Takes the folder's desktop.ini and our own icon file away, hidden or not.
void remove_icon_files(FolderShell& shell, const fs::path& folder) {
  unhide_system_file(shell, folder / kDesktopIniName);
  remove_desktop_ini(folder);
  unhide_system_file(shell, folder / kInFolderIconName);
  remove_ignoring_errors(folder / kInFolderIconName);
}

}  // namespace

// Throws for a folder that does not exist, so false means an existing folder without a manifest.
// Only existence is tested: a manifest that does not parse still gives true, and restore then
// throws.
bool IconRestorer::can_restore(const std::string& folder_text) const {
  existing_folder(folder_text);
  return path_entry_exists(store_.backup_dir_for_folder(folder_text) / kManifestName);
}

std::vector<std::string> IconRestorer::restore(const std::string& folder_text) const {
  fs::path folder = existing_folder(folder_text);
  fs::path backup = store_.backup_dir_for_folder(folder_text);
  fs::path manifest_path = backup / kManifestName;
  if (!path_entry_exists(manifest_path)) throw CommandFailure("没有找到最近一次图标备份: " + folder_text);
  std::string bytes;
  if (auto ec = read_whole_file(manifest_path, bytes)) throw CommandFailure("读取图标备份清单失败: " + error_text(ec));
  auto parsed = read_manifest(bytes);
  if (auto* fault = std::get_if<ManifestFault>(&parsed))
    throw CommandFailure("解析图标备份清单失败: " + fault->description);
  // Refers into parsed, which must live as long as m is used.
  const IconBackupManifest& m = std::get<IconBackupManifest>(parsed);

  // Everything the restore copies back is looked for before the folder's
  // current files go. A copy the backup lost (deleted by hand) is skipped
  // and named to the caller; the rest of the earlier state still comes back.
  std::vector<std::string> missing;
  // Source in the backup and destination in the folder.
  std::optional<std::pair<fs::path, fs::path>> original;
  if (m.original_icon_relative_path && m.original_icon_backup_name) {
    // When the joined path gives no components inside the folder, the file is neither put back nor
    // reported as missing.
    auto inside = components_inside(join_windows_path(folder_text, *m.original_icon_relative_path), folder_text);
    if (inside) {
      fs::path source = backup_file(backup, *m.original_icon_backup_name);
      if (backup_file_present(source))
        original.emplace(source, path_inside(folder, *inside));
      else
        missing.push_back(*m.original_icon_relative_path);
    }
  }
  // Only the source is kept, as the destination is the fixed in-folder icon name.
  std::optional<fs::path> managed;
  if (m.managed_icon_backup_name) {
    fs::path source = backup_file(backup, *m.managed_icon_backup_name);
    if (backup_file_present(source))
      managed = source;
    else
      missing.push_back(kInFolderIconName);
  }
  // The saved bytes when they still hold the recorded text, else the text.
  std::optional<std::string> ini_bytes;
  // Without recorded content ini_bytes stays unset and the branch without desktop.ini is taken
  // below. Recorded but empty content is still a value, so an empty text is written back as a
  // file.
  if (m.desktop_ini_content) {
    std::string saved;
    // Encoding the text anew could give other bytes than the file had, so the saved bytes are
    // preferred as long as they decode to the recorded text.
    bool exact =
        !read_whole_file(backup / kDesktopIniBackupName, saved) && decode_desktop_ini(saved) == m.desktop_ini_content;
    ini_bytes = exact ? saved : encode_desktop_ini(*m.desktop_ini_content);
  }
  const auto recorded_icon = recorded_custom_icon(backup);

  const fs::path ini_path = folder / kDesktopIniName;
  const fs::path own_icon = folder / kInFolderIconName;
  // The folder changes from here on. The removal must come before the copies, because it would
  // delete a restored own_icon again.
  remove_icon_files(shell_, folder);
  if (original) restore_icon_file(shell_, original->first, original->second);
  if (managed) restore_icon_file(shell_, *managed, own_icon);

  // The read-only mark follows desktop.ini: cleared here, where none comes back, and set below,
  // where one does.
  if (!ini_bytes) {
    set_folder_read_only(shell_, folder, false);
    restore_custom_icon(folder, recorded_icon);
    shell_.refresh_icon_cache(folder);
    return missing;
  }
  ReplaceOutcome written = replace_file(ini_path, *ini_bytes);
  if (!written) throw CommandFailure("恢复 desktop.ini 失败: " + error_text(written.error));
  // The earlier desktop.ini was removed above, so the new file has to be given its marks.
  hide_system_file(shell_, ini_path);
  // The file can come back as managed, or as original if that had the same name, so its presence
  // decides.
  if (path_entry_exists(own_icon)) hide_system_file(shell_, own_icon);
  set_folder_read_only(shell_, folder, true);
  restore_custom_icon(folder, recorded_icon);
  shell_.refresh_icon_cache(folder);
  return missing;
}

// The outer optional tells whether the backup has a readable record, the inner one holds the
// recorded value. A record of no value is written as nullopt, just as clear does. Without a
// record, a value that is_own_custom_icon does not accept stays.
void IconRestorer::restore_custom_icon(const fs::path& folder,
                                       const std::optional<std::optional<std::string>>& recorded) const {
  if (recorded) {
    shell_.write_custom_icon(folder, *recorded);
    return;
  }
  CustomIcon now = shell_.read_custom_icon(folder);
  if (now.uri && store_.is_own_custom_icon(*now.uri)) shell_.write_custom_icon(folder, std::nullopt);
}

// Needs no backup. As can_restore looks only into the store, a folder with a backup can still be
// restored after a clear.
std::string IconRestorer::clear(const std::string& folder_text) const {
  fs::path folder = existing_folder(folder_text);
  remove_icon_files(shell_, folder);
  set_folder_read_only(shell_, folder, false);
  shell_.write_custom_icon(folder, std::nullopt);
  shell_.refresh_icon_cache(folder);
  return "已恢复默认图标: " + folder_text;
}

}  // namespace quorvane::desktop
