/*
 * Runs stored session fixtures through the repairs made on load, then checks the plan, progress
 * and planning context that result. The repairs change the session in place, in a fixed order: a
 * dead planner run is interrupted first, then an old schema is marked stale, and only a session
 * that passes both has its plan checked. Later tests start from such a repaired session to follow
 * manual edits against the last AI plan, and planner events from the progress record to the host.
 * Each test builds its own PlanningFixture, whose host records what was saved and sent and whose
 * clock the tests set.
 */
#include "backend/app/planning/planning_state.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "backend/app/planning/precheck_issues.h"
#include "backend/organize/plan_records.h"
#include "tests/backend/app/fake_planning_host.h"
#include "backend/shared/built_from.h"

namespace quorvane {
namespace {

using testing::PlanningFixture;

// The path is taken from the built source directory, so the tests do not depend on the working
// directory. A missing file yields an empty text, on which the parse throws and fails the test.
Json read_json(const std::string& rel) {
  std::ifstream in(std::string(quorvane::built_source_dir()) + "/tests/backend/app/" + rel);
  std::stringstream ss;
  ss << in.rdbuf();
  return Json::parse(ss.str());
}

OrganizerSession fixture(const std::string& name) {
  return OrganizerSession::from_dict(read_json("fixtures/planning/" + name + ".json"));
}

// The session must have a pending plan, since it is dereferenced without a check. The texts keep
// the order of the moves, which some tests compare by position.
std::vector<std::string> move_texts(const OrganizerSession& s) {
  std::vector<std::string> out;
  for (auto& m : s.pending_plan->moves) out.push_back(m.source + " -> " + m.target);
  return out;
}

// This process began a run of the session that no longer runs, while the
// record (as `s` holds it) still says running.
void ran_here(PlanningFixture& f, const OrganizerSession& s) {
  // begin writes to the session it is given, so it gets a copy and the caller's progress record
  // stays as loaded. Only the process's own note of the run, found by session id, is left behind.
  OrganizerSession run = s;
  f.planning.progress().begin(run);
  f.planning.progress().end_run(s.session_id);
}

// Each row shows how far the repairs get. An interruption or a stale schema ends the load before
// the plan check, so plan_checked is false there. The completed session also has an old schema but
// is exempt, and goes on to the check.
TEST(LoadRepairs, RunInOrderOverStoredSessions) {
  struct Case {
    const char* file;
    bool ran_here;  // the running planner record is of a run this process began
    bool changed;
    bool plan_checked;  // the repairs reached the plan check
    const char* stage;
    const char* first_move;  // shows whether the identifier repair ran in this load
  };
  for (auto& c : std::vector<Case>{
           // (the snapshot of the recorded "session.interrupted" event repairs the ids in memory)
           {"stale_planner", true, true, false, "interrupted", "b.txt -> Notes/b.txt"},
           {"fresh_planner", true, true, true, "planning", "b.txt -> Notes/b.txt"},
           {"fresh_planner", false, true, false, "interrupted", "b.txt -> Notes/b.txt"},
           {"old_schema_planning", false, true, false, "stale", "F002 -> Notes"},
           {"old_schema_completed", false, true, true, "completed", "b.txt -> Notes/b.txt"},
           {"plan_ids", false, true, true, "planning", "b.txt -> Notes/b.txt"},
       }) {
    // A new fixture for each row keeps a run noted for one case from counting as run by this
    // process in the next; fresh_planner appears both ways.
    PlanningFixture f;
    OrganizerSession s = fixture(c.file);
    if (c.ran_here) ran_here(f, s);
    const auto repairs = f.planning.repairs().repair_on_load(s);
    EXPECT_EQ(repairs.changed, c.changed) << c.file;
    EXPECT_EQ(repairs.plan_checked, c.plan_checked) << c.file;
    EXPECT_EQ(s.stage, c.stage) << c.file;
    EXPECT_EQ(move_texts(s).front(), c.first_move) << c.file;
    // A repaired session is stable: the next load finds nothing to save.
    if (std::string(c.stage) != "interrupted" && std::string(c.file) != "old_schema_planning") {
      // Interrupted sessions are left out because their load stopped early: stale_planner, for
      // one, still has its old schema, and the next load changes it again.
      EXPECT_FALSE(f.planning.repairs().repair_on_load(s).changed) << c.file;
    }
  }
}

// A GET builds the snapshot of a fresh load without checking the plan a
// second time: what it shows and what the session holds afterwards must be
// what the full build gives.
TEST(LoadRepairs, SnapshotAfterTheRepairsIsTheFullBuild) {
  // Only fixtures whose load reaches the plan check fit here, because build_loaded_snapshot relies
  // on that check having been done.
  for (const char* file : {"fresh_planner", "old_schema_completed", "plan_ids"}) {
    PlanningFixture once, twice;
    OrganizerSession a = fixture(file), b = fixture(file);
    // Needed for fresh_planner: without a run noted in this process its running record would count
    // as stale, and the load would end in an interruption with no plan check.
    ran_here(once, a);
    ran_here(twice, b);
    ASSERT_TRUE(once.planning.repairs().repair_on_load(a).plan_checked) << file;
    ASSERT_TRUE(twice.planning.repairs().repair_on_load(b).plan_checked) << file;
    // Tamper with what only the views sync and the message ids mend.
    for (OrganizerSession* s : {&a, &b}) {
      // Both copies lose the task state and gain a message without an id after the repairs, so
      // only the snapshot build can restore them. A shortcut that skipped either step would differ
      // from the full build.
      s->task_state.reset();
      (s->messages).push_back({{"role", "user"}, {"content", "hi"}});
    }
    EXPECT_EQ(once.planning.build_loaded_snapshot(a), twice.planning.build_snapshot(b)) << file;
    // Building a snapshot also changes the session, so equal snapshots are not enough: the
    // sessions left behind, which may be saved next, must match too.
    EXPECT_EQ(a.to_dict(), b.to_dict()) << file;
  }
}

TEST(LoadRepairs, StalePlannerRunIsInterruptedAndAnnounced) {
  PlanningFixture f;
  OrganizerSession s = fixture("stale_planner");
  ASSERT_TRUE(f.planning.repairs().repair_on_load(s).changed);
  EXPECT_EQ(s.last_error, "planning_interrupted");
  EXPECT_EQ((s.integrity_flags)["interrupted_during"], "planning");
  Json p = f.planning.progress().snapshot(s);
  EXPECT_EQ(p["status"], "failed");
  EXPECT_EQ(p["detail"], "planning_interrupted");
  EXPECT_EQ(p["phase"], nullptr);
  // One interruption gives exactly one event, along with a log entry and a debug entry of its own.
  // Sending it twice would fail here.
  ASSERT_EQ(f.host.events.size(), 1u);
  EXPECT_EQ(f.host.events[0]["event_type"], "session.interrupted");
  EXPECT_EQ(f.host.logs.at(0)["details"]["interrupted_during"], "planning");
  EXPECT_EQ(f.host.debug.at(0)["kind"], "session.interrupted");
  // The recovery ended this load: the older schema is only seen by the next one.
  EXPECT_EQ(s.planning_schema_version, 4);
  EXPECT_TRUE(f.planning.repairs().repair_on_load(s).changed);
  EXPECT_EQ(s.stale_reason, "planning_schema_incompatible");
  EXPECT_EQ(s.stage, "stale");
}

// A running record is stale at once when no run of this process left it (the
// service that ran it has stopped); for a run this process began and that
// no longer runs, once its last activity is the stream limit plus 60 s old.
TEST(LoadRepairs, ARunningRecordIsStaleAtOnceUnlessThisProcessRanIt) {
  struct Case {
    bool ran_here;
    int age_seconds;
    int stream_max_seconds;
    bool stale;
  };
  // The limit itself already counts as stale. With a stream limit of 900 the bound is 900 + 60 =
  // 960, so 959 is still alive and 960 is not; with 60 it is 120. The first two rows are stale at
  // ages 0 and 30 because age plays no part for a run this process did not begin.
  for (const Case& c : {Case{false, 0, 900, true}, Case{false, 30, 3600, true}, Case{true, 959, 900, false},
                        Case{true, 960, 900, true}, Case{true, 119, 60, false}, Case{true, 120, 60, true}}) {
    PlanningFixture f;
    f.host.stream_max_seconds = c.stream_max_seconds;
    OrganizerSession s = fixture("fresh_planner");
    if (c.ran_here) ran_here(f, s);
    // The age is counted back from the fixture's clock, not the real one, which makes a bound of
    // one second testable.
    s.planner_progress["updated_at"] = utc_timestamp(f.clock.now() - std::chrono::seconds(c.age_seconds));
    EXPECT_EQ(f.planning.progress().is_stale_run(s), c.stale)
        << "ran here " << c.ran_here << ", " << c.age_seconds << " s, limit " << c.stream_max_seconds;
  }
}

TEST(LoadRepairs, RunningPlannerOfThisProcessIsNeverInterrupted) {
  PlanningFixture f;
  OrganizerSession s = fixture("fresh_planner");
  f.planning.progress().begin(s);  // this process runs the planner now
  // The activity is now old enough to count as stale, so only the live run protects the session.
  // The last check proves it: the same record turns stale as soon as end_run is called.
  f.clock.set(testing::at("2025-03-01T10:00:00+00:00"));
  EXPECT_FALSE(f.planning.progress().is_stale_run(s));
  f.planning.repairs().repair_on_load(s).changed;
  EXPECT_EQ(s.stage, "planning");
  EXPECT_EQ(f.planning.progress().snapshot(s)["status"], "running");
  f.planning.progress().end_run(s.session_id);
  EXPECT_TRUE(f.planning.progress().is_stale_run(s));
}

TEST(LoadRepairs, OldSchemaGoesStaleUnlessTerminal) {
  PlanningFixture f;
  OrganizerSession s = fixture("old_schema_planning");
  // The result tells whether the session was changed. The planning session is raised to version 5
  // and flagged in one step, while the completed one returns false and keeps version 4.
  ASSERT_TRUE(f.planning.schema_check().ensure_planning_schema_compatibility(s));
  EXPECT_EQ(s.planning_schema_version, 5);
  EXPECT_EQ(s.stale_reason, "planning_schema_incompatible");
  EXPECT_EQ((s.integrity_flags)["is_stale"], true);
  EXPECT_EQ((s.integrity_flags)["planning_schema_incompatible"], true);
  OrganizerSession done = fixture("old_schema_completed");
  EXPECT_FALSE(f.planning.schema_check().ensure_planning_schema_compatibility(done));
  EXPECT_EQ(done.planning_schema_version, 4);
}

TEST(LoadRepairs, PlanIdentifiersMergedAndTamperedSnapshotRebuilt) {
  PlanningFixture f;
  OrganizerSession s = fixture("plan_ids");
  ASSERT_TRUE(f.planning.repairs().repair_on_load(s).changed);
  // Moves that named items by identifier now name their paths. The directory list does not follow
  // the order of the moves: Notes comes first among the moves, Finance among the directories.
  EXPECT_EQ(move_texts(s), (std::vector<std::string>{"b.txt -> Notes/b.txt", "a.pdf -> Finance/a.pdf"}));
  EXPECT_EQ(s.pending_plan->unresolved_items, (std::vector<std::string>{"c.jpg"}));
  EXPECT_EQ(s.pending_plan->directories, (std::vector<std::string>{"Finance", "Notes"}));
  ASSERT_TRUE(s.plan_snapshot);
  EXPECT_EQ((s.plan_snapshot->stats)["move_count"], 2);
  // The stored snapshot is not taken at its word: the load counts the two moves again, replaces 99
  // with 2 and reports a change so that the correction gets saved.
  s.plan_snapshot->stats = Json{{"move_count", 99}};
  EXPECT_TRUE(f.planning.repairs().repair_on_load(s).changed);
  EXPECT_EQ((s.plan_snapshot->stats)["move_count"], 2);
}

TEST(PlanningState, MoveTargetForSource) {
  struct Case {
    const char *source, *target, *want, *disk_name = "";
  };
  // The last part of the target decides whether it is a file name or a folder. For "notes", both
  // "Finance/notes" and "Finance/notes (2)" are kept, as the same name or a numbered copy of it,
  // but "Finance/notes (x)" is a folder and becomes "Finance/notes (x)/notes". When a name is
  // appended it comes from the source, even for an alias: "photos_2" into "相册" gives
  // "相册/photos_2", not "photos".
  for (auto& c : std::vector<Case>{
           {"docs/a.pdf", "Finance", "Finance/a.pdf"},
           {"a.pdf", "Finance/report.pdf", "Finance/report.pdf"},
           {"a.pdf", "Finance\\A.PDF", "Finance/A.PDF"},
           {"a.pdf", "Finance/", "Finance/a.pdf"},
           {"a.pdf", "", "a.pdf"},
           {"report.pdf", "Finance/report (2).pdf", "Finance/report (2).pdf"},
           {"notes", "Finance/notes (2)", "Finance/notes (2)"},
           {"notes", "Finance/notes", "Finance/notes"},
           {"notes", "Finance", "Finance/notes"},
           {"notes", "Finance/notes (x)", "Finance/notes (x)/notes"},
           // An aliased whole folder or file: its numbered name comes from the disk name.
           {"photos_2", "相册/photos (2)", "相册/photos (2)", "photos"},
           {"notes.txt_2", "笔记/notes (2).txt", "笔记/notes (2).txt", "notes.txt"},
           {"photos_2", "相册", "相册/photos_2", "photos"},
       })
    EXPECT_EQ(PlanLoadRepairs::normalize_move_target_for_source(c.source, c.target, c.disk_name), c.want)
        << c.source << c.target;
}

TEST(PlanningState, SummariesAndDirectories) {
  PendingPlan p;
  for (int i = 0; i < 10; ++i) p.moves.push_back({"f" + std::to_string(i), "X/f" + std::to_string(i), ""});
  // These three are also among the ten moves, so they are taken off the classified count: 10 - 3 =
  // 7, while the count to be moved stays at 10.
  p.unresolved_items = {"f1", "f2", "f3"};
  EXPECT_EQ(PlanForms::local_pending_summary(p), "已分类 7 项，待移动 10 项，待确认 3 项");
  // A directory is the parent of a move's target, so c.txt, which stays at the top level, adds
  // none.
  EXPECT_EQ(PlanForms::directories_from_moves(
                {{"a", "Finance/a.pdf", ""}, {"b", "Finance/Tax/b.pdf", ""}, {"c", "c.txt", ""}}),
            (std::vector<std::string>{"Finance", "Finance/Tax"}));
}

TEST(PlanningState, PrecheckIssueRows) {
  // c.jpg is left out of the map on purpose: rows about it must fall back to its path as the
  // related id.
  std::map<std::string, std::string> ids = {{"a.pdf", "F001"}, {"b.txt", "F002"}};
  std::vector<PlanMove> moves = {
      {"a.pdf", "Finance/a.pdf", ""}, {"b.txt", "Review/b.txt", ""}, {"c.jpg", "Review/c.jpg", ""}};
  // The skipped move's text names the target of the move that stays (a.pdf's); the row names the skipped item.
  Json rows = precheck_issues(
      {"目标已存在：Finance/a.pdf"}, {"c.jpg 与 b.txt 重名"},
      {{"将跳过（留在原地）：计划内多个项目指向同一目标: Finance/a.pdf", "F002"}, {"将跳过（留在原地）：c.jpg", ""}},
      moves, ids);
  // One blocking error, one warning, two skipped moves and one closing row for the items bound for
  // Review make five. Skipped moves share the numbering of the warnings, so they become warning-2
  // and warning-3.
  ASSERT_EQ(rows.size(), 5u);
  // The text names only a target, Finance/a.pdf; the row finds the move with that target and gives
  // the id of its source, F001.
  EXPECT_EQ(rows[0], Json::parse(R"({"id":"blocking-1","severity":"blocking","issue_type":"precheck_blocking_error",
    "message":"目标已存在：Finance/a.pdf","related_item_ids":["F001"]})"));
  EXPECT_EQ(rows[1]["id"], "warning-1");
  // The ids follow the order of the moves, not of the text, which names c.jpg before b.txt.
  EXPECT_EQ(rows[1]["related_item_ids"], Json::parse(R"(["F002","c.jpg"])"));
  EXPECT_EQ(rows[2], Json::parse(R"({"id":"warning-2","severity":"warning","issue_type":"precheck_warning",
    "message":"将跳过（留在原地）：计划内多个项目指向同一目标: Finance/a.pdf","related_item_ids":["F002"]})"));
  EXPECT_EQ(rows[3]["id"], "warning-3");
  EXPECT_EQ(rows[3]["related_item_ids"], Json::parse(R"(["c.jpg"])")) << "no id: found from the text";
  EXPECT_EQ(rows[4]["id"], "review-items");
  EXPECT_EQ(rows[4]["message"], "这次有 2 项会先进入待确认区，建议执行前先核对。");
  EXPECT_EQ(rows[4]["related_item_ids"], Json::parse(R"(["F002","c.jpg"])"));
}

// Holds a repaired session whose plan is recorded as the last AI plan, the baseline that manual
// edits are compared with. The messages are replaced after the repairs, so the list has exactly
// two known entries and the first adjustment message lands at index 2.
class ManualEdits : public ::testing::Test {
 protected:
  ManualEdits() {
    s = fixture("plan_ids");
    f.planning.repairs().repair_on_load(s).changed;
    PendingPlan ai = f.planning.pending_plan_from_session(s);
    f.planning.baseline().set_last_ai_pending_state(s, &ai);
    s.messages =
        Json::parse(R"([{"role":"system","content":"sys","id":"s-1"},{"role":"user","content":"hi","id":"u-1"}])");
  }
  // One manual edit: the item goes to `dir`, as the planning service does it.
  void edit(const std::string& source, const std::string& dir) {
    // The edit goes through the task, not the plan: the session is turned into a task, the mapping
    // is changed there, and applying it gives the new plan. The diff has to come after that,
    // because it compares this plan with the baseline.
    OrganizeTask task = f.planning.forms().task_from_session(s);
    OrganizeTask changed = f.planning.task_planner_adapter(s).assign_mapping(task, source, dir);
    PendingPlan plan = f.planning.apply_task_state(s, changed, Json{{"diff_summary", {"update_item"}}}, true);
    f.planning.sync_manual_diff_from_last_ai(s, plan);
    // The reply puts a later message behind the adjustment message. Without it, a second edit that
    // wrongly appended its message at the end could not be told from one that kept the first
    // place.
    s.messages.push_back({{"role", "assistant"}, {"content", "ok"}, {"id", "a-1"}});
  }
  std::vector<Json> manual_messages() {
    std::vector<Json> out;
    for (auto& m : s.messages)
      if (AiBaseline::is_manual_adjustment_message(m)) out.push_back(m);
    return out;
  }

