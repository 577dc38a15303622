#pragma once
// A fresh temporary folder per test, removed with everything in it at the end.
#include <filesystem>
#include <string>

namespace quorvane::testing {

// The whole file's bytes; empty when it cannot be read.
std::string read_whole_file(const std::filesystem::path& p);

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& rel) const { return path_ / rel; }
  // Writes `content` to path()/rel, creating parent folders.
  std::filesystem::path write(const std::string& rel, const std::string& content) const;
  std::string read(const std::string& rel) const;

 private:
  std::filesystem::path path_;
};

}  // namespace quorvane::testing
