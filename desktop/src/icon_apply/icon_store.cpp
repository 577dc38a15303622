#include "desktop/src/icon_apply/icon_store.h"

#include "desktop/src/icon_apply/formats/windows_path.h"
#include "desktop/src/icon_apply/replace_file.h"
#include "desktop/src/lib/host_error.h"

namespace quorvane::desktop {

namespace fs = std::filesystem;

namespace {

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
  if (auto home = absolute_dir(env_.get("HOME"))) return *home / ".local" / "share" / "Quorvane";
  throw CommandFailure("未找到 APPDATA，无法创建图标备份。");
}

fs::path IconStore::backup_dir_for_folder(const std::string& folder_text) const {
  return root() / "icon_backups" / folder_key(folder_text);
}

fs::path IconStore::managed_icons_dir() const { return root() / "managed_icons"; }

fs::path existing_folder(const std::string& folder_text) {
  auto missing = [&] { return CommandFailure("文件夹不存在: " + folder_text); };
  fs::path given(folder_text);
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
  fs::create_directories(destination.parent_path(), ec);
  if (ec) throw CommandFailure("创建图标备份文件目录失败: " + error_text(ec));
  ReplaceOutcome done = replace_file_with_copy(source, destination);
  if (!done) throw CommandFailure("备份图标文件失败: " + error_text(done.error));
}

}  // namespace quorvane::desktop
