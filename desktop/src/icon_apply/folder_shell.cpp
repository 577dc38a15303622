/*
 * Builds attrib argument lists, runs them through a FolderShell and turns a failed start or
 * non-zero exit into CommandFailure; also percent-encodes paths as file URIs.
 */
#include "desktop/src/icon_apply/folder_shell.h"

#include <sys/stat.h>

#include <cstdio>

#include "backend/shared/core/utf8.h"
#include "desktop/src/common/host_error.h"

namespace quorvane::desktop {

namespace fs = std::filesystem;

namespace {

void run(FolderShell& shell, std::vector<std::string> args) {
  ProgramRun r = shell.run_attrib_program(args);
  // The start is checked first, since exit_code says nothing about a program that did not run.
  if (!r.started) throw CommandFailure("执行 attrib 失败: " + r.start_error);
  if (r.exit_code != 0) throw CommandFailure("attrib 返回错误状态: " + exit_status_text(r.exit_code));
}

}  // namespace

std::string exit_status_text(std::uint32_t code) {
  char buf[32];
  if (code & 0x80000000u)
    std::snprintf(buf, sizeof buf, "0x%x", code);
  else
    std::snprintf(buf, sizeof buf, "%u", code);
  return std::string("exit code: ") + buf;
}

void hide_system_file(FolderShell& shell, const fs::path& path) { run(shell, {"+h", "+s", path_to_utf8(path)}); }

void unhide_system_file(FolderShell& shell, const fs::path& path) {
  struct stat st;
  // lstat does not follow links, so a dangling link still goes to attrib; any lstat failure counts
  // as nothing to do.
  if (::lstat(path.c_str(), &st) != 0) return;
  run(shell, {"-h", "-s", "-r", path_to_utf8(path)});
}

void set_folder_read_only(FolderShell& shell, const fs::path& folder, bool read_only) {
  run(shell, {read_only ? "+r" : "-r", path_to_utf8(folder)});
}

std::string file_uri(const fs::path& absolute) {
  static const char* hex = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : absolute.string()) {
    // c | 32 folds ASCII capitals onto small letters, while bytes from 0x80 up stay above 'z' and
    // are encoded: a space (0x20) becomes "%20", the bytes C3 A9 become "%C3%A9".
    bool alnum = (c >= '0' && c <= '9') || ((c | 32) >= 'a' && (c | 32) <= 'z');
    if (alnum || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace quorvane::desktop
