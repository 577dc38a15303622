#pragma once
// File-system interface used by stores, execution and rollback so that tests
// can fail or "crash" at any step. Errors are reported by throwing
// std::filesystem::filesystem_error (or std::system_error) from the real
// implementation; fakes may throw the same to simulate failures. A path that
// holds a NUL byte names nothing: queries see nothing there, operations fail
// with EINVAL (the C library would silently cut the path short).
// Thread-safe: implementations must allow concurrent calls; one AppendFile is
// used by one thread at a time.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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
  std::int64_t atime_ns = 0;  // access time, ns since the epoch
  std::uint64_t device = 0;
  std::uint64_t inode = 0;  // with `device`: the same file under another name
  unsigned mode = 0;        // permission bits (07777)
  // Platform file attributes (cloud-placeholder flags and the like); this
  // platform has none, so the real implementation always gives 0.
  std::uint32_t file_attributes = 0;
};

// A file opened for appending, as a write-ahead log uses it.
class AppendFile {
 public:
  virtual ~AppendFile() = default;
  // Appends the bytes in one write at the end of the file.
  virtual void append(std::string_view data) = 0;
  virtual void sync_data() = 0;  // fdatasync
  virtual void truncate() = 0;   // back to empty
};

// The folder holding `p`: its parent, or "." for a bare name.
fs::path folder_of(const fs::path& p);

// A sync under way (FileSystem::start_sync_entries_of); one thread uses it.
class PendingSync {
 public:
  virtual ~PendingSync() = default;
  virtual void wait() = 0;  // at most once
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  virtual FileStatus status(const fs::path& p) const = 0;   // follows links
  virtual FileStatus lstatus(const fs::path& p) const = 0;  // does not follow
  bool exists(const fs::path& p) const { return status(p).exists; }
  bool is_directory(const fs::path& p) const { return status(p).is_directory; }

  virtual std::string read_file(const fs::path& p) const = 0;
  // At most the first `limit` bytes of a file (all of a shorter one); this
  // default reads the whole file.
  virtual std::string read_file_head(const fs::path& p, std::size_t limit) const;
  // Writes (creating or truncating) with the given permission bits on creation.
  virtual void write_file(const fs::path& p, const std::string& data, fs::perms mode) = 0;
  virtual void fsync_path(const fs::path& p) = 0;  // a file or a directory
  // Makes a folder's entries durable, not necessarily its own times (a
  // rename in it is then durable): cheaper than fsync_path where the
  // platform tells the two apart.
  virtual void sync_entries(const fs::path& dir) { fsync_path(dir); }
  // Begins syncing the entries of two folders (one sync when they are the
  // same), `first` first when they are taken in turn. The real file system
  // returns while the first folder's sync runs, so the caller can work
  // meanwhile, and syncs the second in wait() (both at once then): a move
  // between folders waits for about one sync, not two. The others sync
  // before returning. wait() throws what failed (`first`'s error before
  // `second`'s); destroying the handle waits as well and drops the error.
  virtual std::unique_ptr<PendingSync> start_sync_entries_of(const fs::path& first, const fs::path& second);
  virtual void rename(const fs::path& from, const fs::path& to) = 0;  // replaces `to`
  // Renames an existing `p` onto its own name, which changes nothing but
  // fails (a permission error) where another program holds the file and the
  // platform refuses that. This default calls rename(p, p).
  virtual void rename_onto_itself(const fs::path& p) { rename(p, p); }
  // Renames without ever replacing: fails with EEXIST when anything is at
  // `to` at that moment, EXDEV when the two lie on different file systems.
  // A link is renamed as a link. The folders on the way to either path are
  // opened one by one without following links (the paths are resolved
  // ones): a link among them fails with ELOOP, so a folder swapped for a
  // link cannot redirect the move.
  virtual void rename_noreplace(const fs::path& from, const fs::path& to) = 0;
  // rename_noreplace, then start_sync_entries_of(to's folder, from's
  // folder) begun on the folders the rename went through: the real file
  // system syncs those very folders even when one of them is renamed or
  // swapped for a link right after. Throws what the rename threw; a sync
  // that could not begin fails in wait().
  virtual std::unique_ptr<PendingSync> rename_noreplace_and_sync(const fs::path& from, const fs::path& to);
  virtual void remove_file(const fs::path& p) = 0;             // also a link, never its target
  virtual bool remove_empty_directory(const fs::path& p) = 0;  // false when not empty
  virtual void create_directories(const fs::path& p) = 0;
  // One directory; false when something already exists at `p`. The folders
  // on the way are opened as rename_noreplace opens them (no link followed).
  virtual bool make_directory(const fs::path& p, fs::perms mode) = 0;
  // Names of the entries of a directory (no "." or ".."), unsorted.
  virtual std::vector<std::string> list_directory(const fs::path& p) const = 0;
  // Resolves links whether or not the path exists (weakly canonical).
  virtual fs::path resolve(const fs::path& p) const = 0;
  virtual void copy_file(const fs::path& from, const fs::path& to) = 0;  // never overwrites
  // Copies a regular file (never through a link) to a new file `to`, created
  // exclusively, with the source's permission bits, owner where allowed, and
  // access and modification times. No sync: the caller syncs.
  virtual void copy_file_data(const fs::path& from, const fs::path& to) = 0;
  virtual void create_symlink(const fs::path& target, const fs::path& link) = 0;
  virtual fs::path read_symlink(const fs::path& p) const = 0;
  virtual void set_mode(const fs::path& p, unsigned mode) = 0;  // follows links
  // Access and modification times of `p` itself (a final link is not followed).
  virtual void set_times(const fs::path& p, std::int64_t atime_ns, std::int64_t mtime_ns) = 0;
  // Opens (creating with `mode`) a file for appending.
  virtual std::unique_ptr<AppendFile> open_append(const fs::path& p, fs::perms mode) = 0;
  // Opens (creating with `mode`) a write-ahead log, appended to and read back
  // only by this program. The real one keeps zero bytes ahead of the last
  // record, so a sync after an append writes the record, not the file's size
  // as well; readers stop at the first NUL byte. An existing log goes on
  // after its last record.
  virtual std::unique_ptr<AppendFile> open_log(const fs::path& p, fs::perms mode) { return open_append(p, mode); }
};