  PlanningFixture f;
  OrganizerSession s;
};

TEST_F(ManualEdits, EditAndReversalLeaveNoMessage) {
  edit("a.pdf", "Docs");
  ASSERT_EQ(manual_messages().size(), 1u);
  // Finance is where the baseline has a.pdf, so the plan is back to no difference. The message
  // reflects the distance from the AI plan, not the history of edits, and is removed.
  edit("a.pdf", "Finance");
  EXPECT_TRUE(manual_messages().empty());
}

TEST_F(ManualEdits, TwoEditsShareOneMessageAtTheFirstPlace) {
  edit("a.pdf", "Docs");
  Json first = manual_messages().at(0);
  EXPECT_EQ((s.messages)[2]["id"], first["id"]);
  edit("b.txt", "Review");
  auto all = manual_messages();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ((s.messages)[2]["id"], first["id"]);
  // The single message covers both edits. Finance and Notes are listed as removed because their
  // only files moved away; Review is not listed as a new directory, though the move into it is.
  EXPECT_EQ(
      all[0]["content"],
      "[用户手动调整记录]\n用户在预览区域对方案进行了如下手动调整：\n- 新增目录：Docs\n"
      "- 移除目录：Finance\n- 移除目录：Notes\n- 调整移动：a.pdf -> Docs/a.pdf\n- 调整移动：b.txt -> Review/b.txt");
  // The unresolved c.jpg counts as a move into Review, hence three moves, of which one is
  // unconfirmed: 3 - 1 = 2 classified.
  EXPECT_EQ(s.summary, "已分类 2 项，待移动 3 项，待确认 1 项");
}

TEST_F(ManualEdits, AcceptedConflictNameSurvivesAnotherEdit) {
  // Index 1 is a.pdf here, as the repaired plan lists b.txt first. The edit rebuilds the moves in
  // another order, which is why the last check looks for a.pdf at index 0.
  s.pending_plan->moves[1].target = "Finance/a (2).pdf";  // the user applied a conflict suggestion
  edit("b.txt", "Docs");
  EXPECT_EQ(move_texts(s),
            (std::vector<std::string>{"a.pdf -> Finance/a (2).pdf", "b.txt -> Docs/b.txt", "c.jpg -> Review/c.jpg"}));
  // The load must also accept the numbered name as a full target; taking it for a folder or
  // putting the plain name back would undo the user's choice.
  EXPECT_FALSE(f.planning.repairs().repair_on_load(s).changed);
  EXPECT_EQ(move_texts(s)[0], "a.pdf -> Finance/a (2).pdf");
}

TEST(PlannerProgress, RecordAndEvents) {
  PlanningFixture f;
  OrganizerSession s = fixture("plan_ids");
  // A record with nothing but a status must still give a complete snapshot, with attempt 1 and
  // empty values filled in.
  s.planner_progress = Json{{"status", "running"}};
  Json p = f.planning.progress().snapshot(s);
  EXPECT_EQ(p["attempt"], 1);
  EXPECT_EQ(p["phase"], nullptr);
  EXPECT_EQ(p["preserving_previous_plan"], false);

  f.planning.progress().begin(s);
  EXPECT_EQ(f.host.saved.size(), 1u);
  EXPECT_EQ(f.host.events.at(0)["planner_event"], "planner_started");
  EXPECT_EQ(f.planning.progress().snapshot(s)["message"], "正在理解你的新要求");
  EXPECT_TRUE(f.planning.progress().update_from_event(s, "command_validation_fail", {}));
  EXPECT_TRUE(f.planning.progress().update_from_event(s, "command_validation_pass", {}));
  EXPECT_TRUE(f.planning.progress().update_from_event(s, "command_validation_fail", {}));
  p = f.planning.progress().snapshot(s);
  // Each failed validation raises the attempt, so two failures lead from 1 to 3. The pass between
  // them does not set it back.
  EXPECT_EQ(p["attempt"], 3);
  EXPECT_EQ(p["phase"], "retrying");
  EXPECT_EQ(p["message"], "发现问题，正在自动修正");
  EXPECT_EQ(p["detail"], "上一轮结果未通过校验，系统正在继续处理");
  EXPECT_TRUE(f.planning.progress().update_from_event(s, "repair_mode_start", {}));
  EXPECT_FALSE(f.planning.progress().update_from_event(s, "repair_mode_start", {})) << "same phase again";
  // The result says whether the record changed. An event that does not move the progress returns
  // false, like a repeated phase.
  EXPECT_FALSE(f.planning.progress().update_from_event(s, "tool_start", {}));

  f.planning.progress().complete(s);
  p = f.planning.progress().snapshot(s);
  EXPECT_EQ(p["status"], "completed");
  EXPECT_EQ(p["message"], "方案已更新");
  EXPECT_EQ(p["phase"], nullptr);
  EXPECT_EQ(p["detail"], nullptr);
  EXPECT_EQ(p["last_completed_at"], "2025-03-01T08:15:30+00:00");
  f.planning.progress().fail(s, "");
  p = f.planning.progress().snapshot(s);
  EXPECT_EQ(p["detail"], "请稍后重试");
  // A failure keeps the time of the last success, so it can still be shown when the current plan
  // was completed.
  EXPECT_EQ(p["last_completed_at"], "2025-03-01T08:15:30+00:00");
  // No end_run was called in this test: closing the record through complete and fail also releases
  // the run.
  EXPECT_FALSE(f.planning.progress().is_run_active(s.session_id));
}

TEST(PlannerProgress, ForwardedEventsAndCoalescedTyping) {
  PlanningFixture f;
  OrganizerSession s = fixture("plan_ids");
  f.planning.repairs().repair_on_load(s).changed;
  f.planning.progress().begin(s);
  // Drops what begin announced, so the positions checked below count forwarded events only.
  f.host.events.clear();
  f.planning.forward_planner_event(s, "model_wait_start", {{"message", "等待"}});
  f.planning.forward_planner_event(s, "ai_chunk", {{"content", "一"}});
  // Taken after the first chunk, whose snapshot the following chunks are expected to reuse.
  int builds = f.host.task_builds;
  f.planning.forward_planner_event(s, "ai_chunk", {{"content", "二"}});  // within the window: held back
  f.planning.forward_planner_event(s, "ai_chunk", {{"content", "三"}});
  // The two are the action and the first chunk, which is sent at once; only later chunks wait for
  // the window.
  EXPECT_EQ(f.host.events.size(), 2u);
  f.clock.set(f.clock.now() + std::chrono::milliseconds(150));
  f.planning.forward_planner_event(s, "ai_chunk", {{"content", "四"}});  // window passed: sent with the held text
  // Sending the held text starts a new window, so this chunk is held again although no time limit
  // was near before it.
  f.planning.forward_planner_event(s, "ai_chunk", {{"content", "五"}});
  EXPECT_EQ(f.host.task_builds, builds) << "unchanged chunks reuse the last snapshot";
  f.planning.forward_planner_event(s, "ai_streaming_end", {});  // sends "五" first
  // An unknown event sends nothing, which the exact list of five types below confirms.
  f.planning.forward_planner_event(s, "something_else", {});
  std::vector<std::string> types, texts;
  for (auto& e : f.host.events) {
    types.push_back(e["event_type"]);
    if (e["event_type"] == "plan.ai_typing") texts.push_back(e["content"]);
  }
  EXPECT_EQ(types, (std::vector<std::string>{"plan.action", "plan.ai_typing", "plan.ai_typing", "plan.ai_typing",
                                             "plan.progress"}));
  EXPECT_EQ(texts, (std::vector<std::string>{"一", "二三四", "五"}));
  EXPECT_EQ(f.host.events[2]["session_snapshot"], f.host.events[1]["session_snapshot"]);
  // The held text goes out before the end event changes the phase. In the other order this typing
  // event would already show "validating".
  EXPECT_EQ(f.host.events[3]["session_snapshot"]["planner_progress"]["phase"], "streaming_reply");
  EXPECT_EQ(f.host.events[4]["planner_event"], "ai_streaming_end");
  EXPECT_EQ(f.host.events[4]["session_snapshot"]["planner_progress"]["phase"], "validating");
}

}  // namespace
}  // namespace quorvane

