#include "desktop/src/icon_apply/folder_shell.h"

#include <sys/stat.h>

#include <cstdio>

#include "backend/shared/core/utf8.h"
#include "desktop/src/lib/host_error.h"

namespace quorvane::desktop {

namespace fs = std::filesystem;

namespace {

void run(FolderShell& shell, std::vector<std::string> args) {
  ProgramRun r = shell.run_attrib_program(args);
  if (!r.started) throw CommandFailure("执行 attrib 失败: " + r.start_error);
  if (r.exit_code != 0) throw CommandFailure("attrib 返回错误状态: " + exit_status_text(r.exit_code));
}

}  // namespace

std::string exit_status_text(std::uint32_t code) {
  char buf[32];
  if (code & 0x80000000u) std::snprintf(buf, sizeof buf, "0x%x", code);
  else std::snprintf(buf, sizeof buf, "%u", code);
  return std::string("exit code: ") + buf;
}

void hide_system_file(FolderShell& shell, const fs::path& path) { run(shell, {"+h", "+s", path_to_utf8(path)}); }

void unhide_system_file(FolderShell& shell, const fs::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return;
  run(shell, {"-h", "-s", "-r", path_to_utf8(path)});
}

void set_folder_read_only(FolderShell& shell, const fs::path& folder, bool read_only) {
  run(shell, {read_only ? "+r" : "-r", path_to_utf8(folder)});
}

RecordedFolderShell::RecordedFolderShell(Log log) : log_(std::move(log)) {}

ProgramRun RecordedFolderShell::run_attrib_program(const std::vector<std::string>& args) {
  std::string line = "attrib";
  for (const auto& a : args) line += " " + a;
  std::lock_guard lock(mutex_);
  if (!args.empty()) {
    auto& flags = attributes_[args.back()];
    for (size_t i = 0; i + 1 < args.size(); ++i) {
      const std::string& flag = args[i];
      if (flag.size() != 2) continue;
      if (flag[0] == '+') flags.insert(flag[1]);
      else if (flag[0] == '-') flags.erase(flag[1]);
    }
    if (flags.empty()) attributes_.erase(args.back());
  }
  record(line);
  return {};
}

void RecordedFolderShell::refresh_icon_cache() {
  std::lock_guard lock(mutex_);
  ++refreshes_;
  record("ie4uinit.exe -show");
}

void RecordedFolderShell::record(const std::string& line) {
  calls_.push_back(line);
  if (log_) log_(line);
}

std::set<char> RecordedFolderShell::attributes(const std::string& path) const {
  std::lock_guard lock(mutex_);
  auto it = attributes_.find(path);
  return it == attributes_.end() ? std::set<char>{} : it->second;
}

int RecordedFolderShell::refresh_count() const {
  std::lock_guard lock(mutex_);
  return refreshes_;
}

std::vector<std::string> RecordedFolderShell::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

}  // namespace quorvane::desktop
