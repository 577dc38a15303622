#include "backend/analysis/readers/small_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace quorvane::analysis {
namespace {

// Reads up to `length` bytes from the start; false on a read error. With
// `until_short` a read that returns less than asked ends it (the end of a
// regular file: no second call to find nothing more).
bool read_from_start(int fd, char* out, std::size_t length, bool until_short, std::size_t& done) {
  done = 0;
  while (done < length) {
    const ssize_t n = ::pread(fd, out + done, length - done, static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    const bool short_read = static_cast<std::size_t>(n) < length - done;
    done += static_cast<std::size_t>(n);
    if (until_short && short_read) break;
  }
  return true;
}

}  // namespace

OpenFile::OpenFile(const std::filesystem::path& p) : fd_(::open(p.c_str(), O_RDONLY | O_CLOEXEC)) {}

OpenFile::~OpenFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<std::uint64_t> OpenFile::regular_size() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

std::optional<std::string> read_small_file(const std::filesystem::path& p, std::size_t limit) {
  OpenFile file(p);
  if (file.get() < 0) return std::nullopt;
  std::optional<std::uint64_t> size = file.regular_size();
  if (!size || *size > limit) return std::nullopt;
  // Sized by what the file holds, not by the limit.
  std::string bytes(static_cast<std::size_t>(*size), '\0');
  std::size_t got = 0;
  if (!read_from_start(file.get(), bytes.data(), bytes.size(), false, got) || got != bytes.size()) return std::nullopt;
  return bytes;
}

std::optional<FileHead> read_file_head(const std::filesystem::path& p, std::size_t limit, bool with_size) {
  OpenFile file(p);
  if (file.get() < 0) return std::nullopt;
  FileHead head;
  if (with_size) {
    head.size = file.regular_size();
    if (!head.size) return std::nullopt;
  }
  // Left unset: zeroing the whole limit would cost more than a small file's read.
  const auto buf = std::make_unique_for_overwrite<char[]>(limit ? limit : 1);
  std::size_t got = 0;
  if (!read_from_start(file.get(), buf.get(), limit, true, got)) return std::nullopt;
  head.bytes.assign(buf.get(), got);
  return head;
}

}  // namespace quorvane::analysis
