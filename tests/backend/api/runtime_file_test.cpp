/*
 * Checks the life of the service's runtime file on a real file system: what is written at a start
 * and when a stopping service may delete it. Writing is compared byte for byte, which a clock that
 * stands still makes possible. Deleting is tried against files of other owners and broken files,
 * and the returned flag has to agree with what is left on disk.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "backend/api/runtime_file.h"
#include "backend/shared/core/json.h"
#include "tests/support/temp_dir.h"

namespace quorvane::api {
namespace {

namespace fs = std::filesystem;

class FixedClock : public Clock {
 public:
  // The sum gives 2025-03-01 08:15:30 UTC, the started_at expected below.
  TimePoint now() const override {
    return std::chrono::sys_days{std::chrono::year{2025} / 3 / 1} + std::chrono::hours{8} + std::chrono::minutes{15} +
           std::chrono::seconds{30};
  }
};

TEST(RuntimeFile, WrittenExactly) {
  testing::TempDir tmp;
  RealFileSystem fs;
  FixedClock clock;
  const fs::path path = tmp / "output/runtime/backend.json";
  // The folders output/runtime are not made beforehand, so the write has to create them.
  EXPECT_EQ(write_backend_runtime(fs, path, "http://127.0.0.1:8766", "127.0.0.1", 8766, {42, "分类-id"}, clock), path);
  // The text fixes key order, two-space indent, unescaped non-ASCII characters and no newline at
  // the end.
  EXPECT_EQ(tmp.read("output/runtime/backend.json"),
            "{\n  \"base_url\": \"http://127.0.0.1:8766\",\n  \"host\": \"127.0.0.1\",\n  \"port\": 8766,\n"
            "  \"pid\": 42,\n  \"started_at\": \"2025-03-01T08:15:30+00:00\",\n  \"instance_id\": \"分类-id\"\n}");
  // This write goes over the file of the first one.
  write_backend_runtime(fs, path, "b", "h", 1, {42, std::nullopt}, clock);
  EXPECT_TRUE(Json::parse(tmp.read("output/runtime/backend.json"))["instance_id"].is_null());
  for (const auto& e : fs::directory_iterator(tmp / "output/runtime")) EXPECT_NE(e.path().extension(), ".tmp");
}

TEST(RuntimeFile, ClearedOnlyWhenOurs) {
  struct Case {
    const char* name;
    std::string content;
    RuntimeOwner owner;
    bool removed;
  };
  // A differing pid keeps the file, and text "42" differs from the number 42. Instances count as
  // different only when both are non-empty: "j" against "i" keeps the file, "j" against "" does
  // not. Content that is no JSON object names no owner and is removed.
  const std::vector<Case> cases = {
      {"other pid", R"({"pid": 7, "instance_id": "i"})", {42, "i"}, false},
      {"own pid, other instance", R"({"pid": 42, "instance_id": "j"})", {42, "i"}, false},
      {"own pid, same instance", R"({"pid": 42, "instance_id": "i"})", {42, "i"}, true},
      {"own pid, file instance empty", R"({"pid": 42, "instance_id": ""})", {42, "i"}, true},
      {"own pid, file instance missing", R"({"pid": 42})", {42, "i"}, true},
      {"own pid, own instance unset", R"({"pid": 42, "instance_id": "j"})", {42, std::nullopt}, true},
      {"own pid, own instance empty", R"({"pid": 42, "instance_id": "j"})", {42, ""}, true},
      {"no pid, same instance", R"({"instance_id": "i"})", {42, "i"}, true},
      {"null pid, other instance", R"({"pid": null, "instance_id": "j"})", {42, "i"}, false},
      {"pid as text", R"({"pid": "42"})", {42, "i"}, false},
      {"not json", "{broken", {42, "i"}, true},
      {"not an object", "[1]", {42, "i"}, true},
  };
  for (const auto& c : cases) {
    testing::TempDir tmp;
    RealFileSystem fs;
    auto path = tmp.write("backend.json", c.content);
    EXPECT_EQ(clear_backend_runtime(fs, path, c.owner), c.removed) << c.name;
    EXPECT_EQ(fs::exists(path), !c.removed) << c.name;
  }
  testing::TempDir tmp;
  RealFileSystem fs;
  // A file already gone is reported as not removed, without an error.
  EXPECT_FALSE(clear_backend_runtime(fs, tmp / "missing.json", {42, "i"}));
}

}  // namespace
}  // namespace quorvane::api
