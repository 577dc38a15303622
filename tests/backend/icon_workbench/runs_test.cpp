/*
 * Drives whole analysis and generation runs through the workbench service against a scripted model
 * server, then checks the returned session, the stored state and the events sent. Where a test
 * needs something to happen in the middle of a run, it starts the run on a second thread, waits
 * until the requests are held at the server, acts, and then releases them by name. Event queues
 * are subscribed before the run they observe and emptied after it has returned.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <future>
#include <thread>

#include "backend/icon_workbench/prompts/icon_prompts.h"
#include "backend/shared/errors.h"
#include "tests/backend/icon_workbench/icon_fixture.h"

namespace quorvane::icon_testing {
namespace {

using namespace std::chrono_literals;

// A chat rule for one folder's analysis (the user prompt names the folder),
// answered once `hold` is released when one is given.
ScriptedRule analysis_for(const std::string& folder, const std::string& subject, const std::string& hold = {}) {
  ScriptedRule rule = ScriptedRule::icon_analysis("分类", subject, "说明");
  // The newline closes the folder name in the prompt, so a rule for "a" does not also match a
  // folder called "ab".
  rule.when_prompt("当前文件夹名称: " + folder + "\n").held(hold);
  return rule;
}

// Stops at the first 50 ms without an event. Call it after the run has returned, since a pause in
// a running one would cut the list short.
std::vector<Json> drain(const EventQueuePtr& queue) {
  std::vector<Json> out;
  while (auto e = queue->pop(50ms)) out.push_back(*e);
  return out;
}

class IconRunsTest : public IconTest {
 protected:
  // The base set-up has to come first, because configure_models uses the services and the folders
  // it creates.
  void SetUp() override {
    IconTest::SetUp();
    configure_models();
  }
};

TEST_F(IconRunsTest, UnconfiguredModelsAreRefusedBeforeAnythingChanges) {
  const Json s = create({folder("a")});
  const std::string id = s["session_id"];
  // The text model loses its key and the image model its address; one missing piece is enough to
  // make a model unconfigured.
  settings().update_settings(Json{{"families", {{"text", {{"secret", {{"action", "clear"}}}}}}}});
  icons().update_config(Json{{"image_model", {{"base_url", ""}}}});
  auto events = icons().subscribe(id);
  // Both runs take the same arguments, so one loop over member pointers covers them.
  for (auto run : {&icon::IconWorkbenchService::analyze_folders, &icon::IconWorkbenchService::generate_previews}) {
    try {
      (icons().*run)(id, {});
      ADD_FAILURE();
    } catch (const ServiceError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::InvalidInput);
      EXPECT_NE(e.detail().find("请先在全局设置中填写"), std::string::npos);
    }
  }
  // The refusal comes before the started event, and the session still equals the one that was
  // created.
  EXPECT_TRUE(drain(events).empty());
  EXPECT_EQ(icons().get_session(id), s);
}

TEST_F(IconRunsTest, AnalysisRunsTwoAtATimeAndReportsInFinishingOrder) {
  // Three folders against the default limit of two: the third cannot start until one of the first
  // two is done.
  const Json s = create({folder("slow"), folder("fast"), folder("third")});
  const std::string id = s["session_id"];
  server_.add_rule(analysis_for("slow", "a turtle", "slow"));
  server_.add_rule(analysis_for("fast", "a hare", "fast"));
  server_.add_rule(analysis_for("third", "a bird"));
  // Two queues are needed because the releasing thread uses up the events of its own; this one
  // keeps the full list for the checks at the end.
  auto events = icons().subscribe(id);
  // Both first folders wait at the model together; the slow one is answered
  // once the other two have been reported. Released on sight instead, a
  // request that reached the server late would never overlap the others.
  auto watch = icons().subscribe(id);
  auto release = std::async(std::launch::async, [&] {
    const bool together = testing::eventually([&] { return server_.in_flight() == 2; });
    server_.release("fast");
    // The started event is passed over and progress events are counted. A pop that times out
    // counts too, so a lost event cannot hang the thread.
    for (int reported = 0; reported < 2;) {
      auto e = watch->pop(testing::kHangGuard);
      if (!e || (*e)["event_type"] == "icon.analysis.progress") ++reported;
    }
    // Released even when the two never met, so that the run can end and the failure is reported
    // through the returned flag.
    server_.release("slow");
    return together;
  });
  const Json done = icons().analyze_folders(id, {});
  EXPECT_TRUE(release.get()) << "two analyses never waited at the model at once";
  icons().unsubscribe(id, watch);
  // The third request must not have joined the first two, and the peak shows it.
  EXPECT_EQ(server_.max_in_flight(), 2u);

  EXPECT_EQ(folder_of(done, "slow")["analysis"]["visual_subject"], "a turtle");
  EXPECT_EQ(folder_of(done, "fast")["current_prompt"], icon::build_default_icon_prompt("a hare"));
  EXPECT_EQ(folder_of(done, "third")["analysis_status"], "ready");
  const std::vector<Json> got = drain(events);
  // One started event, one progress event for each of the three folders, and one at the end.
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0]["event_type"], "icon.analysis.started");
  std::vector<std::string> order;
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(got[i]["event_type"], "icon.analysis.progress");
    EXPECT_EQ(got[i]["progress"]["completedFolders"], i);
    EXPECT_EQ(got[i]["progress"]["totalFolders"], 3);
    EXPECT_EQ(got[i]["progress"]["currentFolderId"], got[i]["folder_id"]);
    order.push_back(got[i]["progress"]["currentFolderName"]);
  }
  // The releases force only the last place, so the order of the other two is left unchecked.
  EXPECT_EQ(order.back(), "slow");
  // The closing event keeps the stage but names no current folder; both fields are present as
  // null.
  EXPECT_EQ(got[4]["progress"], (Json{{"stage", "analyzing"},
                                      {"totalFolders", 3},
                                      {"completedFolders", 3},
                                      {"currentFolderId", nullptr},
                                      {"currentFolderName", nullptr}}));
}

TEST_F(IconRunsTest, CustomPromptsSurviveAndFailuresKeepTheEarlierAnalysis) {
  const Json s = create({folder("keep"), folder("follow"), folder("gone")});
  const std::string id = s["session_id"];
  const std::string keep = folder_of(s, "keep")["folder_id"], follow = folder_of(s, "follow")["folder_id"];
  server_.add_rule(analysis_for("keep", "first"));
  server_.add_rule(analysis_for("follow", "first"));
  server_.add_rule(analysis_for("gone", "first"));
  icons().analyze_folders(id, {});
  icons().update_folder_prompt(id, keep, "我的提示词");
  // Set back to the suggestion: no longer a customisation worth keeping.
  icons().update_folder_prompt(id, follow, icon::build_default_icon_prompt("first"));

  // With the first answers removed, a subject of "second" can only come from the second analysis.
  server_.clear_rules();
  server_.add_rule(analysis_for("keep", "second"));
  server_.add_rule(analysis_for("follow", "second"));
  server_.add_rule(ScriptedRule::status(500, "boom").when_prompt("当前文件夹名称: gone\n"));
  // The folder is removed between the runs, so scanning it fails before the model is asked. That
  // is why last_error below is the path and not the text of the 500 answer.
  fs::remove_all(work_ / "gone");
  Json done = icons().analyze_folders(id, {});
  EXPECT_EQ(folder_of(done, "keep")["current_prompt"], "我的提示词");
  EXPECT_EQ(folder_of(done, "keep")["prompt_customized"], true);
  EXPECT_EQ(folder_of(done, "keep")["analysis"]["visual_subject"], "second");
  EXPECT_EQ(folder_of(done, "follow")["current_prompt"], icon::build_default_icon_prompt("second"));
  EXPECT_EQ(folder_of(done, "follow")["prompt_customized"], false);
  const Json& gone = folder_of(done, "gone");
  EXPECT_EQ(gone["analysis_status"], "error");
  EXPECT_EQ(gone["last_error"], (work_ / "gone").string());
  // The failure changes the status and the error, while the analysis and the prompt of the first
  // run stay.
  EXPECT_EQ(gone["analysis"]["visual_subject"], "first");
  EXPECT_EQ(gone["current_prompt"], icon::build_default_icon_prompt("first"));

  // An id that is not in the session refuses the call instead of being skipped.
  EXPECT_THROW(icons().analyze_folders(id, {"not-a-folder"}), ServiceError);
}

TEST_F(IconRunsTest, ATargetRemovedDuringARunDoesNotComeBack) {
  const Json s = create({folder("stay"), folder("leave")});
  const std::string id = s["session_id"];
  const std::string leave = folder_of(s, "leave")["folder_id"];
  // Both rules are held under one name, so a single release frees both requests.
  server_.add_rule(analysis_for("stay", "a", "run"));
  server_.add_rule(analysis_for("leave", "b", "run"));
  auto run = std::async(std::launch::async, [&] { return icons().analyze_folders(id, {}); });
  // The removal must happen while both analyses are open at the model; without this wait it could
  // come before the run has picked its folders.
  ASSERT_TRUE(server_.wait_for_requests(2));
  icons().remove_session_target(id, leave);
  server_.release("run");
  const Json done = run.get();
  // The answer for the removed folder is dropped when it arrives, both from the returned session
  // and from the stored one.
  ASSERT_EQ(done["folders"].size(), 1u);
  EXPECT_EQ(done["folders"][0]["folder_name"], "stay");
  EXPECT_EQ(done["folders"][0]["analysis_status"], "ready");
  EXPECT_EQ(icons().get_session(id)["folders"].size(), 1u);
}

TEST_F(IconRunsTest, GenerationWritesTheImageAsItCameAndNumbersPastTheHighest) {
  const Json s = create({folder("a"), folder("bare")});
  const std::string id = s["session_id"];
  const std::string a = folder_of(s, "a")["folder_id"];
  // Only one folder gets a prompt. The other is not sent to the model: it receives an error text
  // but no version, and the total in the progress counts one folder.
  icons().update_folder_prompt(id, a, "a cat");
  const std::string png = quorvane::testing::tiny_png_bytes();
  server_.add_rule(ScriptedRule::image_b64(png));
  auto events = icons().subscribe(id);
  Json done = icons().generate_previews(id, {});
  // Refers into done, so it must not be used after done is assigned again below.
  const Json& v1 = folder_of(done, "a")["versions"][0];
  EXPECT_EQ(v1["status"], "ready");
  EXPECT_EQ(v1["prompt"], "a cat");
  EXPECT_EQ(v1["image_path"], (root() / "previews" / id / a / "v1.png").string());
  // The file holds the exact bytes the model sent, with no new encoding on the way.
  EXPECT_EQ(read_file(v1["image_path"].get<std::string>()), png);
  EXPECT_EQ(folder_of(done, "bare")["last_error"], "请先分析文件夹或手动填写提示词。");
  EXPECT_TRUE(folder_of(done, "bare")["versions"].empty());
  EXPECT_EQ(done["ready_count"], 1);
  const std::vector<Json> got = drain(events);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0]["progress"]["totalFolders"], 1);
  // The version is already in the session as generating when the started event goes out, before
  // the model has answered.
  EXPECT_EQ(got[0]["session_snapshot"]["folders"][0]["versions"][0]["status"], "generating");

  icons().generate_previews(id, {a});
  done = icons().generate_previews(id, {a});
  // Three runs have made versions 1, 2 and 3. Deleting 2 leaves two versions, so numbering by
  // count would give 3 again and collide with v3.png; counting on from the highest gives 4.
  const std::string v2 = folder_of(done, "a")["versions"][1]["version_id"];
  icons().delete_version(id, a, v2);
  done = icons().generate_previews(id, {a});
  const Json& versions = folder_of(done, "a")["versions"];
  ASSERT_EQ(versions.size(), 3u);
  EXPECT_EQ(versions[2]["version_number"], 4);
  EXPECT_EQ(fs::path(versions[2]["image_path"].get<std::string>()).filename(), "v4.png");
  EXPECT_EQ(folder_of(done, "a")["current_version_id"], versions[2]["version_id"]);
}

TEST_F(IconRunsTest, FailedOrUndecodableImagesLeaveAnErrorVersionAndNoFile) {
  // One run covers a refused request, an unusable image and a good one, to show that a failing
  // folder does not stop the others.
  const Json s = create({folder("fails"), folder("junk"), folder("fine")});
  const std::string id = s["session_id"];
  for (const char* name : {"fails", "junk", "fine"})
    icons().update_folder_prompt(id, folder_of(s, name)["folder_id"], std::string("draw ") + name);
  server_.add_rule(ScriptedRule::image_b64(quorvane::testing::tiny_png_bytes()));
  // The server answers this one with success and valid base64; the failure comes only when the
  // decoded bytes turn out not to be an image.
  server_.add_rule(
      ScriptedRule::image_b64("<html>not an image</html>").when([](const quorvane::testing::RecordedRequest& r) {
        return r.json.value("prompt", "") == "draw junk";
      }));
  server_.add_rule(ScriptedRule::status(500, "quota").when([](const quorvane::testing::RecordedRequest& r) {
    return r.json.value("prompt", "") == "draw fails";
  }));
  const Json done = icons().generate_previews(id, {});
  for (const char* name : {"fails", "junk"}) {
    const Json& f = folder_of(done, name);
    EXPECT_EQ(f["versions"][0]["status"], "error") << name;
    // A failed version still becomes the current one, and its message is copied to the folder. It
    // also keeps the path its image would have had, though no file is there.
    EXPECT_EQ(f["current_version_id"], f["versions"][0]["version_id"]);
    EXPECT_EQ(f["last_error"], f["versions"][0]["error_message"]);
    EXPECT_FALSE(fs::exists(f["versions"][0]["image_path"].get<std::string>())) << name;
  }
  EXPECT_NE(folder_of(done, "fails")["last_error"].get<std::string>().find("接口请求失败: 500"), std::string::npos);
  EXPECT_NE(folder_of(done, "junk")["last_error"].get<std::string>().find("不是可用的图像"), std::string::npos);
  EXPECT_EQ(folder_of(done, "fine")["versions"][0]["status"], "ready");
  EXPECT_EQ(done["ready_count"], 1);
}

TEST_F(IconRunsTest, ASecondGenerationOfOneSessionIsRefusedWhileTheFirstRuns) {
  const Json s = create({folder("a")});
  const std::string id = s["session_id"];
  icons().update_folder_prompt(id, s["folders"][0]["folder_id"], "p");
  server_.add_rule(ScriptedRule::image_b64(quorvane::testing::tiny_png_bytes()).held("first"));
  auto first = std::async(std::launch::async, [&] { return icons().generate_previews(id, {}); });
  // The second call is a conflict only while the first is running, so the test waits until the
  // first request has reached the server.
  ASSERT_TRUE(server_.wait_for_requests(1));
  try {
    icons().generate_previews(id, {});
    ADD_FAILURE();
  } catch (const ServiceError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Conflict);
    EXPECT_EQ(e.code(), "ICON_GENERATION_RUNNING");
  }
  server_.release("first");
  const Json done = first.get();
  // The refused call left no version behind, and once the first run is over the session can
  // generate again.
  EXPECT_EQ(done["folders"][0]["versions"].size(), 1u);
  EXPECT_EQ(icons().generate_previews(id, {})["folders"][0]["versions"].size(), 2u);
}

TEST_F(IconRunsTest, ASessionWithoutFoldersSendsOnlyStartAndEnd) {
  const Json s = create({folder("a")});
  const std::string id = s["session_id"];
  // Replacing the targets with an empty list leaves the session in place without folders.
  icons().update_session_targets(id, {}, "replace");
  auto events = icons().subscribe(id);
  // The clock stands still unless moved, so without this step the new updated_at would equal the
  // old one.
  clock_.advance_seconds(1);
  const Json done = icons().generate_previews(id, {});
  EXPECT_NE(done["updated_at"], s["updated_at"]);
  const std::vector<Json> got = drain(events);
  // There is no folder to report on, so no progress event comes between the start and the end.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]["progress"]["totalFolders"], 0);
  EXPECT_EQ(got[1]["event_type"], "icon.generation.completed");
}

}  // namespace
}  // namespace quorvane::icon_testing
