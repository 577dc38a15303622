// A session from its scanned state to the moved files and back, over HTTP
// against the running service and the scripted model server: chat, hand
// edits, restore, review area, precheck, conflict suggestions, execution,
// history, rollback and cleanup.
#include <gtest/gtest.h>

#include "tests/backend/http/planning_fixture.h"

namespace quorvane::testing {
namespace {

const char* kLines =
    "report.pdf | file | 报告 | 季度报告\n"
    "notes.txt | file | 笔记 | 会议记录\n"
    "photo.jpg | file | 照片 | 旅行照片\n"
    "old | dir | 归档 | 旧资料";

Json renames_only(const Json& move_updates) {
  return {{"directory_renames", Json::array()},
          {"move_updates", move_updates},
          {"unresolved_adds", Json::array()},
          {"unresolved_removals", Json::array()}};
}

std::string api(const std::string& id, const std::string& action) { return "/api/sessions/" + id + "/" + action; }

class PlanningFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    p.file("report.pdf", "report-body");
    p.file("notes.txt", "notes-body");
    p.file("photo.jpg", "jpg-body");
    p.file("old/x.txt", "x-body");
    // A folder the plan will use, already holding a file of the same name.
    p.file("Docs/report.pdf", "existing-report");
    const Json drafts{{"drafts", Json::array({{{"path", (p.work / "Docs").string()},
                                               {"draft_description", "报告与笔记"},
                                               {"basis", "文件名"}}})}};
    p.models.add_rule(planner_rule(
        Json::array({{{"content", "已整理到 Docs。"}, {"diff", "all"}, {"target_dir", "Docs"}},
                     {{"content", "照片已放入 Photos。"},
                      {"diff", renames_only(Json::array({{{"item_id", "F003"}, {"target_dir", "Photos"}}}))}}})));
    // Rules are tried newest first: the rule-draft call gets its own answer.
    p.models.add_rule(ScriptedRule::chat("drafts")
                          .when_tool("submit_rule_drafts")
                          .reply_tool_call("submit_rule_drafts", drafts.dump()));
    p.start();
    original = tree_of(p.work);
  }

  PlanningProject p;
  std::map<std::string, std::string> original;
};

