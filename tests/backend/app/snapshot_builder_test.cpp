/*
 * Small hand-written plans go through the snapshot builder, and the Json it returns is checked
 * field by field. The plan tests run over the same four scanned files, whose planner ids follow
 * scan order, so c.jpg shows up as F003. One test feeds stored items straight to the normaliser,
 * and another compares two snapshots and expects readable change lines. The session tests build
 * the whole page view: one applies a plan first and compares the text with a golden file, the
 * other leaves the plan out.
 */
#include "backend/app/planning/snapshot_builder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "backend/organize/plan_records.h"
#include "backend/shared/atomic_write.h"
#include "tests/backend/app/fake_planning_host.h"
#include "tests/support/child_process.h"
#include "backend/shared/built_from.h"

namespace quorvane {
namespace {

using testing::PlanningFixture;

const char* kScan =
    "a.pdf | file | 报销单 | 三月发票\nb.txt | file | 笔记 | 会议记录\nc.jpg | file | 截图 | 聊天截图\n"
    "d.zip | file | 安装包 | 旧版本";

// scan_lines and planner_items must come from the same text, because the tests name files by path
// in their moves and expect the matching ids back. The empty existing list makes numbering start
// at F001.
OrganizerSession small_session() {
  OrganizerSession s = OrganizerSession::from_dict(Json::parse(R"({
    "session_id": "0123456789abcdef0123456789abcdef", "target_dir": "/srv/quorvane-fixture/Downloads",
    "stage": "planning", "created_at": "2025-03-01T07:00:00+00:00", "updated_at": "2025-03-01T07:50:00+00:00",
    "placement": {"new_directory_root": " /srv/quorvane-fixture/Sorted ", "review_root": ""},
    "messages": [{"role": "system", "content": "sys"}, {"role": "user", "content": "整理一下"}],
    "assistant_message": {"role": "assistant", "content": "好的"},
    "user_constraints": ["合同不要动"], "strategy_note": "合同不要动"})"));
  s.scan_lines = kScan;
  s.planner_items = build_planner_items_from_scan_lines(kScan, Json::array());
  return s;
}

PendingPlan plan_of(std::vector<PlanMove> moves, std::vector<std::string> unresolved = {}) {
  PendingPlan p;
  p.moves = std::move(moves);
  p.unresolved_items = std::move(unresolved);
  return p;
}

std::vector<std::string> ids(const Json& list) {
  std::vector<std::string> out;
  for (auto& i : list) out.push_back(i["item_id"]);
  return out;
}

TEST(PlanSnapshot, CountsAndReadiness) {
  PlanningFixture f;
  OrganizerSession s = small_session();
  auto snap = [&](PendingPlan p) { return f.planning.snapshots().plan_snapshot(p, {}, kScan, s.planner_items, &s); };

  // Only a.pdf counts as a move, giving move_count 1 and one directory, Finance. c.jpg is listed
  // as unresolved but goes to Review, so it counts under review and doesn't block the precheck;
  // only its mapping_status still says unresolved.
  Json one = snap(plan_of(
      {{"a.pdf", "Finance/a.pdf", ""}, {"b.txt", "Review/b.txt", ""}, {"c.jpg", "Review/c.jpg", ""}}, {"c.jpg"}));
  EXPECT_EQ(one["stats"], Json::parse(R"({"move_count":1,"unresolved_count":0,"review_count":2,"directory_count":1})"));
  EXPECT_EQ(one["readiness"]["can_precheck"], true);
  ASSERT_EQ(one["groups"].size(), 1u);
  EXPECT_EQ(one["groups"][0]["directory"], "Finance");
  EXPECT_EQ(one["items"][2]["status"], "review");
  EXPECT_EQ(one["items"][2]["mapping_status"], "unresolved");

  // The same unresolved c.jpg aimed at an ordinary directory does block the precheck. It sits at
  // index 1 because b.txt has no move and so gets no item. The plan names it by path, the snapshot
  // by id F003.
  Json kept = snap(plan_of({{"a.pdf", "Finance/a.pdf", ""}, {"c.jpg", "Finance/c.jpg", ""}}, {"c.jpg"}));
  EXPECT_EQ(kept["items"][1]["status"], "unresolved");
  EXPECT_EQ(kept["unresolved_items"], Json::parse(R"(["F003"])"));
  EXPECT_EQ(kept["readiness"]["can_precheck"], false);

  // Nothing is unresolved here, yet the plan isn't ready: files sent to Review don't count as
  // moves, and at least one real move is needed.
  Json review = snap(plan_of({{"a.pdf", "Review/a.pdf", ""}, {"b.txt", "Review/b.txt", ""}}));
  EXPECT_EQ(review["stats"]["move_count"], 0);
  EXPECT_EQ(review["readiness"]["can_precheck"], false);

  // A target equal to the source path means the file stays put: its slot id is empty and its
  // mapping is skipped.
  Json stay = snap(plan_of({{"d.zip", "d.zip", ""}}));
  EXPECT_EQ(stay["items"][0]["target_slot_id"], "");
  EXPECT_EQ(stay["mappings"][0]["status"], "skipped");

  // A nested target yields one slot for the full path Projects/Web, not one for each level, so
  // directory_count is 1 as well.
  Json fresh = snap(plan_of({{"a.pdf", "Projects/Web/a.pdf", ""}}));
  ASSERT_EQ(fresh["target_slots"].size(), 1u);
  EXPECT_EQ(fresh["target_slots"][0]["slot_id"], "D001");
  EXPECT_EQ(fresh["target_slots"][0]["depth"], 1);
  EXPECT_EQ(fresh["target_slots"][0]["is_new"], true);
  EXPECT_EQ(fresh["stats"]["directory_count"], 1);
}

TEST(PlanSnapshot, ItemsSortByNumberWithoutSession) {
  PlanningFixture f;
  // The ids are given out of order. X1 has no F-number and sorts ahead of F001, whereas a plain
  // text sort would put it last.
  Json items =
      Json::parse(R"([{"planner_id":"F010","source_relpath":"j.txt"},{"planner_id":"F002","source_relpath":"b.txt"},
    {"planner_id":"F001","source_relpath":"a.txt"},{"planner_id":"X1","source_relpath":"x.txt"}])");
  // With no session and no scan text, the ids come from the item list alone and both placement
  // roots fall back to empty strings.
  Json snap = f.planning.snapshots().plan_snapshot(
      plan_of({{"j.txt", "D/j.txt", ""}, {"b.txt", "D/b.txt", ""}, {"a.txt", "D/a.txt", ""}, {"x.txt", "D/x.txt", ""}}),
      {}, "", items, nullptr);
  EXPECT_EQ(ids(snap["items"]), (std::vector<std::string>{"X1", "F001", "F002", "F010"}));
  EXPECT_EQ(ids(snap["mappings"]), (std::vector<std::string>{"X1", "F001", "F002", "F010"}));
  EXPECT_EQ(snap["placement"], Json::parse(R"({"new_directory_root":"","review_root":""})"));
}

TEST(PlanSnapshot, StoredItemNormalisation) {
  PlanningFixture f;
  Json slots = Json::array();
  // The state is derived from slots, and both are handed to the two calls below, so a slot added
  // by one call is visible to the next.
  SlotState state = SnapshotBuilder::target_slot_payload_state(slots);
  // Only an id is stored, so the path is taken from it with the backslash turned round, and the
  // display name is the last path part.
  Json item = f.planning.snapshots().normalize_plan_snapshot_item(
      Json::parse(R"({"item_id":"docs\\a.pdf","is_unresolved":true})"), slots, state, nullptr);
  EXPECT_EQ(item["source_relpath"], "docs/a.pdf");
  EXPECT_EQ(item["display_name"], "a.pdf");
  EXPECT_EQ(item["status"], "unresolved");
  EXPECT_EQ(item["mapping_status"], "unresolved");
  // No slot id is stored, so one is made from the target's directory: Old/Tools/d.zip gives
  // Old/Tools, appended to slots as D001. It is the first slot because the item above had no
  // target.
  Json older = f.planning.snapshots().normalize_plan_snapshot_item(
      Json::parse(R"({"item_id":"F004","source_relpath":"d.zip","target_relpath":"Old/Tools/d.zip"})"), slots, state,
      nullptr, "invalidated", std::string("invalidated"));
  EXPECT_EQ(older["target_slot_id"], "D001");
  EXPECT_EQ(older["status"], "invalidated");
  EXPECT_EQ(slots[0]["relpath"], "Old/Tools");
}

TEST(PlanSnapshot, ManualDiffLines) {
  Json slots = Json::parse(R"([{"slot_id":"D001","relpath":"Finance"},{"slot_id":"D002","relpath":"Docs"}])");
  // Both sides carry the same slot list, so the directory lines can only come from slots that
  // items use: Finance before, Docs after. b.txt stays in Review and yields no line.
  Json before = {{"items", Json::parse(R"j([{"item_id":"F001","display_name":"a.pdf","target_slot_id":"D001"},
      {"item_id":"F002","display_name":"b.txt","target_slot_id":"Review"},
      {"item_id":"F005","display_name":"Readme.TXT (1)","source_relpath":"Readme.TXT","target_slot_id":""}])j")},
                 {"target_slots", slots},
                 {"unresolved_items", Json::parse(R"(["F003"])")}};
  Json after = {{"items", Json::parse(R"j([{"item_id":"F001","display_name":"a.pdf","target_slot_id":"D002"},
      {"item_id":"F002","display_name":"b.txt","target_slot_id":"Review"},
      {"item_id":"F004","display_name":"d.zip","target_slot_id":""},
      {"item_id":"F005","display_name":"Readme.TXT (1)","source_relpath":"Readme.TXT","target_slot_id":"D002"}])j")},
                {"target_slots", slots},
                {"unresolved_items", Json::parse(R"(["F004"])")}};
  // The order is part of the check: directories, then moves, then resolved and new unresolved ids.
  // d.zip has an empty slot, so its target is just its own name.
  EXPECT_EQ(SnapshotBuilder::build_manual_sync_diff_lines(before, after),
            (std::vector<std::string>{
                "新增目录：Docs", "移除目录：Finance", "调整移动：a.pdf -> Docs/a.pdf", "新增移动：d.zip -> d.zip",
                // A case twin: shown apart by its display name, moved under its own.
                "调整移动：Readme.TXT -> Docs/Readme.TXT", "已解决待确认项：F003", "新增待确认项：F004"}));
  EXPECT_EQ(SnapshotBuilder::build_manual_sync_diff_lines(after, before).back(), "新增待确认项：F003");
  EXPECT_TRUE(SnapshotBuilder::build_manual_sync_diff_lines(after, after).empty());
  EXPECT_EQ(SnapshotBuilder::target_directory_from_snapshot_item(after["items"][0], slots), "Docs");
}

// The page's whole view of a session with items in every status.
TEST(SessionSnapshot, GoldenShape) {
  PlanningFixture f;
  OrganizerSession s = small_session();
  s.scanner_progress = Json{{"status", "completed"}, {"processed_count", 4}, {"total_count", 4}};
  // The four moves cover a planned move, a review, an unresolved file and one that stays; the
  // cycle below adds an invalidated item, F005.
  PendingPlan plan = plan_of({{"a.pdf", "Finance/a.pdf", ""},
                              {"b.txt", "Review/b.txt", ""},
                              {"c.jpg", "Finance/c.jpg", ""},
                              {"d.zip", "d.zip", ""}},
                             {"c.jpg"});
  plan.summary = "按用途整理";
  Json cycle = Json::parse(R"({"diff_summary":["refresh"],
      "invalidated_items":[{"item_id":"F005","source_relpath":"e.doc","target_slot_id":"D001"}]})");
  // This has to run before build_snapshot, since it puts the plan into the session. The stage
  // stays at planning because c.jpg is unresolved.
  f.planning.forms().apply_pending_plan_state(s, plan, cycle, false);
  EXPECT_EQ(s.stage, "planning");
  Json snapshot = f.planning.build_snapshot(s);

