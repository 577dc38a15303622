#include "backend/shared/file_system.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <semaphore.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

namespace quorvane {

fs::path folder_of(const fs::path& p) {
  fs::path parent = p.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

namespace {

[[noreturn]] void throw_errno(const std::string& what, const fs::path& p, int err = errno) {
  throw fs::filesystem_error(what, p, std::error_code(err, std::generic_category()));
}

[[noreturn]] void throw_errno2(const std::string& what, const fs::path& a, const fs::path& b, int err = errno) {
  throw fs::filesystem_error(what, a, b, std::error_code(err, std::generic_category()));
}

bool has_nul(const fs::path& p) { return p.native().find('\0') != std::string::npos; }

// The C form of a path; a NUL inside would cut it short, so refuse it.
const char* cpath(const std::string& what, const fs::path& p) {
  if (has_nul(p)) throw_errno(what, p, EINVAL);
  return p.c_str();
}

std::int64_t ns_of(const struct timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1000000000LL + t.tv_nsec; }

struct timespec timespec_of(std::int64_t ns) {
  struct timespec t {};
  t.tv_sec = static_cast<time_t>(ns / 1000000000LL);
  t.tv_nsec = static_cast<long>(ns % 1000000000LL);
  if (t.tv_nsec < 0) {
    t.tv_nsec += 1000000000L;
    t.tv_sec -= 1;
  }
  return t;
}

FileStatus from_stat(int rc, const struct stat& st) {
  FileStatus s;
  if (rc != 0) return s;
  s.exists = true;
  s.is_directory = S_ISDIR(st.st_mode);
  s.is_regular_file = S_ISREG(st.st_mode);
  s.is_symlink = S_ISLNK(st.st_mode);
  s.size = static_cast<std::uintmax_t>(st.st_size);
  s.mtime_ns = ns_of(st.st_mtim);
  s.atime_ns = ns_of(st.st_atim);
  s.device = static_cast<std::uint64_t>(st.st_dev);
  s.inode = static_cast<std::uint64_t>(st.st_ino);
  s.mode = static_cast<unsigned>(st.st_mode) & 07777u;
  return s;
}

// Closes the descriptor on every path out of a scope.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& other) noexcept : fd(other.fd) { other.fd = -1; }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd& operator=(Fd&& other) noexcept {
    std::swap(fd, other.fd);
    return *this;
  }
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

void write_all(int fd, const char* cur, std::size_t left, const fs::path& p, const char* what) {
  while (left > 0) {
    ssize_t n = ::write(fd, cur, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno(what, p);
    }
    cur += n;
    left -= static_cast<std::size_t>(n);
  }
}

class RealAppendFile final : public AppendFile {
 public:
  RealAppendFile(int fd, fs::path path) : fd_{fd}, path_(std::move(path)) {}

  void append(std::string_view data) override {
    write_all(fd_.fd, data.data(), data.size(), path_, "append");
    // A large file goes to the disk while the rest of it is written, so
    // its sync waits for the last part only (a 60 MB session file's sync
    // took 0.08 s after the last byte). Only a start: errors show at the sync.
    unsent_ += data.size();
    if (unsent_ >= kWritebackStep) {
      (void)::sync_file_range(fd_.fd, 0, 0, SYNC_FILE_RANGE_WRITE);
      unsent_ = 0;
    }
  }
  void sync_data() override {
    if (::fdatasync(fd_.fd) != 0) throw_errno("fdatasync", path_);
  }
  void truncate() override {
    if (::ftruncate(fd_.fd, 0) != 0) throw_errno("truncate", path_);
  }

 private:
  static constexpr std::size_t kWritebackStep = 8 << 20;
  Fd fd_;
  fs::path path_;
  std::size_t unsent_ = 0;  // bytes appended since writeback was last started
};

// Room ahead of the last record, and the size it grows by when used up: a
// sync then writes the file's size once per this many bytes of records.
constexpr off_t kLogRoom = 256 * 1024;

class RealLogFile final : public AppendFile {
 public:
  RealLogFile(int fd, fs::path path) : fd_{fd}, path_(std::move(path)) {
    struct stat st {};
    if (::fstat(fd_.fd, &st) != 0) throw_errno("open_log", path_);
    // Zeros left ahead by an earlier writer are not records.
    std::string text(static_cast<std::size_t>(st.st_size), '\0');
    read_at(text.data(), text.size(), 0);
    end_ = static_cast<off_t>(std::min(text.find('\0'), text.size()));
    if (end_ < st.st_size && ::ftruncate(fd_.fd, end_) != 0) throw_errno("open_log", path_);
    room_end_ = end_;
  }
  ~RealLogFile() override { (void)!::ftruncate(fd_.fd, end_); }  // tidy only: readers skip the zeros

  void append(std::string_view data) override {
    const off_t needed = end_ + static_cast<off_t>(data.size());
    if (needed > room_end_) {
      try {
        make_room(needed + kLogRoom);
      } catch (const fs::filesystem_error&) {
        // No room for the zeros (a nearly full disk): the record alone may still fit.
      }
    }
    write_at(data.data(), data.size(), end_);
    end_ = needed;
    room_end_ = std::max(room_end_, end_);
  }
  void sync_data() override {
    if (::fdatasync(fd_.fd) != 0) throw_errno("fdatasync", path_);
  }
  void truncate() override {
    if (::ftruncate(fd_.fd, 0) != 0) throw_errno("truncate", path_);
    end_ = room_end_ = 0;
  }

 private:
  // Zeros written, not a hole: a later write into a hole would change the
  // file's block map, which a sync then has to write.
  void make_room(off_t until) {
    static const std::string zeros(64 * 1024, '\0');
    while (room_end_ < until) {
      const std::size_t n = static_cast<std::size_t>(std::min<off_t>(until - room_end_, zeros.size()));
      write_at(zeros.data(), n, room_end_);
      room_end_ += static_cast<off_t>(n);
    }
  }
  void write_at(const char* data, std::size_t left, off_t at) {
    while (left > 0) {
      const ssize_t n = ::pwrite(fd_.fd, data, left, at);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw_errno("append", path_);
      }
      data += n;
      at += n;
      left -= static_cast<std::size_t>(n);
    }
  }
  void read_at(char* data, std::size_t left, off_t at) {
    while (left > 0) {
      const ssize_t n = ::pread(fd_.fd, data, left, at);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw_errno("open_log", path_);
      if (n == 0) break;
      data += n;
      at += n;
      left -= static_cast<std::size_t>(n);
    }
  }

  Fd fd_;
  fs::path path_;
  off_t end_ = 0;       // just after the last record
  off_t room_end_ = 0;  // zeros up to here
};

}  // namespace

