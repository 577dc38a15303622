/*
 * Stands in for the real file system and can make a chosen operation on a chosen path fail. Each
 * override first passes its own name and one path to a shared check, which asks the test's
 * predicate and throws if it says so; otherwise the call goes on to the real file system held as a
 * member. The check comes first, so a refused call has touched nothing on disk. Until a test sets
 * a predicate, nothing is refused.
 */
#pragma once
// A file system that passes every call to the real one, except the calls
// that `fail_on` names: those throw the file-system error a refusing disk
// gives (permission denied by default). Lets a test fail one step that a
// root-run test could not make fail with file modes.
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "backend/shared/file_system.h"

namespace quorvane::testing {

class FailingFileSystem : public ForwardingFileSystem {
 public:
  // The base is given the same member that the overrides below call directly, so an operation not
  // overridden here has no check in front of it.
  FailingFileSystem() : ForwardingFileSystem(real_) {}

  // (operation name as in FileSystem, path) -> whether this call fails.
  std::function<bool(const std::string&, const fs::path&)> fail_on = [](const std::string&, const fs::path&) {
    return false;
  };
  // Read at the moment of the throw, so a test can change it between calls, for example to
  // std::errc::no_space_on_device.
  std::errc error = std::errc::permission_denied;

  FileStatus status(const fs::path& p) const override {
    check("status", p);
    return real_.status(p);
  }
  FileStatus lstatus(const fs::path& p) const override {
    check("lstatus", p);
    return real_.lstatus(p);
  }
  std::string read_file(const fs::path& p) const override {
    check("read_file", p);
    return real_.read_file(p);
  }
  void write_file(const fs::path& p, const std::string& data, fs::perms mode) override {
    check("write_file", p);
    real_.write_file(p, data, mode);
  }
  void fsync_path(const fs::path& p) override {
    check("fsync_path", p);
    real_.fsync_path(p);
  }
  void rename(const fs::path& from, const fs::path& to) override {
    // Operations with two paths are checked by the path they create or replace. A predicate that
    // looks for the source of a rename therefore does not match.
    check("rename", to);
    real_.rename(from, to);
  }
  void remove_file(const fs::path& p) override {
    check("remove_file", p);
    real_.remove_file(p);
  }
  bool remove_empty_directory(const fs::path& p) override {
    check("remove_empty_directory", p);
    return real_.remove_empty_directory(p);
  }
  void create_directories(const fs::path& p) override {
    check("create_directories", p);
    real_.create_directories(p);
  }
  std::vector<std::string> list_directory(const fs::path& p) const override {
    check("list_directory", p);
    return real_.list_directory(p);
  }
  fs::path resolve(const fs::path& p) const override {
    check("resolve", p);
    return real_.resolve(p);
  }
  void copy_file(const fs::path& from, const fs::path& to) override {
    check("copy_file", to);
    real_.copy_file(from, to);
  }
  void rename_noreplace(const fs::path& from, const fs::path& to) override {
    check("rename_noreplace", to);
    real_.rename_noreplace(from, to);
  }
  bool make_directory(const fs::path& p, fs::perms mode) override {
    check("make_directory", p);
    return real_.make_directory(p, mode);
  }
  void copy_file_data(const fs::path& from, const fs::path& to) override {
    check("copy_file_data", to);
    real_.copy_file_data(from, to);
  }
  void create_symlink(const fs::path& target, const fs::path& link) override {
    check("create_symlink", link);
    real_.create_symlink(target, link);
  }
  fs::path read_symlink(const fs::path& p) const override {
    check("read_symlink", p);
    return real_.read_symlink(p);
  }
  void set_mode(const fs::path& p, unsigned mode) override {
    check("set_mode", p);
    real_.set_mode(p, mode);
  }
  void set_times(const fs::path& p, std::int64_t atime_ns, std::int64_t mtime_ns) override {
    check("set_times", p);
    real_.set_times(p, atime_ns, mtime_ns);
  }
  std::unique_ptr<AppendFile> open_append(const fs::path& p, fs::perms mode) override {
    // Only the opening can be refused here; fail_on is not asked again for writes through the
    // returned object.
    check("open_append", p);
    return real_.open_append(p, mode);
  }

 private:
  void check(const std::string& operation, const fs::path& p) const {
    // The operation name becomes the message of the exception and p its first path. An emptied
    // fail_on would throw std::bad_function_call here instead.
    if (fail_on(operation, p)) throw fs::filesystem_error(operation, p, std::make_error_code(error));
  }

  RealFileSystem real_;
};

}  // namespace quorvane::testing
