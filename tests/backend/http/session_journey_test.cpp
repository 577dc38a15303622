// One session the way a user takes it, over HTTP against the running
// service and the standalone scripted model server: a real scan of a small
// folder, the automatic plan, a chat change, a hand edit and the model's
// choice restored, the review area, the precheck and its conflict names,
// the execution checked on disk, and the rollback back to the tree as it was.
#include <gtest/gtest.h>

#include "tests/backend/http/planning_fixture.h"
#include "tests/backend/http/scan_fixture.h"

namespace quorvane::testing {
namespace {

std::string api(const std::string& id, const std::string& action) { return "/api/sessions/" + id + "/" + action; }

TEST(SessionJourney, FromAScanToTheMovedFilesAndBack) {
  ScanProject p;
  const fs::path w = p.dir / "w";
  p.dir.write("w/report.pdf", "report-body");
  p.dir.write("w/notes.txt", "notes-body");
  p.dir.write("w/photo.jpg", "jpg-body");
  p.dir.write("w/old/x.txt", "x-body");
  std::map<std::string, std::string> original = tree_of(w);
  auto moves = [&](const std::string& id) {
    std::map<std::string, std::string> out;
    const Json stored = p.stored(id);  // kept: the loop reads inside it
    for (const Json& m : stored["pending_plan"]["moves"])
      out[m["source"].get<std::string>()] = m["target"].get<std::string>();
    return out;
  };

  // The scan and the automatic plan: everything into Docs.
  p.models.use(Json::array({planner(), analyst()}));
  const std::string id = p.session(w);
  ASSERT_EQ(p.post(api(id, "scan")).status, 200);
  Json s = p.wait_settled(id);
  ASSERT_EQ(s["stage"], "ready_for_precheck") << s["last_error"];
  EXPECT_EQ(moves(id), (std::map<std::string, std::string>{{"notes.txt", "Docs/notes.txt"},
                                                           {"old", "Docs/old"},
                                                           {"photo.jpg", "Docs/photo.jpg"},
                                                           {"report.pdf", "Docs/report.pdf"}}));
  std::string photo;
  for (const Json& item : s["plan_snapshot"]["items"])
    if (item["source_relpath"] == "photo.jpg") photo = item["item_id"].get<std::string>();
  ASSERT_FALSE(photo.empty()) << s["plan_snapshot"].dump(1);

  // One change by chat.
  const Json photos = {{"directory_renames", Json::array()},
                       {"move_updates", {{{"item_id", photo}, {"target_dir", "Photos"}}}},
                       {"unresolved_adds", Json::array()},
                       {"unresolved_removals", Json::array()}};
  p.models.use(
      Json::array({planner(Json::array({{{"content", "照片已放入 Photos。"}, {"diff", photos}}})), analyst()}));
  const Reply chat = p.post(api(id, "messages"), Json{{"content", "照片单独放"}});
  ASSERT_EQ(chat.status, 200) << chat.text;
  EXPECT_EQ(chat.body["assistant_message"]["role"], "assistant");
  EXPECT_EQ(moves(id)["photo.jpg"], "Photos/photo.jpg");

  // A hand edit, the model's choice back, a folder to the review area.
  ASSERT_EQ(p.post(api(id, "update-item"), Json{{"item_id", "notes.txt"}, {"target_dir", "Notes"}}).status, 200);
  EXPECT_EQ(moves(id)["notes.txt"], "Notes/notes.txt");
  ASSERT_EQ(p.post(api(id, "restore-ai-suggestion"), Json{{"item_id", "notes.txt"}}).status, 200);
  EXPECT_EQ(moves(id)["notes.txt"], "Docs/notes.txt");
  ASSERT_EQ(p.post(api(id, "update-item"), Json{{"item_id", "old"}, {"move_to_review", true}}).status, 200);
  EXPECT_EQ(moves(id)["old"], "Review/old");

  // A file of the same name turns up in Docs before the precheck.
  p.dir.write("w/Docs/report.pdf", "existing-report");
  original = tree_of(w);
  const Reply checked = p.post(api(id, "precheck"));
  ASSERT_EQ(checked.status, 200) << checked.text;
  const Json summary = checked.body["session_snapshot"]["precheck_summary"];
  ASSERT_EQ(summary["target_conflict_suggestions"].size(), 1u) << summary.dump(1);
  EXPECT_EQ(summary["target_conflict_suggestions"][0]["items"][0]["suggested_target"], "Docs/report (2).pdf");
  const Reply suggested = p.post(api(id, "apply-target-conflict-suggestions"));
  ASSERT_EQ(suggested.status, 200) << suggested.text;
  EXPECT_EQ(suggested.body["session_snapshot"]["stage"], "ready_to_execute");
  EXPECT_EQ(moves(id)["report.pdf"], "Docs/report (2).pdf");

  const Reply unconfirmed = p.post(api(id, "execute"), Json{{"confirm", false}});
  EXPECT_EQ(unconfirmed.status, 400);
  EXPECT_EQ(unconfirmed.body, (Json{{"detail", "CONFIRMATION_REQUIRED"}}));
  const Reply executed = p.post(api(id, "execute"), Json{{"confirm", true}});
  ASSERT_EQ(executed.status, 200) << executed.text;
  EXPECT_EQ(executed.body["session_snapshot"]["stage"], "completed");
  EXPECT_EQ(executed.body["session_snapshot"]["execution_report"]["failure_count"], 0);
  EXPECT_EQ(tree_of(w), (std::map<std::string, std::string>{{"Docs", "<dir>"},
                                                            {"Docs/notes.txt", "notes-body"},
                                                            {"Docs/report (2).pdf", "report-body"},
                                                            {"Docs/report.pdf", "existing-report"},
                                                            {"Photos", "<dir>"},
                                                            {"Photos/photo.jpg", "jpg-body"},
                                                            {"Review", "<dir>"},
                                                            {"Review/old", "<dir>"},
                                                            {"Review/old/x.txt", "x-body"}}));

  // Back: every file where it was, the folders the run made gone.
  const Reply preview = p.post(api(id, "rollback"), Json{{"confirm", false}});
  ASSERT_EQ(preview.status, 200) << preview.text;
  EXPECT_EQ(preview.body["rollback_precheck"]["can_execute"], true);
  const Reply rolled = p.post(api(id, "rollback"), Json{{"confirm", true}});
  ASSERT_EQ(rolled.status, 200) << rolled.text;
  EXPECT_EQ(rolled.body["session_snapshot"]["rollback_report"]["status"], "success");
  EXPECT_EQ(tree_of(w), original);
}

}  // namespace
}  // namespace quorvane::testing