// The real file system; one instance is wired in main.
class RealFileSystem final : public FileSystem {
 public:
  RealFileSystem();
  ~RealFileSystem() override;
  RealFileSystem(const RealFileSystem&) = delete;
  RealFileSystem& operator=(const RealFileSystem&) = delete;

  FileStatus status(const fs::path& p) const override;
  FileStatus lstatus(const fs::path& p) const override;
  std::string read_file(const fs::path& p) const override;
  std::string read_file_head(const fs::path& p, std::size_t limit) const override;
  void write_file(const fs::path& p, const std::string& data, fs::perms mode) override;
  void fsync_path(const fs::path& p) override;
  void sync_entries(const fs::path& dir) override;  // fdatasync
  std::unique_ptr<PendingSync> start_sync_entries_of(const fs::path& first, const fs::path& second) override;
  void rename(const fs::path& from, const fs::path& to) override;
  void rename_onto_itself(const fs::path& p) override;  // never fails here
  void rename_noreplace(const fs::path& from, const fs::path& to) override;
  std::unique_ptr<PendingSync> rename_noreplace_and_sync(const fs::path& from, const fs::path& to) override;
  void remove_file(const fs::path& p) override;
  bool remove_empty_directory(const fs::path& p) override;
  void create_directories(const fs::path& p) override;
  bool make_directory(const fs::path& p, fs::perms mode) override;
  std::vector<std::string> list_directory(const fs::path& p) const override;
  fs::path resolve(const fs::path& p) const override;
  void copy_file(const fs::path& from, const fs::path& to) override;
  void copy_file_data(const fs::path& from, const fs::path& to) override;
  void create_symlink(const fs::path& target, const fs::path& link) override;
  fs::path read_symlink(const fs::path& p) const override;
  void set_mode(const fs::path& p, unsigned mode) override;
  void set_times(const fs::path& p, std::int64_t atime_ns, std::int64_t mtime_ns) override;
  std::unique_ptr<AppendFile> open_append(const fs::path& p, fs::perms mode) override;
  std::unique_ptr<AppendFile> open_log(const fs::path& p, fs::perms mode) override;

 private:
  class SyncHelper;
  class BackgroundSync;
  // Two threads, so both syncs of a move run while its caller works on.
  std::unique_ptr<SyncHelper> helpers_[2];
};

// Passes every call on to another file system; tests derive from it and
// override only the calls they fail, count or stop at. rename_onto_itself
// stays the default, so an override of rename sees the probe.
class ForwardingFileSystem : public FileSystem {
 public:
  explicit ForwardingFileSystem(FileSystem& inner) : inner_(inner) {}

  FileStatus status(const fs::path& p) const override { return inner_.status(p); }
  FileStatus lstatus(const fs::path& p) const override { return inner_.lstatus(p); }
  std::string read_file(const fs::path& p) const override { return inner_.read_file(p); }
  void write_file(const fs::path& p, const std::string& data, fs::perms mode) override {
    inner_.write_file(p, data, mode);
  }
  void fsync_path(const fs::path& p) override { inner_.fsync_path(p); }
  void rename(const fs::path& from, const fs::path& to) override { inner_.rename(from, to); }
  void rename_noreplace(const fs::path& from, const fs::path& to) override { inner_.rename_noreplace(from, to); }
  void remove_file(const fs::path& p) override { inner_.remove_file(p); }
  bool remove_empty_directory(const fs::path& p) override { return inner_.remove_empty_directory(p); }
  void create_directories(const fs::path& p) override { inner_.create_directories(p); }
  bool make_directory(const fs::path& p, fs::perms mode) override { return inner_.make_directory(p, mode); }
  std::vector<std::string> list_directory(const fs::path& p) const override { return inner_.list_directory(p); }
  fs::path resolve(const fs::path& p) const override { return inner_.resolve(p); }
  void copy_file(const fs::path& from, const fs::path& to) override { inner_.copy_file(from, to); }
  void copy_file_data(const fs::path& from, const fs::path& to) override { inner_.copy_file_data(from, to); }
  void create_symlink(const fs::path& target, const fs::path& link) override { inner_.create_symlink(target, link); }
  fs::path read_symlink(const fs::path& p) const override { return inner_.read_symlink(p); }
  void set_mode(const fs::path& p, unsigned mode) override { inner_.set_mode(p, mode); }
  void set_times(const fs::path& p, std::int64_t atime_ns, std::int64_t mtime_ns) override {
    inner_.set_times(p, atime_ns, mtime_ns);
  }
  std::unique_ptr<AppendFile> open_append(const fs::path& p, fs::perms mode) override {
    return inner_.open_append(p, mode);
  }

 protected:
  FileSystem& inner() const { return inner_; }

 private:
  FileSystem& inner_;
};

}  // namespace quorvane
