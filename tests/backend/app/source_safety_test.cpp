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

TEST(SourceSafety, Refusals) {
  testing::TempDir dir;
  dir.write("work/a.txt", "x");
  dir.write("elsewhere/b.txt", "x");
  const std::string work = (dir / "work").string();
  AliasedFolder files;
  files.alias = dir / "elsewhere";
  files.target = dir / "work";
  ProcessEnvironment env(std::map<std::string, std::string>{{"SystemRoot", (dir / "sys").string()}});
  SourceSafety safety(env, files, dir / "work");

  struct Case {
    std::string path, type;
    std::optional<std::string> reason;
  };
  const Case cases[] = {
      {"  ", "directory", "SOURCE_PATH_EMPTY"},
      {"/", "directory", "SOURCE_PATH_DRIVE_ROOT"},
      {work, "directory", "SOURCE_PATH_PROJECT_ROOT"},
      {work + "/", "directory", "SOURCE_PATH_PROJECT_ROOT"},
      {(dir / "elsewhere").string(), "directory", "SOURCE_PATH_PROJECT_ROOT"},  // same folder, other name
      {work, "file", std::nullopt},  // only a directory source is the working folder
      {work + "/a.txt", "file", std::nullopt},
      {(dir / "sys").string(), "directory", "SOURCE_PATH_SYSTEM_PROTECTED"},
      {(dir / "sys/x").string(), "file", "SOURCE_PATH_SYSTEM_PROTECTED"},
      {(dir / "missing").string(), "directory", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(safety.unsafe_source_path_reason(c.path, c.type), c.reason) << c.path;
}

}  // namespace
}  // namespace quorvane
