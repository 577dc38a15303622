/*
 * Works out where the host's own icon files live and checks the folder given to an operation.
 * Paths are derived anew from the environment on each call, so a later call finds earlier files
 * only while the variables stay the same. custom_icon_png, is_own_custom_icon and
 * prune_custom_icon_pngs rely on one name pattern, and a change to it must reach all three.
 */
#include "desktop/src/icon_apply/icon_store.h"

#include <cstdio>

#include "desktop/src/icon_apply/folder_shell.h"
#include "desktop/src/icon_apply/formats/backup_manifest.h"
#include "desktop/src/icon_apply/formats/windows_path.h"
#include "desktop/src/icon_apply/replace_file.h"
#include "desktop/src/common/host_error.h"

namespace quorvane::desktop {

namespace fs = std::filesystem;

namespace {

// Does not check that the directory exists.
std::optional<fs::path> absolute_dir(const std::optional<std::string>& value) {
  if (!value || value->empty()) return std::nullopt;
  fs::path p(*value);
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

}  // namespace

fs::path IconStore::root() const {
  // An empty or relative value would put the backups wherever the host
  // happens to run, so it counts as not set.
  if (auto appdata = absolute_dir(env_.get("APPDATA"))) return *appdata / "Quorvane";
  if (auto data = absolute_dir(env_.get("XDG_DATA_HOME"))) return *data / "Quorvane";
  // The default that the XDG rules give for an unset XDG_DATA_HOME.
  if (auto home = absolute_dir(env_.get("HOME"))) return *home / ".local" / "share" / "Quorvane";
  throw CommandFailure("未找到 APPDATA，无法创建图标备份。");
}

fs::path IconStore::backup_dir_for_folder(const std::string& folder_text) const {
  return root() / "icon_backups" / folder_key(folder_text);
}

fs::path IconStore::managed_icons_dir() const { return root() / "managed_icons"; }

fs::path IconStore::custom_icon_png(const std::string& folder_text, std::string_view png) const {
  // Sixteen hex digits and the final null; the format pads with zeros, so the names of one key
  // have equal length.
  char hash[17];
  std::snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(siphash13(png)));
  return managed_icons_dir() / (folder_key(folder_text) + "." + hash + ".png");
}

bool IconStore::is_own_custom_icon(const std::string& uri) const {
  // The closing slash keeps a sibling such as "managed_icons2" from matching.
  const std::string dir = file_uri(managed_icons_dir()) + "/";
  // The extra 4 is the length of ".png", so at least one character must precede it. After the
  // directory "k.h.png" passes, while ".png" and "sub/k.png" do not.
  return uri.size() > dir.size() + 4 && uri.starts_with(dir) && uri.find('/', dir.size()) == std::string::npos &&
         uri.ends_with(".png");
}

void IconStore::prune_custom_icon_pngs(const std::string& folder_text, const fs::path& keep,
                                       const std::optional<std::string>& also_keep) const {
  // The dot ends the key, so key "ab" does not match the files of key "abc".
  const std::string prefix = folder_key(folder_text) + ".";
  std::error_code ec;
  // If the directory does not exist, ec is set and the loop body never runs.
  for (fs::directory_iterator it(managed_icons_dir(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    bool ours = name.size() > prefix.size() + 4 && name.starts_with(prefix) && name.ends_with(".png");
    if (!ours || it->path() == keep || (also_keep && file_uri(it->path()) == *also_keep)) continue;
    // Separate from ec, which steers the loop: one file that cannot be deleted must not end the
    // pass.
    std::error_code ignored;
    fs::remove(it->path(), ignored);
  }
}

std::optional<std::optional<std::string>> recorded_custom_icon(const fs::path& backup) {
  std::string bytes;
  if (read_whole_file(backup / kCustomIconRecordName, bytes)) return std::nullopt;
  return read_custom_icon_record(bytes);
}

fs::path existing_folder(const std::string& folder_text) {
  auto missing = [&] { return CommandFailure("文件夹不存在: " + folder_text); };
  fs::path given(folder_text);
  // Tested before canonical, which would resolve a relative text against the current directory.
  if (folder_text.empty() || !given.is_absolute()) throw missing();
  std::error_code ec;
  fs::path resolved = fs::canonical(given, ec);
  if (ec || !fs::is_directory(resolved, ec)) throw missing();
  return resolved;
}

fs::path path_inside(const fs::path& folder, const std::vector<std::string>& components) {
  fs::path p = folder;
  for (const auto& c : components) p /= c;
  return p;
}

void backup_icon_file(const fs::path& source, const fs::path& destination) {
  std::error_code ec;
  // A directory that already exists is no error, so several files can go into one backup.
  fs::create_directories(destination.parent_path(), ec);
  if (ec) throw CommandFailure("创建图标备份文件目录失败: " + error_text(ec));
  ReplaceOutcome done = replace_file_with_copy(source, destination);
  if (!done) throw CommandFailure("备份图标文件失败: " + error_text(done.error));
}

}  // namespace quorvane::desktop
