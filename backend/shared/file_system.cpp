#include "backend/shared/file_system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace quorvane {

namespace {

[[noreturn]] void throw_errno(const std::string& what, const fs::path& p) {
  throw fs::filesystem_error(what, p, std::error_code(errno, std::generic_category()));
}

FileStatus from_stat(int rc, const struct stat& st, bool symlink) {
  FileStatus s;
  if (rc != 0) return s;
  s.exists = true;
  s.is_directory = S_ISDIR(st.st_mode);
  s.is_regular_file = S_ISREG(st.st_mode);
  s.is_symlink = symlink || S_ISLNK(st.st_mode);
  s.size = static_cast<std::uintmax_t>(st.st_size);
  s.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  s.device = static_cast<std::uint64_t>(st.st_dev);
  s.inode = static_cast<std::uint64_t>(st.st_ino);
  return s;
}

// Closes the descriptor on every path out of a scope.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

FileStatus RealFileSystem::status(const fs::path& p) const {
  struct stat st{};
  int rc = ::stat(p.c_str(), &st);
  FileStatus s = from_stat(rc, st, false);
  if (s.exists) {
    struct stat lst{};
    if (::lstat(p.c_str(), &lst) == 0) s.is_symlink = S_ISLNK(lst.st_mode);
  }
  return s;
}

FileStatus RealFileSystem::lstatus(const fs::path& p) const {
  struct stat st{};
  int rc = ::lstat(p.c_str(), &st);
  return from_stat(rc, st, false);
}

std::string RealFileSystem::read_file(const fs::path& p) const {
  Fd f{::open(p.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) throw_errno("read_file", p);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno("read_file", p);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

void RealFileSystem::write_file(const fs::path& p, const std::string& data, fs::perms mode) {
  Fd f{::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
              static_cast<mode_t>(mode) & 07777)};
  if (f.fd < 0) throw_errno("write_file", p);
  const char* cur = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(f.fd, cur, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno("write_file", p);
    }
    cur += n;
    left -= static_cast<std::size_t>(n);
  }
  int fd = f.fd;
  f.fd = -1;
  if (::close(fd) != 0) throw_errno("write_file", p);
}

void RealFileSystem::fsync_path(const fs::path& p) {
  Fd f{::open(p.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) throw_errno("fsync", p);
  if (::fsync(f.fd) != 0 && errno != EINVAL) throw_errno("fsync", p);
}

void RealFileSystem::rename(const fs::path& from, const fs::path& to) { fs::rename(from, to); }

void RealFileSystem::remove_file(const fs::path& p) {
  if (::unlink(p.c_str()) != 0) throw_errno("remove_file", p);
}

bool RealFileSystem::remove_empty_directory(const fs::path& p) {
  if (::rmdir(p.c_str()) == 0) return true;
  if (errno == ENOTEMPTY || errno == EEXIST) return false;
  throw_errno("remove_empty_directory", p);
}

void RealFileSystem::create_directories(const fs::path& p) { fs::create_directories(p); }

std::vector<std::string> RealFileSystem::list_directory(const fs::path& p) const {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(p)) names.push_back(entry.path().filename().string());
  return names;
}

fs::path RealFileSystem::resolve(const fs::path& p) const {
  return fs::weakly_canonical(fs::absolute(p));
}

void RealFileSystem::copy_file(const fs::path& from, const fs::path& to) {
  fs::copy_file(from, to, fs::copy_options::none);
}

}  // namespace quorvane
