#pragma once
// What the folder-icon operations need of the desktop shell: the attribute
// program (`attrib` with hidden, system and read-only flags), the icon the
// file managers show for a folder, and the refresh that makes them look
// again. One interface, so the operations are tested with a recording fake
// (tests/desktop/support/recorded_folder_shell.h); this platform's backend
// is GioFolderShell (gio_folder_shell.h).
// Thread-safe: as the backend says.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::desktop {

struct ProgramRun {
  bool started = true;
  std::string start_error;  // when not started
  std::uint32_t exit_code = 0;
};

// A folder's custom icon as the desktop's metadata store holds it (the
// attribute's text, a file URI for the icons this host sets).
struct CustomIcon {
  bool available = false;  // the store answers here; when false, uri is absent
  std::optional<std::string> uri;
};

class FolderShell {
 public:
  virtual ~FolderShell() = default;
  // `attrib` with these arguments (no command shell), waited for.
  virtual ProgramRun run_attrib_program(const std::vector<std::string>& args) = 0;
  // Tells the file managers that the folder's icon changed; the outcome is
  // of no interest.
  virtual void refresh_icon_cache(const std::filesystem::path& folder) = 0;
  virtual CustomIcon read_custom_icon(const std::filesystem::path& folder) = 0;
  // Sets the folder's custom icon, or removes it for nullopt; false when the
  // store could not take the change (the desktop then shows no custom icon).
  virtual bool write_custom_icon(const std::filesystem::path& folder, const std::optional<std::string>& uri) = 0;
};

// The three attribute operations; each throws CommandFailure with
// "执行 attrib 失败: " or "attrib 返回错误状态: exit code: ..." texts.
void hide_system_file(FolderShell& shell, const std::filesystem::path& path);
// Does nothing for a path that does not exist.
void unhide_system_file(FolderShell& shell, const std::filesystem::path& path);
void set_folder_read_only(FolderShell& shell, const std::filesystem::path& folder, bool read_only);

// "exit code: 5", or "exit code: 0xc0000005" when the top bit is set.
std::string exit_status_text(std::uint32_t code);

// "file:///…" of an absolute path, every byte outside the unreserved
// characters and "/" percent-encoded.
std::string file_uri(const std::filesystem::path& absolute);

}  // namespace quorvane::desktop
