#include "backend/app/sources/source_safety.h"

#include <gtest/gtest.h>

#include <map>

#include "tests/support/failing_file_system.h"
#include "tests/support/temp_dir.h"

namespace quorvane {
namespace {

// One folder that the disk shows under a second name (a bind mount, say):
// its key differs, but it is the same directory.
class AliasedFolder final : public testing::FailingFileSystem {
 public:
  fs::path alias, target;
  FileStatus status(const fs::path& p) const override {
    return FailingFileSystem::status(p == alias ? target : p);
  }
};

// The table's own cases are tested with it; here: what the source check
// adds (blank and NUL, the root, the data root as a directory source).
TEST(SourceSafety, Refusals) {
  testing::TempDir dir;
  dir.write("data/a.txt", "x");
  dir.write("elsewhere/b.txt", "x");
  dir.write("home/u/Downloads/c.txt", "x");
  const std::string data = (dir / "data").string();
  AliasedFolder files;
  files.alias = dir / "elsewhere";
  files.target = dir / "data";
  ProcessEnvironment env(std::map<std::string, std::string>{{"HOME", (dir / "home/u").string()}});
  ProtectedFolders table(env, dir / "data", files);
  SourceSafety safety(table, files);

  struct Case {
    std::string path, type;
    std::optional<std::string> reason;
  };
  const Case cases[] = {
      {"  ", "directory", "SOURCE_PATH_EMPTY"},
      {data + std::string(1, '\0') + "x", "directory", "SOURCE_PATH_EMPTY"},
      {"/", "directory", "SOURCE_PATH_DRIVE_ROOT"},
      {data, "directory", "SOURCE_PATH_PROJECT_ROOT"},
      {data + "/", "directory", "SOURCE_PATH_PROJECT_ROOT"},
      {(dir / "elsewhere").string(), "directory", "SOURCE_PATH_PROJECT_ROOT"},  // same folder, other name
      {data, "file", "SOURCE_PATH_SYSTEM_PROTECTED"},  // not as a folder source, but still the data root
      {data + "/a.txt", "file", "SOURCE_PATH_SYSTEM_PROTECTED"},
      {dir.path().string(), "directory", "SOURCE_PATH_SYSTEM_PROTECTED"},  // contains the data root
      {"/etc", "directory", "SOURCE_PATH_SYSTEM_PROTECTED"},
      {"/etc/passwd", "file", "SOURCE_PATH_SYSTEM_PROTECTED"},
      {"~", "directory", "SOURCE_PATH_SYSTEM_PROTECTED"},
      {"~/Downloads", "directory", std::nullopt},
      {"~/Downloads/c.txt", "file", std::nullopt},
      {(dir / "missing").string(), "directory", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(safety.unsafe_source_path_reason(c.path, c.type), c.reason) << c.path;
}

}  // namespace
}  // namespace quorvane
