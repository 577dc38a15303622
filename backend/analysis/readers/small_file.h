#pragma once
// Reading a small file, or the head of one, in a single read: one open, one
// read, one close. Previews of small files spend more on system calls than
// on their bytes, and the document libraries read a file from its path in
// many small pieces; a reader hands them these bytes instead.
// A read that returns less than it asked for is taken as the end of the
// file, as it is for a regular file: the file's size is then known without
// asking the open file for it. Only a read that fills its buffer leads to
// that question (and to the check that the file is a regular one).
// Thread-safe: pure functions (each call opens its own file); an OpenFile
// belongs to one thread.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace quorvane::analysis {

// Files of at most this many bytes are read whole by the document readers.
inline constexpr std::size_t SMALL_FILE_LIMIT = 256 * 1024;
// The first read of a small file: enough for most documents a preview
// meets, and cheap to set aside.
inline constexpr std::size_t FIRST_READ_LIMIT = 64 * 1024;

// A file opened for reading, closed with this object; get() is negative
// when the open failed.
class OpenFile {
 public:
  explicit OpenFile(const char* path);
  explicit OpenFile(const std::string& path) : OpenFile(path.c_str()) {}
  explicit OpenFile(const std::filesystem::path& p) : OpenFile(p.c_str()) {}
  ~OpenFile();
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  int get() const { return fd_; }
  std::optional<std::uint64_t> regular_size() const;  // nullopt unless a regular file

 private:
  int fd_;
};

// What the first read of an open file gave: up to `limit` bytes, and
// whether they are the whole file (the read ended short). nullopt when the
// read failed (a folder fails so).
struct FileStart {
  std::string bytes;
  bool whole = false;
};
std::optional<FileStart> read_file_start(const OpenFile& file, std::size_t limit);

struct FileHead {
  std::string bytes;                  // the first bytes, at most the limit asked for
  std::optional<std::uint64_t> size;  // the whole file's size, when asked for
};

// The whole file when it is a regular file of at most `limit` bytes;
// nullopt when it is larger, not a regular file, or cannot be opened or
// read (the caller then reads it its own way and meets the failure there).
// A file that ends within the first read is not asked for its size.
std::optional<std::string> read_small_file(const std::filesystem::path& p, std::size_t limit = SMALL_FILE_LIMIT);

// The first `limit` bytes of a file (fewer when it is shorter), and with
// `with_size` its size, for which it must be a regular file unless it ends
// within the first read; nullopt when it cannot be opened or read. Without
// the size nothing but the read is asked of the open file.
std::optional<FileHead> read_file_head(const std::filesystem::path& p, std::size_t limit, bool with_size);

}  // namespace quorvane::analysis
