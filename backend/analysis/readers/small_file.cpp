#include "backend/analysis/readers/small_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

namespace quorvane::analysis {
namespace {

// Reads up to `length` bytes from `offset`; false on a read error. With
// `until_short` a read that returns less than asked ends it (the end of a
// regular file: no second call to find nothing more).
bool read_at(int fd, char* out, std::size_t length, std::size_t offset, bool until_short, std::size_t& done) {
  done = 0;
  while (done < length) {
    const ssize_t n = ::pread(fd, out + done, length - done, static_cast<off_t>(offset + done));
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

// With only a head and the size to find, a larger file is asked for its
// size after reading this much.
constexpr std::size_t kSizeRead = 4 * 1024;

}  // namespace

// Not blocking: a pipe's open would wait for a writer. Its pread then fails
// (ESPIPE), so nothing is taken from a pipe, and the caller's stat tells.
OpenFile::OpenFile(const char* path) : fd_(::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK)) {}

OpenFile::~OpenFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<std::uint64_t> OpenFile::regular_size() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

std::optional<FileStart> read_file_start(const OpenFile& file, std::size_t limit) {
  // Left unset: zeroing the whole limit would cost more than a small file's read.
  const auto buf = std::make_unique_for_overwrite<char[]>(limit ? limit : 1);
  std::size_t got = 0;
  if (!read_at(file.get(), buf.get(), limit, 0, true, got)) return std::nullopt;
  return FileStart{std::string(buf.get(), got), got < limit};
}

std::optional<std::string> read_small_file(const std::filesystem::path& p, std::size_t limit) {
  OpenFile file(p);
  if (file.get() < 0) return std::nullopt;
  // One byte over the limit tells a file larger than it.
  std::optional<FileStart> start = read_file_start(file, std::min(limit + 1, FIRST_READ_LIMIT));
  if (!start) return std::nullopt;
  if (start->whole) return std::move(start->bytes);
  std::optional<std::uint64_t> size = file.regular_size();
  if (!size || *size > limit || *size < start->bytes.size()) return std::nullopt;
  // The rest, sized by what the file holds, not by the limit.
  std::string bytes = std::move(start->bytes);
  const std::size_t have = bytes.size();
  bytes.resize(static_cast<std::size_t>(*size));
  std::size_t got = 0;
  if (!read_at(file.get(), bytes.data() + have, bytes.size() - have, have, false, got) || have + got != bytes.size())
    return std::nullopt;
  return bytes;
}

std::optional<FileHead> read_file_head(const std::filesystem::path& p, std::size_t limit, bool with_size) {
  OpenFile file(p);
  if (file.get() < 0) return std::nullopt;
  std::optional<FileStart> start = read_file_start(file, with_size ? std::max(limit, kSizeRead) : limit);
  if (!start) return std::nullopt;
  FileHead head;
  if (with_size) {
    head.size = start->whole ? std::optional<std::uint64_t>(start->bytes.size()) : file.regular_size();
    if (!head.size) return std::nullopt;
    if (start->bytes.size() > limit) start->bytes.resize(limit);
  }
  head.bytes = std::move(start->bytes);
  return head;
}

}  // namespace quorvane::analysis
