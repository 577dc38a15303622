/*
 * Drives icon sessions through the service and checks its results from three sides: the JSON
 * snapshot a call returns, the files under root(), and the events sent to subscribers. A session
 * is created from folder paths, and its targets are then appended, replaced, removed or rescanned,
 * with folder records keeping their ids while their path stays. Refusals are compared by message
 * and error kind. Some steps change the disk directly between calls, so the order of edit and call
 * matters.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/shared/errors.h"
#include "tests/backend/icon_workbench/icon_fixture.h"
#include "tests/support/wait.h"

namespace quorvane::icon_testing {
namespace {

// A non-string element makes get throw, so a malformed list fails the test instead of being
// compared.
std::vector<std::string> texts(const Json& list) { return list.get<std::vector<std::string>>(); }

using IconSessionsTest = IconTest;

TEST_F(IconSessionsTest, CreateNormalisesAndDeduplicatesTargets) {
  const std::string work = folder("Work");
  folder("work");  // another folder on this platform, where letter case counts
  // Five spellings leave two targets in first-seen order. The trailing slash and "/./" fall away,
  // " Work " is trimmed and adds no third entry, and "Work/../work" resolves to the separate
  // lower-case folder.
  const Json s = create({work, work + "/", work + "/./", " Work ", work + "/../work"});
  EXPECT_EQ(texts(s["target_paths"]), (std::vector<std::string>{work, (work_ / "work").string()}));
  ASSERT_EQ(s["folders"].size(), 2u);
  EXPECT_EQ(s["folders"][0]["folder_name"], "Work");
  EXPECT_EQ(s["folder_count"], 2);
  EXPECT_EQ(s["ready_count"], 0);
  EXPECT_TRUE(fs::exists(root() / "sessions" / (s["session_id"].get<std::string>() + ".json")));
}

TEST_F(IconSessionsTest, CreateRefusalsStoreNothing) {
  write_file(work_ / "file.txt", "x");
  EXPECT_EQ(refusal([&] { create({}); }, ErrorKind::InvalidInput), "至少选择 1 个目标文件夹。");
  // A good folder comes before each bad path, so one bad entry has to refuse the whole request. A
  // blank, a regular file and a missing path share one message.
  for (const std::string& bad : {std::string("  "), (work_ / "file.txt").string(), (work_ / "missing").string()})
    EXPECT_EQ(refusal([&] { create({folder("ok"), bad}); }, ErrorKind::InvalidInput), "目标文件夹不存在。") << bad;
  EXPECT_TRUE(fs::is_empty(root() / "sessions"));
}

TEST_F(IconSessionsTest, TargetUpdatesKeepRecordsAndRemovePreviews) {
  const std::string a = folder("a"), b = folder("b"), c = folder("c");
  const Json s = create({a, b});
  const std::string id = s["session_id"];
  const std::string a_id = folder_of(s, "a")["folder_id"], b_id = folder_of(s, "b")["folder_id"];
  write_file(root() / "previews" / id / b_id / "v1.png", "png");

  // The mode is trimmed and lower-cased. a + "/" matches the record already held, so just c is
  // added, at the end.
  const Json appended = icons().update_session_targets(id, {a + "/", c}, "  APPEND ");
  EXPECT_EQ(texts(appended["target_paths"]), (std::vector<std::string>{a, b, c}));
  EXPECT_EQ(folder_of(appended, "a")["folder_id"], a_id);

  // Subscribing after the append makes the replace event the first one in the queue.
  auto events = icons().subscribe(id);
  const Json replaced = icons().update_session_targets(id, {a}, "replace");
  EXPECT_EQ(texts(replaced["target_paths"]), (std::vector<std::string>{a}));
  EXPECT_EQ(replaced["folders"][0]["folder_id"], a_id);
  EXPECT_FALSE(fs::exists(root() / "previews" / id / b_id));
  auto event = events->pop(testing::kHangGuard);
  ASSERT_TRUE(event);
  EXPECT_EQ((*event)["event_type"], "icon.targets.updated");
  EXPECT_EQ((*event)["mode"], "replace");
  // Replacing a, b, c with a alone removes b and c.
  EXPECT_EQ((*event)["removed_ids"].size(), 2u);
  EXPECT_EQ((*event)["session_snapshot"], replaced);

  // An empty list is valid for "replace" and clears the session.
  const Json emptied = icons().update_session_targets(id, {}, "replace");
  EXPECT_TRUE(emptied["folders"].empty());
  EXPECT_TRUE(emptied["target_paths"].empty());

  const std::string before = read_file(root() / "sessions" / (id + ".json"));
  EXPECT_EQ(refusal([&] { icons().update_session_targets(id, {a}, "merge"); }, ErrorKind::InvalidInput),
            "不支持的目标更新模式。");
  // With both faults present, the empty list is reported before the unknown mode.
  EXPECT_EQ(refusal([&] { icons().update_session_targets(id, {}, "merge"); }, ErrorKind::InvalidInput),
            "至少选择 1 个目标文件夹。");
  EXPECT_EQ(read_file(root() / "sessions" / (id + ".json")), before);
  EXPECT_EQ(refusal([&] { icons().update_session_targets("nope", {a}, "append"); }, ErrorKind::NotFound),
            "ICON_SESSION_NOT_FOUND");
}

TEST_F(IconSessionsTest, RemoveTargetAndRescan) {
  const std::string a = folder("a"), b = folder("b");
  const Json s = create({a, b});
  const std::string id = s["session_id"];
  EXPECT_EQ(refusal([&] { icons().remove_session_target(id, "nofolder"); }, ErrorKind::NotFound),
            "ICON_FOLDER_NOT_FOUND");
  const Json removed = icons().remove_session_target(id, folder_of(s, "b")["folder_id"]);
  EXPECT_EQ(texts(removed["target_paths"]), (std::vector<std::string>{a}));

  // Moving the folder away makes its path vanish. The scan keeps the record and marks it, and
  // clears that mark once the folder is back.
  fs::rename(a, work_ / "moved");
  Json scanned = icons().scan_session(id);
  EXPECT_EQ(scanned["folders"][0]["last_error"], "目标文件夹不存在。");
  fs::rename(work_ / "moved", a);
  scanned = icons().scan_session(id);
  EXPECT_TRUE(scanned["folders"][0]["last_error"].is_null());
  // Another problem text survives a rescan.
  icons().update_folder_prompt(id, scanned["folders"][0]["folder_id"], "p");
  // Edits the stored record behind the service. The scan then returns this text, so it reads the
  // file again and clears no error but its own.
  Json stored = Json::parse(read_file(root() / "sessions" / (id + ".json")));
  stored["folders"][0]["last_error"] = "别的问题";
  write_file(root() / "sessions" / (id + ".json"), stored.dump());
  EXPECT_EQ(icons().scan_session(id)["folders"][0]["last_error"], "别的问题");
}

TEST_F(IconSessionsTest, ListClampsTheLimitAndCountsPerSession) {
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    ids.push_back(create({folder("a"), folder("b"), folder("c")})["session_id"]);
    // Gives each session a different time, so that latest-first order is well defined.
    clock_.advance_seconds(1);
  }
  // Three sessions exist. -5 is raised to 1, while 0 is not treated as a small limit and still
  // returns all 3.
  struct Case {
    long long limit;
    std::size_t count;
  } cases[] = {{0, 3}, {-5, 1}, {500, 3}, {2, 2}};
  for (const Case& c : cases) EXPECT_EQ(icons().list_sessions(c.limit)["sessions"].size(), c.count) << c.limit;
  const Json item = icons().list_sessions(20)["sessions"][0];
  EXPECT_EQ(item["session_id"], ids.back());
  EXPECT_EQ(item["target_count"], 3);
  // A list entry carries two of the three paths, so the full number has to come from target_count.
  EXPECT_EQ(item["target_paths"].size(), 2u);
  EXPECT_TRUE(item["last_action_type"].is_null());
  std::vector<std::string> keys;
  // The expected order is not alphabetical, so Json must keep insertion order.
  for (auto& [k, v] : item.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"session_id", "created_at", "updated_at", "target_count", "folder_count",
                                            "ready_count", "applied_count", "error_count", "target_paths",
                                            "last_action_type", "last_action_message", "last_action_at"}));
}

TEST_F(IconSessionsTest, EventsReachOnlyTheirSessionsCurrentSubscribers) {
  const std::string a = folder("a");
  // Both sessions target the same folder, so events must be routed by session id and not by path.
  const std::string one = create({a})["session_id"], two = create({a})["session_id"];
  auto mine = icons().subscribe(one), other = icons().subscribe(two);
  icons().update_session_targets(one, {folder("b")}, "append");
  // Subscribed after the update, so it must not receive a replay of it.
  auto late = icons().subscribe(one);
  EXPECT_TRUE(mine->pop(testing::kHangGuard));
  // Absence can be shown only by waiting, hence a short timeout here and the long guard where an
  // event is due.
  EXPECT_FALSE(other->pop(std::chrono::milliseconds(20)));
  EXPECT_FALSE(late->pop(std::chrono::milliseconds(20)));
  icons().unsubscribe(one, mine);
  icons().unsubscribe(two, other);
  icons().unsubscribe(one, late);

  EXPECT_EQ(icons().delete_session(one), (Json{{"status", "deleted"}, {"session_id", one}}));
  EXPECT_EQ(refusal([&] { icons().delete_session(one); }, ErrorKind::NotFound), "ICON_SESSION_NOT_FOUND");
  EXPECT_EQ(refusal([&] { icons().get_session(one); }, ErrorKind::NotFound), "ICON_SESSION_NOT_FOUND");
}

}  // namespace
}  // namespace quorvane::icon_testing