namespace quorvane {
namespace {

TEST(PlanningContext, DetailsAreKeyedLikeTheTargetDirectories) {
  testing::PlanningFixture f;
  OrganizerSession s = fixture("plan_ids");
  s.organize_mode = "incremental";
  s.incremental_selection = Json{{"target_directories", {"Docs/Tax", "/srv/archive"}}};
  // The first and third paths are the same directory once spaces, backslashes and the trailing
  // slash are normalized. Three entries therefore give two, and the later label "税务" replaces "旧".
  s.selected_target_directory_details = {
      *TargetProfileDirectory::from_dict(Json{{"path", " Docs\\Tax\\ "}, {"label", "旧"}}),
      *TargetProfileDirectory::from_dict(Json{{"path", "/srv/archive/"}, {"description", "归档"}}),
      *TargetProfileDirectory::from_dict(Json{{"path", "Docs/Tax"}, {"label", "税务"}})};
  Json ctx = f.planning.planning_context(s);
  EXPECT_EQ(ctx["organize_mode"], "incremental");
  EXPECT_EQ(ctx["organize_method"], "categorize_into_new_structure");
  EXPECT_EQ(ctx["scope_sources"], Json::parse(R"(["a.pdf","b.txt","c.jpg"])"));
  ASSERT_EQ(ctx["target_directory_details"].size(), 2u);
  // The details do not follow the order of target_directories, which names Docs/Tax first, so the
  // two lists must be matched by path and not by position.
  EXPECT_EQ(ctx["target_directory_details"][0]["path"], "/srv/archive");
  EXPECT_EQ(ctx["target_directory_details"][1]["path"], "Docs/Tax");
  EXPECT_EQ(ctx["target_directory_details"][1]["label"], "税务");
  std::vector<std::string> keys;
  for (auto& [k, v] : ctx.items()) keys.push_back(k);
  // The order of the keys is checked as well as their names, so adding or moving a field in the
  // context means changing this list.
  EXPECT_EQ(keys, (std::vector<std::string>{"organize_method", "organize_mode", "scope_sources",
                                            "destination_index_depth", "new_directory_root", "review_root",
                                            "root_directory_options", "target_directories", "target_directory_details",
                                            "target_directory_tree", "output_dir", "target_profile_id", "source_refs",
                                            "target_slots", "inspection_context"}));
}

}  // namespace
}  // namespace quorvane
