#pragma once
// File-system interface used by stores, execution and rollback so that tests
// can fail or "crash" at any step. Errors are reported by throwing
// std::filesystem::filesystem_error (or std::system_error) from the real
// implementation; fakes may throw the same to simulate failures.
// Thread-safe: implementations must allow concurrent calls.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quorvane {

namespace fs = std::filesystem;

struct FileStatus {
  bool exists = false;
  bool is_directory = false;
  bool is_regular_file = false;
  bool is_symlink = false;
  std::uintmax_t size = 0;
  std::int64_t mtime_ns = 0;  // modification time, ns since the epoch
  std::uint64_t device = 0;
  std::uint64_t inode = 0;  // with `device`: the same file under another name
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  virtual FileStatus status(const fs::path& p) const = 0;   // follows links
  virtual FileStatus lstatus(const fs::path& p) const = 0;  // does not follow
  bool exists(const fs::path& p) const { return status(p).exists; }
  bool is_directory(const fs::path& p) const { return status(p).is_directory; }

  virtual std::string read_file(const fs::path& p) const = 0;
  // Writes (creating or truncating) with the given permission bits on creation.
  virtual void write_file(const fs::path& p, const std::string& data, fs::perms mode) = 0;
  virtual void fsync_path(const fs::path& p) = 0;  // a file or a directory
  virtual void rename(const fs::path& from, const fs::path& to) = 0;  // replaces `to`
  virtual void remove_file(const fs::path& p) = 0;
  virtual bool remove_empty_directory(const fs::path& p) = 0;  // false when not empty
  virtual void create_directories(const fs::path& p) = 0;
  // Names of the entries of a directory (no "." or ".."), unsorted.
  virtual std::vector<std::string> list_directory(const fs::path& p) const = 0;
  // Resolves links whether or not the path exists (weakly canonical).
  virtual fs::path resolve(const fs::path& p) const = 0;
  virtual void copy_file(const fs::path& from, const fs::path& to) = 0;  // never overwrites
};

// The real file system; one instance is wired in main.
class RealFileSystem final : public FileSystem {
 public:
  FileStatus status(const fs::path& p) const override;
  FileStatus lstatus(const fs::path& p) const override;
  std::string read_file(const fs::path& p) const override;
  void write_file(const fs::path& p, const std::string& data, fs::perms mode) override;
  void fsync_path(const fs::path& p) override;
  void rename(const fs::path& from, const fs::path& to) override;
  void remove_file(const fs::path& p) override;
  bool remove_empty_directory(const fs::path& p) override;
  void create_directories(const fs::path& p) override;
  std::vector<std::string> list_directory(const fs::path& p) const override;
  fs::path resolve(const fs::path& p) const override;
  void copy_file(const fs::path& from, const fs::path& to) override;
};

}  // namespace quorvane