TEST_F(PlanningFlow, ChatEditPrecheckExecuteRollBackAndHistory) {
  const std::string id = p.scanned_session(kLines);

  // Chat: the first turn plans every item into Docs.
  Reply chat = p.post(api(id, "messages"), Json{{"content", "请帮我整理"}});
  ASSERT_EQ(chat.status, 200) << chat.text;
  EXPECT_EQ(chat.body["assistant_message"]["role"], "assistant");
  EXPECT_EQ(chat.body["session_snapshot"]["stage"], "ready_for_precheck");
  EXPECT_EQ(plan_moves(p.stored(id)), (std::map<std::string, std::string>{{"notes.txt", "Docs/notes.txt"},
                                                                          {"old", "Docs/old"},
                                                                          {"photo.jpg", "Docs/photo.jpg"},
                                                                          {"report.pdf", "Docs/report.pdf"}}));
  // One change by chat.
  chat = p.post(api(id, "messages"), Json{{"content", "照片单独放"}});
  ASSERT_EQ(chat.status, 200) << chat.text;
  EXPECT_EQ(plan_moves(p.stored(id))["photo.jpg"], "Photos/photo.jpg");
  const std::size_t messages = p.stored(id).messages.size();
  EXPECT_GE(messages, 6u);  // system, first request, two user messages, two replies

  // A hand edit, then the model's choice back.
  Reply edit = p.post(api(id, "update-item"), Json{{"item_id", "F002"}, {"target_dir", "Notes"}});
  ASSERT_EQ(edit.status, 200) << edit.text;
  EXPECT_EQ(plan_moves(p.stored(id))["notes.txt"], "Notes/notes.txt");
  Reply restored = p.post(api(id, "restore-ai-suggestion"), Json{{"item_id", "F002"}});
  ASSERT_EQ(restored.status, 200) << restored.text;
  EXPECT_EQ(plan_moves(p.stored(id))["notes.txt"], "Docs/notes.txt");
  // The folder to the review area, named by its path.
  Reply review = p.post(api(id, "update-item"), Json{{"item_id", "old"}, {"move_to_review", true}});
  ASSERT_EQ(review.status, 200) << review.text;
  EXPECT_EQ(plan_moves(p.stored(id))["old"], "Review/old");

  // Precheck: Docs/report.pdf exists, so the move of report.pdf conflicts.
  Reply checked = p.post(api(id, "precheck"));
  ASSERT_EQ(checked.status, 200) << checked.text;
  const Json summary = checked.body["session_snapshot"]["precheck_summary"];
  ASSERT_EQ(summary["target_conflict_suggestions"].size(), 1u) << summary.dump(1);
  const Json group = summary["target_conflict_suggestions"][0];
  EXPECT_EQ(group["type"], "target_exists");
  EXPECT_EQ(group["items"][0]["suggested_target"], "Docs/report (2).pdf");
  EXPECT_EQ(summary["mkdir_preview"], Json::array({"Photos", "Review"}));

  Reply suggested = p.post(api(id, "apply-target-conflict-suggestions"));
  ASSERT_EQ(suggested.status, 200) << suggested.text;
  EXPECT_EQ(suggested.body["session_snapshot"]["stage"], "ready_to_execute");
  EXPECT_TRUE(suggested.body["session_snapshot"]["precheck_summary"]["target_conflict_suggestions"].empty());
  EXPECT_EQ(plan_moves(p.stored(id))["report.pdf"], "Docs/report (2).pdf");

  Reply unconfirmed = p.post(api(id, "execute"), Json{{"confirm", false}});
  EXPECT_EQ(unconfirmed.status, 400);
  EXPECT_EQ(unconfirmed.body, (Json{{"detail", "CONFIRMATION_REQUIRED"}}));

  Reply executed = p.post(api(id, "execute"), Json{{"confirm", true}});
  ASSERT_EQ(executed.status, 200) << executed.text;
  const Json done = executed.body["session_snapshot"];
  EXPECT_EQ(done["stage"], "completed");
  EXPECT_EQ(done["execution_report"]["status"], "success");
  EXPECT_EQ(done["execution_report"]["failure_count"], 0);
  const std::string journal = done["last_journal_id"];
  EXPECT_EQ(tree_of(p.work), (std::map<std::string, std::string>{{"Docs", "<dir>"},
                                                                 {"Docs/notes.txt", "notes-body"},
                                                                 {"Docs/report (2).pdf", "report-body"},
                                                                 {"Docs/report.pdf", "existing-report"},
                                                                 {"Photos", "<dir>"},
                                                                 {"Photos/photo.jpg", "jpg-body"},
                                                                 {"Review", "<dir>"},
                                                                 {"Review/old", "<dir>"},
                                                                 {"Review/old/x.txt", "x-body"}}));

  // Rule drafts for the folders the run filled.
  Reply drafted = p.post(api(id, "rule-drafts"));
  ASSERT_EQ(drafted.status, 200) << drafted.text;
  EXPECT_EQ(drafted.body["journal_id"], journal);
  EXPECT_EQ(drafted.body["suggested_profile_name"], "work 的目录规则");
  std::map<std::string, Json> by_path;
  for (const Json& item : drafted.body["items"]) by_path[item["path"]] = item["draft_description"];
  EXPECT_EQ(by_path[(p.work / "Docs").string()], "报告与笔记");
  EXPECT_TRUE(by_path[(p.work / "Photos").string()].is_null());

  // History: the journal in the list, the search, the summary.
  Reply list = p.get("/api/history");
  ASSERT_EQ(list.status, 200);
  ASSERT_EQ(list.body.size(), 1u) << list.text;  // a completed session is shown by its journal
  EXPECT_EQ(list.body[0]["execution_id"], journal);
  EXPECT_EQ(list.body[0]["is_session"], false);
  Reply found = p.get("/api/history/search?q=RePort");
  ASSERT_EQ(found.status, 200);
  EXPECT_EQ(found.body["total"], 1);
  EXPECT_EQ(found.body["matches"][0]["status"], "success");
  EXPECT_EQ(found.body["matches"][0]["current_path_exists"], true);
  Reply summary_reply = p.get(api(id, "journal"));
  ASSERT_EQ(summary_reply.status, 200) << summary_reply.text;
  EXPECT_EQ(summary_reply.body["journal_id"], journal);
  EXPECT_EQ(summary_reply.body["failure_count"], 0);
  EXPECT_EQ(summary_reply.body["rollback_attempt_count"], 0);

  // Rollback: the preview first, then the real one.
  Reply preview = p.post(api(id, "rollback"), Json{{"confirm", false}});
  ASSERT_EQ(preview.status, 200) << preview.text;
  EXPECT_EQ(preview.body["rollback_precheck"]["can_execute"], true);
  EXPECT_FALSE(preview.body["rollback_precheck"]["actions"].empty());
  EXPECT_EQ(tree_of(p.work).count("Photos/photo.jpg"), 1u);  // the preview moved nothing

  Reply rolled = p.post(api(id, "rollback"), Json{{"confirm", true}});
  ASSERT_EQ(rolled.status, 200) << rolled.text;
  EXPECT_EQ(rolled.body["session_snapshot"]["stage"], "stale");
  EXPECT_EQ(rolled.body["session_snapshot"]["rollback_report"]["status"], "success");
  EXPECT_EQ(rolled.body["session_snapshot"]["integrity_flags"]["is_stale"], true);
  EXPECT_EQ(tree_of(p.work), original);

  found = p.get("/api/history/search?q=photo");
  EXPECT_EQ(found.body["matches"][0]["status"], "rolled_back");
  // The rolled-back session is no open task: the list shows the undone execution only.
  list = p.get("/api/history");
  ASSERT_EQ(list.body.size(), 1u) << list.text;
  EXPECT_EQ(list.body[0]["execution_id"], journal);
  EXPECT_EQ(list.body[0]["status"], "rolled_back");
  // Rolled back already: a second rollback has nothing to undo and changes nothing.
  Reply again = p.post(api(id, "rollback"), Json{{"confirm", true}});
  EXPECT_EQ(again.status, 409) << again.text;
  EXPECT_EQ(again.body["error_code"], "NOTHING_TO_ROLL_BACK");
  EXPECT_EQ(p.stored(id).stage, "stale");

  Reply deleted = p.del("/api/history/" + journal);
  ASSERT_EQ(deleted.status, 200) << deleted.text;
  EXPECT_EQ(deleted.body, (Json{{"status", "deleted"}, {"entry_id", journal}, {"entry_type", "execution"}}));
  EXPECT_EQ(p.del("/api/history/" + journal).status, 404);
}

