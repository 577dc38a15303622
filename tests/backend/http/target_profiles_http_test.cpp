/*
 * Takes target profiles through their life over HTTP: refused creations, two profiles created, a
 * rename, a delete and the answers for unknown ids. It is one test on one service, and the later
 * steps use the ids and the list order left by the earlier ones.
 */
#include <gtest/gtest.h>

#include "tests/backend/http/service_fixture.h"

namespace quorvane::testing {
namespace {

TEST(TargetProfilesHttp, CreateListPatchDelete) {
  TempDir root;
  RunningService service(root.path());

  const Reply blank = service.post("/api/target-profiles", Json{{"name", "  "}});
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(blank.text, R"({"error_code":"TARGET_PROFILE_NAME_REQUIRED"})");
  // The error's loc leads to the missing field: entry 0 of directories, member path.
  const Reply bad_dir = service.post("/api/target-profiles", Json{{"name", "x"}, {"directories", {{{"label", "a"}}}}});
  EXPECT_EQ(bad_dir.status, 422);
  EXPECT_EQ(bad_dir.body["detail"][0]["loc"], Json::parse(R"(["body","directories",0,"path"])"));

  // The name comes back without its outer blanks, and the directory with a blank path is dropped,
  // so two sent become one stored.
  const Reply first = service.post(
      "/api/target-profiles",
      Json{{"name", " 工作 "}, {"directories", {{{"path", "/tmp/a"}, {"description", "文档"}}, {{"path", " "}}}}});
  ASSERT_EQ(first.status, 200) << first.text;
  const std::string first_id = first.body["item"]["profile_id"];
  EXPECT_EQ(first_id.size(), 32u);
  EXPECT_EQ(first.body["item"]["name"], "工作");
  EXPECT_EQ(first.body["item"]["directories"].size(), 1u);
  // Over a second apart, so the order in the list does not hang on two nearly equal times.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  const Reply second = service.post("/api/target-profiles", Json{{"name", "照片"}});
  const std::string second_id = second.body["item"]["profile_id"];

  Reply list = service.call("GET", "/api/target-profiles");
  ASSERT_EQ(list.body["items"].size(), 2u);
  EXPECT_EQ(list.body["items"][0]["profile_id"], second_id);  // newest first

  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  const Json rename{{"name", "工作区"}};
  const Reply patched = service.call("PATCH", "/api/target-profiles/" + first_id, &rename);
  ASSERT_EQ(patched.status, 200);
  EXPECT_EQ(patched.body["item"]["name"], "工作区");
  EXPECT_EQ(patched.body["item"]["directories"].size(), 1u);  // kept
  list = service.call("GET", "/api/target-profiles");
  // The older profile leads after its rename: the list goes by last change, not by creation.
  EXPECT_EQ(list.body["items"][0]["profile_id"], first_id);

  EXPECT_EQ(service.call("PATCH", "/api/target-profiles/nope", &rename).text,
            R"({"detail":"TARGET_PROFILE_NOT_FOUND"})");
  const Reply deleted = service.call("DELETE", "/api/target-profiles/" + second_id);
  EXPECT_EQ(deleted.body, (Json{{"status", "deleted"}, {"profile_id", second_id}}));
  const Reply again = service.call("DELETE", "/api/target-profiles/" + second_id);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.text, R"({"detail":"TARGET_PROFILE_NOT_FOUND"})");
}

}  // namespace
}  // namespace quorvane::testing
