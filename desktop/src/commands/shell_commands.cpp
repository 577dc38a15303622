/*
 * Carries out page requests that reach outside the page: copying a preview to a chosen place,
 * opening a folder, opening a link. save_file_as resolves and checks the source before it shows
 * the dialog, and copies only after a target was chosen. Failures travel as CommandFailure, except
 * a refused link, which is only logged.
 */
#include "desktop/src/commands/shell_commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <system_error>

#include "desktop/src/common/host_error.h"
#include "desktop/src/bridge/origin.h"

namespace quorvane::desktop {

namespace fs = std::filesystem;

fs::path previews_dir(const fs::path& project_root) { return project_root / "output" / "icon_workbench" / "previews"; }

namespace {

// Compares whole path components, so "previews2" does not match "previews". The root itself does
// not count as inside, because candidate must have a component left.
bool inside(const fs::path& root, const fs::path& candidate) {
  auto r = root.begin(), c = candidate.begin();
  for (; r != root.end(); ++r, ++c) {
    if (r->empty()) continue;  // trailing separator
    if (c == candidate.end() || *r != *c) return false;
  }
  return c != candidate.end();
}

// Copies `from` over `to` (replacing it); throws CommandFailure.
void copy_replacing(const std::string& from, const std::string& to) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) throw CommandFailure(os_error_text(errno));
  // The source is already open here, so a source that cannot be opened leaves the target
  // untouched.
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) {
    int err = errno;
    ::close(in);
    throw CommandFailure(os_error_text(err));
  }
  char buf[65536];
  int err = 0;
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      break;
    }
    if (n == 0) break;
    // write may take fewer bytes than asked: if 4096 of 10000 go out, the next round starts at buf
    // + 4096 with 5904 left.
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out, buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        err = errno;
        break;
      }
      done += w;
    }
    if (err) break;
  }
  ::close(in);
  // Some file systems report a failed write only on close; an earlier error keeps precedence.
  if (::close(out) != 0 && !err) err = errno;
  if (err) throw CommandFailure(os_error_text(err));
}

}  // namespace

bool save_file_as(Platform& platform, const fs::path& project_root, const std::string& source_path,
                  const std::string& file_name) {
  std::error_code ec;
  fs::path root = fs::weakly_canonical(previews_dir(project_root), ec);
  // Links and ".." are resolved before the check, so "previews/../a.png" is refused.
  fs::path source = fs::weakly_canonical(fs::absolute(source_path, ec), ec);
  if (ec || !inside(root, source))
    throw CommandFailure("source file is outside the icon previews folder: " + source_path);
  auto target = platform.choose_save_path(file_name);
  if (!target) return false;
  copy_replacing(source.string(), *target);
  return true;
}

void open_directory(Platform& platform, const std::string& path) {
  if (!platform.show_in_file_manager(path)) throw CommandFailure("无法打开目录，本机没有可打开文件夹的应用: " + path);
}

void open_url(Platform& platform, const std::string& url) {
  if (!is_web_url(url)) {
    std::cerr << "refused to open a link that is not http or https: " << url << "\n";
    return;
  }
  platform.open_uri(url);
}

}  // namespace quorvane::desktop