// Items that vanish before the run, into a folder of their own and into a
// shared one: the journal summary lists every item once, a skipped move
// included, and the counts follow the list.
TEST_F(PlanningFlow, TheJournalSummaryListsEachItemOnce) {
  p.file("keep.txt", "keep-body");
  const std::string id = p.scanned_session(
      "report.pdf | file | 报告 | 季度报告\nnotes.txt | file | 笔记 | 会议记录\n"
      "photo.jpg | file | 照片 | 旅行照片\nkeep.txt | file | 留存 | 不动");
  for (const auto& [item, folder] :
       std::map<std::string, std::string>{{"report.pdf", "Alone"}, {"notes.txt", "Shared"}, {"photo.jpg", "Shared"}})
    ASSERT_EQ(p.post(api(id, "update-item"), Json{{"item_id", item}, {"target_dir", folder}}).status, 200) << item;
  ASSERT_EQ(p.post(api(id, "precheck")).body["session_snapshot"]["stage"], "ready_to_execute");
  fs::remove(p.work / "report.pdf");
  fs::remove(p.work / "notes.txt");
  const Reply executed = p.post(api(id, "execute"), Json{{"confirm", true}});
  ASSERT_EQ(executed.status, 200) << executed.text;

  const Reply summary = p.get(api(id, "journal"));
  ASSERT_EQ(summary.status, 200) << summary.text;
  std::map<std::string, std::vector<std::string>> moves;  // display name -> statuses
  int mkdirs = 0;
  for (const Json& item : summary.body["items"]) {
    if (item["action_type"] == "MKDIR")
      ++mkdirs;
    else
      moves[item["display_name"].get<std::string>()].push_back(item["status"].get<std::string>());
  }
  EXPECT_EQ(moves, (std::map<std::string, std::vector<std::string>>{{"keep.txt", {"skipped"}},
                                                                    {"notes.txt", {"skipped"}},
                                                                    {"photo.jpg", {"success"}},
                                                                    {"report.pdf", {"skipped"}}}))
      << summary.body["items"].dump(1);
  EXPECT_EQ(mkdirs, 2);
  EXPECT_EQ(summary.body["item_count"], 6);
  EXPECT_EQ(summary.body["success_count"], 3);
}

