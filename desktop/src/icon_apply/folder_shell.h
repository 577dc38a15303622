#pragma once
// What the folder-icon operations need of the shell: the attribute program
// (`attrib` with hidden, system and read-only flags) and the icon-cache
// refresh (`ie4uinit.exe -show`). One interface; the build for the icons'
// home platform spawns those programs and waits for each. This platform has
// neither, and its file systems know no such attributes, so
// RecordedFolderShell keeps what each call set, per path, and hands every
// call as a line to an optional log.
// Thread-safe: RecordedFolderShell's members may be called from any thread.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quorvane::desktop {

struct ProgramRun {
  bool started = true;
  std::string start_error;  // when not started
  std::uint32_t exit_code = 0;
};

class FolderShell {
 public:
  virtual ~FolderShell() = default;
  // `attrib` with these arguments (no command shell), waited for.
  virtual ProgramRun run_attrib_program(const std::vector<std::string>& args) = 0;
  // Asks the shell to refresh its icons; the outcome is of no interest.
  virtual void refresh_icon_cache() = 0;
};

// The three attribute operations; each throws CommandFailure with
// "执行 attrib 失败: " or "attrib 返回错误状态: exit code: ..." texts.
void hide_system_file(FolderShell& shell, const std::filesystem::path& path);
// Does nothing for a path that does not exist.
void unhide_system_file(FolderShell& shell, const std::filesystem::path& path);
void set_folder_read_only(FolderShell& shell, const std::filesystem::path& folder, bool read_only);

// "exit code: 5", or "exit code: 0xc0000005" when the top bit is set.
std::string exit_status_text(std::uint32_t code);

class RecordedFolderShell final : public FolderShell {
 public:
  using Log = std::function<void(const std::string& line)>;
  explicit RecordedFolderShell(Log log = {});

  ProgramRun run_attrib_program(const std::vector<std::string>& args) override;
  void refresh_icon_cache() override;

  // The flags ('h', 's', 'r') that the calls left on a path.
  std::set<char> attributes(const std::string& path) const;
  int refresh_count() const;
  std::vector<std::string> calls() const;

 private:
  void record(const std::string& line);

  const Log log_;
  mutable std::mutex mutex_;
  std::map<std::string, std::set<char>> attributes_;
  std::vector<std::string> calls_;
  int refreshes_ = 0;
};

}  // namespace quorvane::desktop
