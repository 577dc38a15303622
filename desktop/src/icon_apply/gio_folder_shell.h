#pragma once
// The folder shell of this platform, over GIO (not GTK).
// - Attributes: this platform's file systems have no hidden, system or
//   read-only marks that file managers read, and a folder made read-only
//   would refuse the user's own files, so `attrib` calls run nothing and
//   succeed.
// - Custom icon: the metadata attribute `metadata::custom-icon`, which GNOME
//   Files and its relatives read. It is stored by the desktop's metadata
//   daemon over the session bus; without a bus or a daemon GIO offers no
//   `metadata` namespace and the icon counts as not available.
// - Refresh: the folder's mode set again to what it is, which changes only
//   its change time; file managers showing its parent get an attribute
//   change for it and read its icon anew (the attribute alone tells them
//   nothing).
// Thread-safe: yes (GIO's synchronous calls; the log is called from the
// calling thread).
#include <functional>
#include <string>

#include "desktop/src/icon_apply/folder_shell.h"

namespace quorvane::desktop {

inline constexpr const char* kCustomIconAttribute = "metadata::custom-icon";

class GioFolderShell final : public FolderShell {
 public:
  using Log = std::function<void(const std::string& line)>;
  explicit GioFolderShell(Log log = {}) : log_(std::move(log)) {}

  ProgramRun run_attrib_program(const std::vector<std::string>& args) override;
  void refresh_icon_cache(const std::filesystem::path& folder) override;
  CustomIcon read_custom_icon(const std::filesystem::path& folder) override;
  bool write_custom_icon(const std::filesystem::path& folder, const std::optional<std::string>& uri) override;

 private:
  void log(const std::string& line) const {
    if (log_) log_(line);
  }
  const Log log_;
};

}  // namespace quorvane::desktop