FileStatus RealFileSystem::status(const fs::path& p) const {
  if (has_nul(p)) return {};
  // What is no link is its own target: one call then, a second only for a link.
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return {};
  if (!S_ISLNK(st.st_mode)) return from_stat(0, st);
  FileStatus s = from_stat(::stat(p.c_str(), &st), st);
  s.is_symlink = s.exists;
  return s;
}

FileStatus RealFileSystem::lstatus(const fs::path& p) const {
  if (has_nul(p)) return {};
  struct stat st {};
  int rc = ::lstat(p.c_str(), &st);
  return from_stat(rc, st);
}

namespace {

// Reads into out[used, limit) until it is full or the file ends; the new
// count of bytes in `out`.
std::size_t read_into(int fd, std::string& out, std::size_t used, std::size_t limit, const fs::path& p) {
  while (used < limit) {
    ssize_t n = ::read(fd, out.data() + used, limit - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno("read_file", p);
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  return used;
}

}  // namespace

std::string RealFileSystem::read_file(const fs::path& p) const {
  Fd f{::open(cpath("read_file", p), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) throw_errno("read_file", p);
  // Read straight into a buffer of the file's size: a large session file is
  // then neither grown step by step nor copied out of a bounce buffer.
  struct stat st {};
  std::size_t expected = ::fstat(f.fd, &st) == 0 && st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0;
  // One more, to see the end without another call; and room for the JSON
  // parser's padding past the end, which it would otherwise copy the text for.
  std::string out;
  out.reserve(expected + 1 + 64);
  out.resize(expected + 1);
  std::size_t used = read_into(f.fd, out, 0, out.size(), p);
  while (used == out.size()) {
    out.resize(out.size() + std::max<std::size_t>(out.size(), 65536));
    used = read_into(f.fd, out, used, out.size(), p);
  }
  out.resize(used);
  return out;
}

std::string RealFileSystem::read_file_head(const fs::path& p, std::size_t limit) const {
  Fd f{::open(cpath("read_file", p), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) throw_errno("read_file", p);
  std::string out(limit, '\0');
  out.resize(read_into(f.fd, out, 0, limit, p));
  return out;
}

void RealFileSystem::write_file(const fs::path& p, const std::string& data, fs::perms mode) {
  Fd f{::open(cpath("write_file", p), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode) & 07777)};
  if (f.fd < 0) throw_errno("write_file", p);
  write_all(f.fd, data.data(), data.size(), p, "write_file");
  int fd = f.fd;
  f.fd = -1;
  if (::close(fd) != 0) throw_errno("write_file", p);
}

void RealFileSystem::fsync_path(const fs::path& p) {
  Fd f{::open(cpath("fsync", p), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) throw_errno("fsync", p);
  if (::fsync(f.fd) != 0 && errno != EINVAL) throw_errno("fsync", p);
}

namespace {

Fd open_folder_to_sync(const fs::path& dir) {
  Fd f{::open(cpath("fsync", dir), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (f.fd < 0) throw_errno("fsync", dir);
  return f;
}

// 0, or the errno of a failed fdatasync (EINVAL: the file system has none).
int sync_folder(int fd) { return ::fdatasync(fd) != 0 && errno != EINVAL ? errno : 0; }

}  // namespace

// One thread that runs one fdatasync while its caller goes on: the device
// then takes a move's two flushes at once. A caller finding it busy syncs
// in its own thread. The hand-over is a pair of semaphores: posting to a
// side that is not waiting makes no system call, so a move costs one wake
// and the helper's one wait (a condition variable took a third call for its
// lock).
class RealFileSystem::SyncHelper {
 public:
  SyncHelper() {
    ::sem_init(&go_, 0, 0);
    ::sem_init(&done_, 0, 0);
  }
  ~SyncHelper() {
    if (thread_.joinable()) {
      fd_ = -1;  // stops the helper
      ::sem_post(&go_);
      thread_.join();
    }
    ::sem_destroy(&go_);
    ::sem_destroy(&done_);
  }

  // false when another caller's sync holds the thread.
  bool start(int fd) {
    if (busy_.exchange(true, std::memory_order_acquire)) return false;
    if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
    fd_ = fd;
    ::sem_post(&go_);
    return true;
  }

  // Waits for the sync start() handed over; its result as sync_folder's.
  int finish() {
    take(done_);
    const int error = error_;
    busy_.store(false, std::memory_order_release);
    return error;
  }

 private:
  static void take(sem_t& sem) {
    while (::sem_wait(&sem) != 0 && errno == EINTR) {}
  }

  void loop() {
    for (;;) {
      take(go_);
      if (fd_ < 0) return;
      error_ = sync_folder(fd_);
      ::sem_post(&done_);
    }
  }

  std::atomic<bool> busy_{false};  // between a start() and its finish()
  sem_t go_;
  sem_t done_;
  int fd_ = -1;  // handed over, like error_, through the semaphores
  int error_ = 0;
  std::thread thread_;  // started by the first start()
};

// Holds the folders open until both syncs are done. The first folder's
// sync runs on a helper (in the caller's thread at the start when none is
// free); the second's runs in the caller's thread when it waits: handing a
// sync to a sleeping thread and waking the caller again costs about as much
// as the sync, so two helpers take longer than one helper and the caller.
class RealFileSystem::BackgroundSync final : public PendingSync {
 public:
  // A folder to sync: open, or the errno its opening failed with.
  struct Folder {
    fs::path path;
    Fd fd;
    int error = 0;
  };

  // `second` without a descriptor or an error is `first` again.
  BackgroundSync(Folder first, Folder second, std::unique_ptr<SyncHelper> (&helpers)[2])
      : a_(std::move(first)), b_(std::move(second)) {
    if (a_.fd.fd < 0) return;
    for (auto& helper : helpers) {
      if (helper->start(a_.fd.fd)) {
        helper_a_ = helper.get();
        return;
      }
    }
    a_.error = sync_folder(a_.fd.fd);
  }
  ~BackgroundSync() override { finish(); }

  void wait() override {
    finish();
    if (a_.error) throw_errno("fsync", a_.path, a_.error);
    if (b_.error) throw_errno("fsync", b_.path, b_.error);
  }

 private:
  void finish() {
    if (b_.fd.fd >= 0 && !std::exchange(b_synced_, true)) b_.error = sync_folder(b_.fd.fd);
    if (helper_a_) a_.error = std::exchange(helper_a_, nullptr)->finish();
  }

  Folder a_;
  Folder b_;
  SyncHelper* helper_a_ = nullptr;
  bool b_synced_ = false;
};

RealFileSystem::RealFileSystem() : helpers_{std::make_unique<SyncHelper>(), std::make_unique<SyncHelper>()} {}
RealFileSystem::~RealFileSystem() = default;

void RealFileSystem::sync_entries(const fs::path& dir) {
  const Fd f = open_folder_to_sync(dir);
  if (const int error = sync_folder(f.fd)) throw_errno("fsync", dir, error);
}

std::unique_ptr<PendingSync> RealFileSystem::start_sync_entries_of(const fs::path& first, const fs::path& second) {
  BackgroundSync::Folder a{first, open_folder_to_sync(first)};
  BackgroundSync::Folder b{second, second != first ? open_folder_to_sync(second) : Fd()};
  return std::make_unique<BackgroundSync>(std::move(a), std::move(b), helpers_);
}

void RealFileSystem::rename(const fs::path& from, const fs::path& to) {
  if (::rename(cpath("rename", from), cpath("rename", to)) != 0) throw_errno2("rename", from, to);
}

// Linux returns from a rename onto the same file before any permission or
// lock check, so the probe would succeed whatever holds the file: asking is
// pointless here.
void RealFileSystem::rename_onto_itself(const fs::path&) {}

namespace {

// The parent in one call where the kernel can refuse every link on the way
// itself; nullopt where it cannot (older kernels, filtered calls).
std::optional<Fd> open_parent_in_one_call(const std::string& what, const fs::path& p, const fs::path& parent,
                                          int flags) {
  struct open_how how {};
  how.flags = static_cast<std::uint64_t>(flags) | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS;
  const char* dir = parent.empty() ? "." : parent.c_str();
  const long fd = ::syscall(SYS_openat2, AT_FDCWD, dir, &how, sizeof how);
  if (fd >= 0) return Fd{static_cast<int>(fd)};
  if (errno == ENOSYS || errno == EPERM) return std::nullopt;
  throw_errno(what, p);
}

// The directory that holds `p`, opened without following a link: in one
// call, or one component at a time from the root (or the working directory
// for a relative path) where the kernel cannot. A link on the way fails with
// ELOOP, a component that is no directory with ENOTDIR. The descriptor stays
// on that directory however it is renamed or replaced afterwards, so an
// operation relative to it cannot be redirected. `flags`: O_PATH, or
// O_RDONLY for a descriptor that can be synced as well.
Fd open_parent_nofollow(const std::string& what, const fs::path& p, int flags = O_PATH) {
  cpath(what, p);
  const fs::path parent = p.parent_path();
  for (const fs::path& part : parent.relative_path())
    if (part == "..") throw_errno(what, p, EINVAL);  // paths here are resolved
  if (std::optional<Fd> dir = open_parent_in_one_call(what, p, parent, flags)) return std::move(*dir);
  Fd dir{::open(p.is_absolute() ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC)};
  if (dir.fd < 0) throw_errno(what, p);
  for (const fs::path& part : parent.relative_path()) {
    const std::string name = part.string();
    if (name.empty() || name == ".") continue;
    int next = ::openat(dir.fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      int err = errno;
      struct stat st {};
      // O_PATH opens a link as itself, which O_DIRECTORY then refuses.
      if (err == ENOTDIR && ::fstatat(dir.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        err = ELOOP;
      throw_errno(what, p, err);
    }
    ::close(dir.fd);
    dir.fd = next;
  }
  if (flags == O_PATH) return dir;
  Fd opened{::openat(dir.fd, ".", flags | O_DIRECTORY | O_CLOEXEC)};
  if (opened.fd < 0) throw_errno(what, p);
  return opened;
}

std::string leaf_name(const std::string& what, const fs::path& p) {
  std::string name = p.filename().string();
  if (name.empty() || name == "." || name == "..") throw_errno(what, p, EINVAL);
  return name;
}

}  // namespace

namespace {

// rename_noreplace between two folders already opened.
void rename_noreplace_in(const Fd& from_dir, const Fd& to_dir, const fs::path& from, const fs::path& to) {
  const std::string a = leaf_name("rename", from);
  const std::string b = leaf_name("rename", to);
  if (::renameat2(from_dir.fd, a.c_str(), to_dir.fd, b.c_str(), RENAME_NOREPLACE) == 0) return;
  if (errno != EINVAL && errno != ENOSYS) throw_errno2("rename", from, to);
  // A file system without the flag: claim the name first, so that nothing
  // that appears there meanwhile is replaced.
  struct stat st {};
  if (::fstatat(from_dir.fd, a.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) throw_errno2("rename", from, to);
  if (S_ISDIR(st.st_mode)) {
    if (::mkdirat(to_dir.fd, b.c_str(), 0700) != 0) throw_errno2("rename", from, to);
    if (::renameat(from_dir.fd, a.c_str(), to_dir.fd, b.c_str()) != 0) {  // replaces only our own empty placeholder
      int err = errno;
      ::unlinkat(to_dir.fd, b.c_str(), AT_REMOVEDIR);
      throw_errno2("rename", from, to, err);
    }
    return;
  }
  if (::linkat(from_dir.fd, a.c_str(), to_dir.fd, b.c_str(), 0) != 0) throw_errno2("rename", from, to);
  if (::unlinkat(from_dir.fd, a.c_str(), 0) != 0) {
    int err = errno;
    ::unlinkat(to_dir.fd, b.c_str(), 0);
    throw_errno2("rename", from, to, err);
  }
}

}  // namespace

void RealFileSystem::rename_noreplace(const fs::path& from, const fs::path& to) {
  rename_noreplace_in(open_parent_nofollow("rename", from), open_parent_nofollow("rename", to), from, to);
}

std::unique_ptr<PendingSync> RealFileSystem::rename_noreplace_and_sync(const fs::path& from, const fs::path& to) {
  // Folders opened to be read serve the rename and the syncs alike; one we
  // may search but not read is opened as a path, which cannot be synced (so
  // its sync fails in wait(), as its opening would).
  const auto open_folder = [](const fs::path& p) {
    BackgroundSync::Folder folder{folder_of(p)};
    try {
      folder.fd = open_parent_nofollow("rename", p, O_RDONLY);
    } catch (const fs::filesystem_error& e) {
      if (e.code() != std::errc::permission_denied) throw;
      folder.fd = open_parent_nofollow("rename", p);
      folder.error = EACCES;
    }
    return folder;
  };
  BackgroundSync::Folder from_dir = open_folder(from);
  BackgroundSync::Folder to_dir = open_folder(to);
  rename_noreplace_in(from_dir.fd, to_dir.fd, from, to);
  const auto syncable = [](BackgroundSync::Folder folder) {
    if (folder.error) folder.fd = Fd();
    return folder;
  };
  BackgroundSync::Folder a = syncable(std::move(to_dir));
  BackgroundSync::Folder b = from_dir.path != a.path ? syncable(std::move(from_dir)) : BackgroundSync::Folder{a.path};
  return std::make_unique<BackgroundSync>(std::move(a), std::move(b), helpers_);
}

void RealFileSystem::remove_file(const fs::path& p) {
  if (::unlink(cpath("remove_file", p)) != 0) throw_errno("remove_file", p);
}

bool RealFileSystem::remove_empty_directory(const fs::path& p) {
  if (::rmdir(cpath("remove_empty_directory", p)) == 0) return true;
  if (errno == ENOTEMPTY || errno == EEXIST) return false;
  throw_errno("remove_empty_directory", p);
}

void RealFileSystem::create_directories(const fs::path& p) {
  cpath("create_directories", p);
  fs::create_directories(p);
}

bool RealFileSystem::make_directory(const fs::path& p, fs::perms mode) {
  const Fd dir = open_parent_nofollow("make_directory", p);
  const std::string name = leaf_name("make_directory", p);
  if (::mkdirat(dir.fd, name.c_str(), static_cast<mode_t>(mode) & 07777) == 0) return true;
  if (errno == EEXIST) return false;
  throw_errno("make_directory", p);
}

std::vector<std::string> RealFileSystem::list_directory(const fs::path& p) const {
  cpath("list_directory", p);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(p)) names.push_back(entry.path().filename().string());
  return names;
}

fs::path RealFileSystem::resolve(const fs::path& p) const {
  cpath("resolve", p);
  return fs::weakly_canonical(fs::absolute(p));
}

void RealFileSystem::copy_file(const fs::path& from, const fs::path& to) {
  cpath("copy_file", from);
  cpath("copy_file", to);
  fs::copy_file(from, to, fs::copy_options::none);
}

void RealFileSystem::copy_file_data(const fs::path& from, const fs::path& to) {
  Fd in{::open(cpath("copy", from), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
  if (in.fd < 0) throw_errno2("copy", from, to);
  struct stat st {};
  if (::fstat(in.fd, &st) != 0) throw_errno2("copy", from, to);
  if (!S_ISREG(st.st_mode)) throw_errno2("copy", from, to, EINVAL);
  Fd out{::open(cpath("copy", to), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
  if (out.fd < 0) throw_errno2("copy", from, to);
  try {
    char buf[1 << 16];
    for (;;) {
      ssize_t n = ::read(in.fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw_errno2("copy", from, to);
      }
      if (n == 0) break;
      write_all(out.fd, buf, static_cast<std::size_t>(n), to, "copy");
    }
    if (::fchown(out.fd, st.st_uid, st.st_gid) != 0) {
      // Another owner needs privileges; the copy stays ours.
    }
    if (::fchmod(out.fd, st.st_mode & 07777) != 0) throw_errno2("copy", from, to);
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::futimens(out.fd, times) != 0) throw_errno2("copy", from, to);
    int fd = out.fd;
    out.fd = -1;
    if (::close(fd) != 0) throw_errno2("copy", from, to);
  } catch (...) {
    ::unlink(to.c_str());
    throw;
  }
}

void RealFileSystem::create_symlink(const fs::path& target, const fs::path& link) {
  if (::symlink(cpath("symlink", target), cpath("symlink", link)) != 0) throw_errno2("symlink", target, link);
}

fs::path RealFileSystem::read_symlink(const fs::path& p) const {
  cpath("read_symlink", p);
  return fs::read_symlink(p);
}

void RealFileSystem::set_mode(const fs::path& p, unsigned mode) {
  if (::chmod(cpath("chmod", p), static_cast<mode_t>(mode & 07777u)) != 0) throw_errno("chmod", p);
}

void RealFileSystem::set_times(const fs::path& p, std::int64_t atime_ns, std::int64_t mtime_ns) {
  struct timespec times[2] = {timespec_of(atime_ns), timespec_of(mtime_ns)};
  if (::utimensat(AT_FDCWD, cpath("utimensat", p), times, AT_SYMLINK_NOFOLLOW) != 0) throw_errno("utimensat", p);
}

std::unique_ptr<AppendFile> RealFileSystem::open_append(const fs::path& p, fs::perms mode) {
  int fd =
      ::open(cpath("open_append", p), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, static_cast<mode_t>(mode) & 07777);
  if (fd < 0) throw_errno("open_append", p);
  return std::make_unique<RealAppendFile>(fd, p);
}

std::unique_ptr<AppendFile> RealFileSystem::open_log(const fs::path& p, fs::perms mode) {
  const int fd = ::open(cpath("open_log", p), O_RDWR | O_CREAT | O_CLOEXEC, static_cast<mode_t>(mode) & 07777);
  if (fd < 0) throw_errno("open_log", p);
  return std::make_unique<RealLogFile>(fd, p);
}

namespace {

// A sync that ran before its handle was made, with what it threw.
class FinishedSync final : public PendingSync {
 public:
  explicit FinishedSync(std::exception_ptr error) : error_(std::move(error)) {}
  void wait() override {
    if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
  }

 private:
  std::exception_ptr error_;
};

}  // namespace

std::string FileSystem::read_file_head(const fs::path& p, std::size_t limit) const {
  std::string text = read_file(p);
  if (text.size() > limit) text.resize(limit);
  return text;
}

std::unique_ptr<PendingSync> FileSystem::start_sync_entries_of(const fs::path& first, const fs::path& second) {
  std::exception_ptr error;
  try {
    sync_entries(first);
    if (second != first) sync_entries(second);
  } catch (...) {
    error = std::current_exception();
  }
  return std::make_unique<FinishedSync>(std::move(error));
}

std::unique_ptr<PendingSync> FileSystem::rename_noreplace_and_sync(const fs::path& from, const fs::path& to) {
  rename_noreplace(from, to);
  try {
    return start_sync_entries_of(folder_of(to), folder_of(from));
  } catch (...) {
    return std::make_unique<FinishedSync>(std::current_exception());
  }
}

}  // namespace quorvane
