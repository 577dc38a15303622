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

class FailingFileSystem : public FileSystem {
 public:
  // (operation name as in FileSystem, path) -> whether this call fails.
  std::function<bool(const std::string&, const fs::path&)> fail_on = [](const std::string&, const fs::path&) {
    return false;
  };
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

 private:
  void check(const std::string& operation, const fs::path& p) const {
    if (fail_on(operation, p)) throw fs::filesystem_error(operation, p, std::make_error_code(error));
  }

  RealFileSystem real_;
};

}  // namespace quorvane::testing