TEST_F(PlanningFlow, CleanupRemovesOnlyFoldersTheExecutionLeftEmpty) {
  // "Keep" was empty before; the plan puts notes.txt there by hand.
  fs::create_directories(p.work / "Keep");
  const std::string id = p.scanned_session("notes.txt | file | 笔记 | 会议记录\nphoto.jpg | file | 照片 | 旅行照片");
  ASSERT_EQ(p.post(api(id, "update-item"), Json{{"item_id", "F001"}, {"target_dir", "Keep"}}).status, 200);
  ASSERT_EQ(p.post(api(id, "update-item"), Json{{"item_id", "F002"}, {"target_dir", "Photos"}}).status, 200);
  Reply checked = p.post(api(id, "precheck"));
  ASSERT_EQ(checked.body["session_snapshot"]["stage"], "ready_to_execute") << checked.text;
  // Both items vanish before the run: Photos is made, nothing lands anywhere.
  fs::remove(p.work / "notes.txt");
  fs::remove(p.work / "photo.jpg");
  Reply executed = p.post(api(id, "execute"), Json{{"confirm", true}});
  ASSERT_EQ(executed.status, 200) << executed.text;
  EXPECT_EQ(executed.body["session_snapshot"]["execution_report"]["skipped_count"], 2);
  ASSERT_TRUE(fs::is_directory(p.work / "Photos"));
  // The report counts the candidates at once, so the page can offer the cleanup.
  EXPECT_EQ(executed.body["session_snapshot"]["execution_report"]["cleanup_candidate_count"], 1);
  EXPECT_EQ(executed.body["session_snapshot"]["execution_report"]["has_cleanup_candidates"], true);

  Reply cleaned = p.post(api(id, "cleanup-empty-dirs"));
  ASSERT_EQ(cleaned.status, 200) << cleaned.text;
  EXPECT_EQ(cleaned.body["cleaned_count"], 1);
  EXPECT_FALSE(fs::exists(p.work / "Photos"));
  EXPECT_TRUE(fs::is_directory(p.work / "Keep"));  // empty, but not ours to remove
  EXPECT_EQ(cleaned.body["session_snapshot"]["execution_report"]["cleanup_candidate_count"], 0);
  // Nothing is left: a second cleanup removes nothing.
  EXPECT_EQ(p.post(api(id, "cleanup-empty-dirs")).body["cleaned_count"], 0);
}

}  // namespace
}  // namespace quorvane::testing
