/*
 * Puts new content in place of a file and reads whole files, with plain POSIX calls. The bytes go
 * into a randomly named sibling, are synced and closed, and only then renamed over the target. A
 * copy first reads its source completely into memory and then takes the same path. Failures come
 * back as codes taken from errno.
 */
#include "desktop/src/icon_apply/replace_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "backend/shared/core/random_id.h"
#include "desktop/src/common/host_error.h"

namespace quorvane::desktop {

namespace fs = std::filesystem;

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

}  // namespace

bool path_entry_exists(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

std::string error_text(const std::error_code& error) {
  if (error.category() == std::generic_category() || error.category() == std::system_category())
    return os_error_text(error.value());
  return error.message();
}

ReplaceOutcome replace_file(const fs::path& target, std::string_view bytes) {
  fs::path temp = target;
  temp += "." + random_hex(8) + ".tmp";
  // O_EXCL refuses a name that is already there, so a clash on the random suffix reports Create
  // and leaves the other file alone.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return {ReplaceOutcome::Step::Create, last_error()};
  // The error comes in as an argument, so errno is read before close and unlink can change it.
  auto fail = [&](std::error_code ec) {
    ::close(fd);
    ::unlink(temp.c_str());
    return ReplaceOutcome{ReplaceOutcome::Step::Write, ec};
  };
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_error());
    }
    // write may take only a part: of 100000 bytes it might accept 65536, and the next round sends
    // the other 34464.
    done += static_cast<size_t>(n);
  }
  // On disk before it takes the old file's place.
  if (::fsync(fd) != 0) return fail(last_error());
  if (::close(fd) != 0) {
    std::error_code ec = last_error();
    ::unlink(temp.c_str());
    return {ReplaceOutcome::Step::Write, ec};
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    std::error_code ec = last_error();
    ::unlink(temp.c_str());
    return {ReplaceOutcome::Step::Write, ec};
  }
  return {};
}

std::error_code read_whole_file(const fs::path& path, std::string& bytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return last_error();
  // Cleared only once the file is open: a failed open leaves the caller's string alone, a failed
  // read leaves the part read so far.
  bytes.clear();
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::error_code ec = last_error();
      ::close(fd);
      return ec;
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return {};
}

ReplaceOutcome replace_file_with_copy(const fs::path& source, const fs::path& destination) {
  std::string bytes;
  if (auto ec = read_whole_file(source, bytes)) return {ReplaceOutcome::Step::Create, ec};
  return replace_file(destination, bytes);
}

}  // namespace quorvane::desktop