  std::string golden_path =
      std::string(quorvane::built_source_dir()) + "/tests/backend/app/golden/session_snapshot.json";
  std::ifstream in(golden_path);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string actual = dump_json_pretty(snapshot) + "\n";
  // The comparison is on text, so indentation, key order and the final newline all count. A golden
  // file that can't be opened reads as empty and also ends up here, with the actual output written
  // out for comparison.
  if (ss.str() != actual) {
    const auto out = quorvane::testing::build_output_dir() / "session_snapshot.actual.json";
    std::ofstream(out) << actual;
    ADD_FAILURE() << "snapshot differs from " << golden_path << "; actual written to " << out;
  }
  Json copy = snapshot;
  copy["messages"][0]["content"] = "changed";
  EXPECT_EQ((s.messages)[0]["content"], "sys") << "the snapshot is a copy";
}

TEST(SessionSnapshot, SessionWithoutPlan) {
  PlanningFixture f;
  OrganizerSession s = small_session();
  Json snapshot = f.planning.build_snapshot(s);
  EXPECT_EQ(snapshot["plan_snapshot"], SnapshotBuilder::empty_plan_snapshot());
  // Without a plan, stats is an empty object rather than a set of zero counts, so readers can't
  // assume move_count exists.
  EXPECT_EQ(snapshot["plan_snapshot"]["stats"], Json::object());
  // Adding or dropping a top-level key changes this count, and the golden file with it.
  EXPECT_EQ(snapshot.size(), 25u);
  // The session's messages are stored without ids; the snapshot supplies them.
  EXPECT_FALSE(snapshot["messages"][0]["id"].get<std::string>().empty());
  EXPECT_EQ(snapshot["strategy"].size(), 25u);
}

}  // namespace
}  // namespace quorvane
