// Task records: defaults, the derived absolute path and the JSON form.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "backend/domain/task_records.h"

namespace quorvane {
namespace {

TEST(DomainModels, AbsolutePath) {
  SourceRef ref{"F001", "a.jpg", "file", "/data", "photos/a.jpg"};
  EXPECT_EQ(ref.absolute_path(), std::filesystem::path("/data/photos/a.jpg"));
  ref.relpath = "";
  EXPECT_EQ(ref.absolute_path(), std::filesystem::path("/data"));
}

// An aliased item ("a/one.txt" of the folder /src/a) lies at its path inside
// the origin; the stored form keeps that path and omits it when unused.
TEST(DomainModels, AliasedItemLiesAtItsPathInsideTheOrigin) {
  SourceRef ref{"F001", "one.txt", "file", "/src/a", "a/one.txt"};
  EXPECT_FALSE(ref.to_dict().contains("origin_relpath"));
  ref.origin_relpath = "one.txt";
  EXPECT_EQ(ref.absolute_path(), std::filesystem::path("/src/a/one.txt"));
  const SourceRef back = SourceRef::from_dict(ref.to_dict());
  EXPECT_EQ(back, ref);
  EXPECT_EQ(back.relpath, "a/one.txt");
}

TEST(DomainModels, DefaultsAndStoredForm) {
  MappingEntry m{"F001", "", "skipped"};
  EXPECT_FALSE(m.user_overridden);
  EXPECT_FALSE(m.original_status);
  OrganizeTask task;
  task.task_id = "t";
  EXPECT_EQ(
      task.to_dict().dump(),
      R"({"task_id":"t","sources":[],"targets":[],"mappings":[],"strategy":{},"user_constraints":[],"phase":"setup"})");

  TargetSlot slot = TargetSlot::from_dict(Json::parse(
      R"({"slot_id": "D001", "display_name": null, "real_path": "/t", "depth": null, "is_new": 1,
          "children": [{"slot_id": "D002", "real_path": "/t/c", "depth": 1}, 7]})"));
  EXPECT_EQ(slot.display_name, "");
  EXPECT_EQ(slot.depth, 0);
  EXPECT_TRUE(slot.is_new);
  ASSERT_EQ(slot.children.size(), 1u);
  EXPECT_EQ(slot.children[0].depth, 1);
  EXPECT_EQ(TargetSlot::from_dict(slot.to_dict()), slot);

  SourceRef ref =
      SourceRef::from_dict(Json::parse(R"({"ref_id": "F001", "relpath": "a", "confidence": "0.5", "unknown": 1})"));
  EXPECT_EQ(ref.confidence, 0.5);
  EXPECT_EQ(ref.to_dict()["size_bytes"], nullptr);
  EXPECT_FALSE(MappingEntry::from_dict(Json::parse(R"({"confidence": "high"})")).confidence);
}

}  // namespace
}  // namespace quorvane
