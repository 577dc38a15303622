/*
 * Follows icon versions from generation to use: images are generated or uploaded, selected,
 * deleted, offered as apply tasks and finally marked by client reports. The fixture prepares a
 * session with two folders and a scripted image server, so that generating needs no real model.
 * Version records live in the session's JSON file and their images in the previews directory, and
 * the tests compare the two. States that are awkward to reach through the service are written into
 * the JSON file between calls.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/shared/errors.h"
#include "tests/backend/icon_workbench/icon_fixture.h"

namespace quorvane::icon_testing {
namespace {

// Folder a gets a prompt and versions, while b starts with none, so tests can contrast the two.
// The helpers read the session or the directory again on each call, so ids held in a variable are
// the ones that survive later changes.
class IconVersionsTest : public IconTest {
 protected:
  // A session over one folder with `count` generated versions.
  void SetUp() override {
    // Must come first, as the steps below use the base fixture's service, server and folders.
    IconTest::SetUp();
    configure_models();
    // Image requests are answered with png_, encoded as base64, so each generated file is a valid
    // image.
    server_.add_rule(ScriptedRule::image_b64(png_));
    const Json s = create({folder("a"), folder("b")});
    id_ = s["session_id"];
    a_ = folder_of(s, "a")["folder_id"];
    b_ = folder_of(s, "b")["folder_id"];
    icons().update_folder_prompt(id_, a_, "a cat");
  }
  // Each call adds one version to folder a.
  Json generate() { return icons().generate_previews(id_, {a_}); }
  Json folder_a() { return folder_of(icons().get_session(id_), "a"); }
  // Takes a position in the list, not a version number. After v2 of three versions is deleted,
  // index 1 means v3.
  std::string version_id(int index) { return folder_a()["versions"][index]["version_id"]; }
  fs::path previews() { return root() / "previews" / id_ / a_; }
  // An absent directory counts as empty. Names are sorted because directory order is not fixed.
  std::vector<std::string> preview_files() {
    std::vector<std::string> out;
    if (fs::exists(previews()))
      for (const auto& e : fs::directory_iterator(previews())) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // Rewrites the stored session without any of the service's checks. This works because the
  // service reads the file again on its next call, so make the edit before the call that should
  // see it.
  void edit_session(const std::function<void(Json&)>& edit) {
    const fs::path p = root() / "sessions" / (id_ + ".json");
    Json j = Json::parse(read_file(p));
    edit(j);
    write_file(p, j.dump(2));
  }

  std::string png_ = quorvane::testing::tiny_png_bytes();
  std::string id_, a_, b_;
};

TEST_F(IconVersionsTest, ProcessedUploadsBecomeTheNewCurrentVersion) {
  generate();
  generate();
  const std::string source = version_id(0);
  // The upload takes its prompt from the source version, becomes current, and puts the suffix into
  // its file name.
  Json s = icons().add_processed_version(id_, a_, source, png_, "nobg");
  Json f = folder_of(s, "a");
  ASSERT_EQ(f["versions"].size(), 3u);
  EXPECT_EQ(f["versions"][2]["version_number"], 3);
  EXPECT_EQ(f["versions"][2]["prompt"], "a cat");
  EXPECT_EQ(f["versions"][2]["status"], "ready");
  EXPECT_EQ(f["current_version_id"], f["versions"][2]["version_id"]);
  EXPECT_EQ(read_file(previews() / "v3_nobg.png"), png_);
  EXPECT_EQ(f["versions"][2]["image_url"], "/api/icon-workbench/sessions/" + id_ + "/folders/" + a_ + "/versions/" +
                                               f["versions"][2]["version_id"].get<std::string>() + "/image");
  icons().delete_version(id_, a_, version_id(1));  // numbers 1 and 3 left
  s = icons().add_processed_version(id_, a_, source, png_, "");
  // The next number is the highest plus one: 1 and 3 remain, so it is 4. Counting the versions
  // would give 3 again and collide with the existing one.
  EXPECT_EQ(folder_of(s, "a")["versions"][2]["version_number"], 4);
  // v2.png went with its record, and an empty suffix leaves the plain name v4.png.
  EXPECT_EQ(preview_files(), (std::vector<std::string>{"v1.png", "v3_nobg.png", "v4.png"}));
}

TEST_F(IconVersionsTest, RefusedUploadsAddNothingAndWriteNothing) {
  generate();
  const std::string source = version_id(0);
  const std::string before = read_file(root() / "sessions" / (id_ + ".json"));
  // The first three cases pair a good image with a bad suffix, the others a good suffix with bad
  // bytes. Cutting the PNG to 20 bytes keeps its signature, so the signature alone must not be
  // enough. The last case is 33,554,433 bytes, one more than 32 MiB.
  struct Case {
    std::string bytes, suffix;
    ErrorKind kind;
  } cases[] = {
      {png_, "../x", ErrorKind::InvalidInput},
      {png_, "a/b", ErrorKind::InvalidInput},
      {png_, "a\\b", ErrorKind::InvalidInput},
      {"not an image at all", "nobg", ErrorKind::InvalidInput},
      {png_.substr(0, 20), "nobg", ErrorKind::InvalidInput},
      {std::string((32u << 20) + 1, 'x'), "nobg", ErrorKind::InvalidInput},
  };
  for (const Case& c : cases) {
    try {
      icons().add_processed_version(id_, a_, source, c.bytes, c.suffix);
      ADD_FAILURE() << c.suffix;
    } catch (const ServiceError& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.suffix;
      EXPECT_FALSE(e.detail().empty());
    }
  }
  EXPECT_THROW(icons().add_processed_version(id_, a_, "no-such-version", png_, "nobg"), ServiceError);
  EXPECT_EQ(read_file(root() / "sessions" / (id_ + ".json")), before);
  // v1.png comes from generate(). A refused upload must leave neither a record nor a stray file.
  EXPECT_EQ(preview_files(), (std::vector<std::string>{"v1.png"}));
}

TEST_F(IconVersionsTest, DeletingTheCurrentVersionFallsBackToTheNewestReadyOne) {
  generate();
  generate();
  generate();
  // Makes v2 unusable, so the fallback has to pass over it and go on to v1.
  edit_session([](Json& j) { j["folders"][0]["versions"][1]["status"] = "error"; });
  const std::string v3 = version_id(2);
  // Marks v3 as applied, so that deleting it must also clear the applied fields.
  icons().report_client_action(
      id_, Json{{"action_type", "apply_icons"},
                {"results", Json::array({{{"folder_id", a_}, {"version_id", v3}, {"status", "applied"}}})}});
  Json f = folder_of(icons().delete_version(id_, a_, v3), "a");
  EXPECT_EQ(f["current_version_id"], f["versions"][0]["version_id"]);  // v2 is "error"
  EXPECT_TRUE(f["applied_version_id"].is_null());
  EXPECT_TRUE(f["applied_at"].is_null());
  EXPECT_EQ(preview_files(), (std::vector<std::string>{"v1.png", "v2.png"}));
  // Deletes v1 and leaves just v2, which is in error, so there is no ready version to fall back
  // to.
  icons().delete_version(id_, a_, version_id(0));
  f = folder_a();
  EXPECT_TRUE(f["current_version_id"].is_null());
  EXPECT_THROW(icons().delete_version(id_, a_, "gone"), ServiceError);
  EXPECT_THROW(icons().select_version(id_, a_, "gone"), ServiceError);
  // v2 now has index 0. An explicit selection accepts it despite its error status, unlike the
  // automatic fallback.
  f = folder_of(icons().select_version(id_, a_, version_id(0)), "a");
  EXPECT_EQ(f["current_version_id"], f["versions"][0]["version_id"]);
}

TEST_F(IconVersionsTest, ImagesOutsideTheSessionsPreviewsAreNeitherServedNorDeleted) {
  generate();
  const std::string own = folder_a()["versions"][0]["image_path"];
  EXPECT_EQ(icons().get_version_image_path(id_, a_, version_id(0)), own);
  write_file(tmp_ / "precious.png", png_);
  write_file(root() / "sessions" / "stolen.png", png_);
  // All three paths name existing files, so a refusal depends on location: outside the root,
  // inside the root but not in previews, and a path that starts in previews and climbs out with
  // "..".
  for (const fs::path& elsewhere : {tmp_ / "precious.png", root() / "sessions" / "stolen.png",
                                    previews() / ".." / ".." / ".." / "sessions" / "stolen.png"}) {
    edit_session([&](Json& j) { j["folders"][0]["versions"][0]["image_path"] = elsewhere.string(); });
    try {
      icons().get_version_image_path(id_, a_, version_id(0));
      ADD_FAILURE() << elsewhere;
    } catch (const ServiceError& e) {
      EXPECT_EQ(e.code(), "ICON_IMAGE_NOT_FOUND");
    }
  }
  // The record still names the climbing path to stolen.png. Deleting the version drops the record
  // but must leave a file outside the previews alone.
  icons().delete_version(id_, a_, version_id(0));
  EXPECT_TRUE(fs::exists(tmp_ / "precious.png"));
  EXPECT_TRUE(fs::exists(root() / "sessions" / "stolen.png"));
  EXPECT_TRUE(fs::exists(own));  // the hand-edited record no longer names it
}

TEST_F(IconVersionsTest, ApplyTasksAndSkippedFolders) {
  // Changes the save mode. An update replaces the preset, so the server address and model have to
  // be sent again for generate() to work.
  icons().update_config(
      Json{{"image_model", {{"base_url", server_.base_url()}, {"model", "image-m"}}}, {"save_mode", " In_Folder "}});
  generate();
  const std::string c = folder_of(icons().update_session_targets(id_, {folder("c")}, "append"), "c")["folder_id"];
  icons().update_folder_prompt(id_, c, "p");
  // Index 2 is folder c, appended last. It gets a current version that is still generating.
  edit_session([](Json& j) {
    j["folders"][2]["versions"] = Json::array({{{"version_id", "vc"}, {"status", "generating"}}});
    j["folders"][2]["current_version_id"] = "vc";
  });
  // An empty list checks all three folders: a is ready, b has no current version, and c has one
  // that is not ready.
  const Json ready = icons().prepare_apply_ready(id_, {});
  EXPECT_EQ(ready["total"], 3);
  EXPECT_EQ(ready["ready_count"], 1);
  EXPECT_EQ(ready["skipped_count"], 2);
  const Json& task = ready["tasks"][0];
  EXPECT_EQ(task, (Json{{"folder_id", a_},
                        {"folder_name", "a"},
                        {"folder_path", (work_ / "a").string()},
                        {"version_id", version_id(0)},
                        {"image_path", folder_a()["versions"][0]["image_path"]},
                        {"save_mode", "in_folder"}}));
  EXPECT_EQ(ready["skipped_items"][0],
            (Json{{"folder_id", b_}, {"folder_name", "b"}, {"status", "skipped"}, {"message", "未选择当前版本"}}));
  EXPECT_EQ(ready["skipped_items"][1]["message"], "当前版本未就绪");
  // The total counts the requested folders, skipped ones included.
  EXPECT_EQ(icons().prepare_apply_ready(id_, {b_})["total"], 1);
  EXPECT_THROW(icons().prepare_apply_ready(id_, {"unknown"}), ServiceError);
}

TEST_F(IconVersionsTest, ReportsCountMarkAndStoreTheSummary) {
  generate();
  const std::string v1 = version_id(0);
  // Builds one client result with null names and an empty message, which the report must accept.
  const auto result = [](const std::string& folder, const std::string& version, const std::string& status) {
    return Json{{"folder_id", folder},   {"folder_name", nullptr}, {"folder_path", nullptr},
                {"version_id", version}, {"status", status},       {"message", ""}};
  };
  const Json skipped = Json{{"folder_id", b_},       {"folder_name", "b"},  {"folder_path", nullptr},
                            {"version_id", nullptr}, {"status", "skipped"}, {"message", "未选择当前版本"}};
  // The success count goes by exact status text: two "applied" make 2, while "failed" and the
  // capitalised "Applied" make 2 failures. A result naming an unknown folder or version is still
  // counted.
  Json s = icons().report_client_action(
      id_, Json{{"action_type", "apply_icons"},
                {"results", Json::array({result(a_, v1, "applied"), result(b_, "not-held", "applied"),
                                         result("", v1, "failed"), result("elsewhere", v1, "Applied")})},
                {"skipped_items", Json::array({skipped})}});
  const Json& summary = s["last_client_action"];
  EXPECT_EQ(summary["action_type"], "apply_icons");
  EXPECT_EQ(summary["summary"], (Json{{"success_count", 2},
                                      {"failed_count", 2},
                                      {"skipped_count", 1},
                                      {"message", "应用图标已完成：成功 2，失败 2，跳过 1。"}}));
  // Four results plus the skipped item, which is appended after them.
  EXPECT_EQ(summary["results"].size(), 5u);
  EXPECT_EQ(summary["results"][4], skipped);
  EXPECT_EQ(folder_of(s, "a")["applied_version_id"], v1);
  EXPECT_FALSE(folder_of(s, "a")["applied_at"].is_null());
  EXPECT_TRUE(folder_of(s, "b")["applied_version_id"].is_null()) << "a version the folder does not hold";

  // "Applied" counts as a failure but still marks the folder.
  edit_session([&](Json& j) { j["folders"][1]["versions"] = Json::array({{{"version_id", "vb"}}}); });
  s = icons().report_client_action(
      id_, Json{{"action_type", "apply_icons"}, {"results", Json::array({result(b_, "vb", "Applied")})}});
  EXPECT_EQ(s["last_client_action"]["summary"]["failed_count"], 1);
  EXPECT_EQ(folder_of(s, "b")["applied_version_id"], "vb");

  // A restore clears the folder's applied version and needs no version id.
  s = icons().report_client_action(
      id_, Json{{"action_type", "restore_icons"}, {"results", Json::array({result(a_, "", "restored")})}});
  EXPECT_TRUE(folder_of(s, "a")["applied_version_id"].is_null());
  EXPECT_EQ(s["last_client_action"]["summary"]["message"], "恢复图标已完成：成功 1，失败 0，跳过 0。");
  // A blank type is stored as "client_action". Missing results count as zero, and the message uses
  // the same wording as a restore.
  s = icons().report_client_action(id_, Json{{"action_type", "  "}});
  EXPECT_EQ(s["last_client_action"]["action_type"], "client_action");
  EXPECT_EQ(s["last_client_action"]["summary"]["message"], "恢复图标已完成：成功 0，失败 0，跳过 0。");
  const Json item = icons().list_sessions(20)["sessions"][0];
  EXPECT_EQ(item["last_action_type"], "client_action");
  // a was restored, but b still has "vb" applied.
  EXPECT_EQ(item["applied_count"], 1);
}

TEST_F(IconVersionsTest, PromptEditsAreTrimmedAndBlanksRefused) {
  // Holds the prompt "a cat" from SetUp, which a blank edit must not erase.
  const std::string before = read_file(root() / "sessions" / (id_ + ".json"));
  EXPECT_THROW(icons().update_folder_prompt(id_, a_, "   "), ServiceError);
  EXPECT_EQ(read_file(root() / "sessions" / (id_ + ".json")), before);
  // The text is trimmed before it is stored, and the folder is marked as customised.
  const Json f = folder_of(icons().update_folder_prompt(id_, a_, "  a dog  "), "a");
  EXPECT_EQ(f["current_prompt"], "a dog");
  EXPECT_EQ(f["prompt_customized"], true);
  EXPECT_THROW(icons().update_folder_prompt(id_, "nofolder", "x"), ServiceError);
}

}  // namespace
}  // namespace quorvane::icon_testing
