// The six folder-icon commands through the command table: per-task results
// of the batches, the task-list reader's refusals, and the two ways of
// choosing a save mode.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "desktop/src/bg_removal/bg_removal_commands.h"
#include "desktop/src/icon_apply/folder_shell.h"
#include "tests/desktop/support/recorded_folder_shell.h"
#include "desktop/src/icon_apply/formats/ico_builder.h"
#include "desktop/src/icon_apply/formats/windows_path.h"
#include "desktop/src/icon_apply/icon_commands.h"
#include "desktop/src/bridge/command_bridge.h"
#include "tests/desktop/icon_apply/icon_fixtures.h"
#include "tests/desktop/support/fake_platform.h"
#include "tests/desktop/support/fixed_host_context.h"

namespace qd = quorvane::desktop;
namespace fs = std::filesystem;
using icon_fixtures::image_bytes;
using icon_fixtures::snapshot;
using icon_fixtures::write_file;
using quorvane::Json;

namespace {

// The defaults read as a failure with a null value, so a callback that is not called cannot pass
// for a success.
struct Answer {
  bool ok = false;
  Json value;
};

// Member order matters here: `icons` is built on `shell` and `builder`, and `bridge` on the
// members above it. The bridge comes last so that it is built after what it refers to and
// destroyed before it.
class IconCommands : public icon_fixtures::TempTree {
 protected:
  void SetUp() override {
    TempTree::SetUp();
    image = base / "previews" / "v1.png";
    write_file(image, image_bytes(48, 48, 4));
    project = base / "project";
    // `config` writes below this same project folder, which is how a test's workbench file reaches
    // the commands.
    env.set("QUORVANE_PROJECT_ROOT", project.string());
    for (const char* name : {"A", "B", "C"}) fs::create_directories(base / name);
  }

  // Runs a command through the bridge and hands back its answer. The callback writes to a local
  // variable that is read as soon as `invoke` returns, so this fits only commands that answer
  // before then; a later answer would write to a variable that is gone.
  Answer call(const std::string& name, const Json& args) {
    Answer a;
    bridge.invoke(name, args, [&a](bool ok, const Json& v) {
      a.ok = ok;
      a.value = v;
    });
    return a;
  }
  std::string dir(const char* name) const { return (base / name).string(); }
  bool in_folder(const char* name) const { return fs::exists(base / name / "quorvane-icon.ico"); }
  // The central copy is named by a key made from the folder's path, so the path given here must be
  // the same text the command received.
  bool central(const char* name) const {
    return fs::exists(icon_root() / "managed_icons" / (qd::folder_key(dir(name)) + ".ico"));
  }
  void config(const std::string& text) { write_file(project / "output" / "icon_workbench" / "config.json", text); }

  fs::path image, project;
  qd::IcoBuilder builder;
  qd::testing::RecordedFolderShell shell;
  qd::FolderIconCommands icons{env, shell, builder};
  qd::testing::FakePlatform platform;
  qd::TaskPool pool{1};
  // The bridge takes the background-removal commands as well; these three members are there to
  // build it, and no test here calls such a command.
  qd::HttpClient removal_http;
  qd::testing::FixedHostContext removal_host;
  qd::BackgroundRemovalCommands removal{removal_http, removal_host, qd::kDefaultAppDomain};
  qd::CommandBridge bridge{env, platform, pool, icons, removal};
};

}  // namespace

TEST_F(IconCommands, ABatchAnswersPerTaskAndGoesOnAfterAFailure) {
  // Three shapes of task: a map with an unknown key `extra`, which is ignored; a map whose folder
  // does not exist; and a bare sequence read by position as id, name, folder, image and mode. The
  // failing one stands in the middle so that the third shows the batch went on.
  Json tasks = Json::array({
      {{"folder_id", "f1"},
       {"folder_name", "A"},
       {"folder_path", dir("A")},
       {"image_path", image.string()},
       {"save_mode", "in_folder"},
       {"version_id", "v1"},
       {"extra", {{"x", Json::array({1, 2})}}}},
      {{"folder_path", dir("missing")}, {"image_path", image.string()}},
      Json::array({"f3", nullptr, dir("C"), image.string(), nullptr}),
  });
  Answer a = call("apply_ready_icons", {{"tasks", tasks}});
  ASSERT_TRUE(a.ok) << a.value;
  // Comparing the dumped text checks the order of the keys as well as their values.
  EXPECT_EQ(a.value.dump(), Json::array({{{"folder_id", "f1"},
                                          {"folder_name", "A"},
                                          {"folder_path", dir("A")},
                                          {"status", "applied"},
                                          {"message", "已应用图标: " + dir("A")}},
                                         {{"folder_id", nullptr},
                                          {"folder_name", nullptr},
                                          {"folder_path", dir("missing")},
                                          {"status", "failed"},
                                          {"message", "文件夹不存在: " + dir("missing")}},
                                         {{"folder_id", "f3"},
                                          {"folder_name", nullptr},
                                          {"folder_path", dir("C")},
                                          {"status", "applied"},
                                          {"message", "已应用图标: " + dir("C")}}})
                                .dump());
  EXPECT_TRUE(in_folder("A"));
  EXPECT_TRUE(in_folder("C"));  // no save_mode: in the folder

  // B had no icon applied, so it has no backup and fails on its own while A is restored.
  Answer restored =
      call("restore_ready_icons",
           {{"tasks", Json::array({{{"folder_path", dir("A")}}, {{"folder_path", dir("B")}, {"folder_id", "b"}}})}});
  ASSERT_TRUE(restored.ok);
  EXPECT_EQ(restored.value[0]["status"], "restored");
  EXPECT_EQ(restored.value[0]["message"], "已恢复最近一次图标状态: " + dir("A"));
  EXPECT_EQ(restored.value[1]["status"], "failed");
  EXPECT_EQ(restored.value[1]["message"], "没有找到最近一次图标备份: " + dir("B"));
  // A had no icon before the apply, so restoring it means taking the new file away.
  EXPECT_FALSE(in_folder("A"));

  // No tasks is a valid request with an empty result, not an error.
  EXPECT_EQ(call("apply_ready_icons", {{"tasks", Json::array()}}).value, Json::array());
}

// A restore whose backup lost a copy says which one, in the single answer
// and in a batch result.
TEST_F(IconCommands, ARestoreNamesTheCopyItsBackupLost) {
  // With an icon of this name already in the folder, the apply has an earlier file to keep in its
  // backup.
  write_file(base / "A" / "quorvane-icon.ico", "ours before");
  ASSERT_TRUE(call("apply_folder_icon", {{"folderPath", dir("A")}, {"imagePath", image.string()}}).ok);
  // Only the stored copy goes; the rest of the backup stays, so there is still something to
  // restore from.
  fs::remove(icon_root() / "icon_backups" / qd::folder_key(dir("A")) / "managed-icon.bin");
  const std::string said = "已恢复最近一次图标状态: " + dir("A") + "；备份中缺少 quorvane-icon.ico 的副本，已跳过";
  Answer single = call("restore_last_folder_icon", {{"folderPath", dir("A")}});
  ASSERT_TRUE(single.ok) << single.value;
  EXPECT_EQ(single.value, said);
  // The applied icon is removed even though the earlier one cannot be put back.
  EXPECT_FALSE(in_folder("A"));
  // The same backup is restored a second time with the same answer, so a restore does not use its
  // backup up.
  Answer batch = call("restore_ready_icons", {{"tasks", Json::array({{{"folder_path", dir("A")}}})}});
  ASSERT_TRUE(batch.ok);
  EXPECT_EQ(batch.value[0]["status"], "restored");
  EXPECT_EQ(batch.value[0]["message"], said);
}

TEST_F(IconCommands, AMalformedTaskListRunsNoTaskAtAll) {
  // Put in front of a bad entry in two cases below. If tasks ran while the list was still being
  // read, these would leave an icon and a backup behind.
  Json good = {{"folder_path", dir("A")}, {"image_path", image.string()}};
  struct Case {
    const char* command;
    Json tasks;
    std::string reason;
  } cases[] = {
      {"apply_ready_icons", nullptr, "invalid type: null, expected a sequence of tasks"},
      {"apply_ready_icons", Json::object(), "invalid type: map, expected a sequence of tasks"},
      {"apply_ready_icons", "tasks", "invalid type: string \"tasks\", expected a sequence of tasks"},
      {"apply_ready_icons", Json::array({good, good, 7}),
       "invalid type: integer `7`, expected a task as a map or a sequence"},
      {"apply_ready_icons", Json::array({good, {{"folder_path", nullptr}, {"image_path", "i"}}}),
       "invalid type: null, expected a string for `folder_path`"},
      {"apply_ready_icons", Json::array({{{"Folder_Path", dir("A")}, {"image_path", "i"}}}),
       "missing field `folder_path`"},
      {"apply_ready_icons", Json::array({{{"folder_path", dir("A")}}}), "missing field `image_path`"},
      {"apply_ready_icons", Json::array({{{"folder_path", dir("A")}, {"image_path", "i"}, {"folder_id", 42}}}),
       "invalid type: integer `42`, expected a string or null for `folder_id`"},
      {"apply_ready_icons", Json::array({Json::array({nullptr, nullptr, dir("A"), "i"})}),
       "invalid length 4, expected a task of 5 values"},
      {"apply_ready_icons", Json::array({Json::array({nullptr, nullptr, dir("A"), "i", nullptr, nullptr})}),
       "invalid length 6, expected a task of 5 values"},
      {"restore_ready_icons", Json::array({Json::array({nullptr, dir("A")})}),
       "invalid length 2, expected a task of 3 values"},
      {"restore_ready_icons", Json::array({{{"folder_id", "x"}}}), "missing field `folder_path`"},
  };
  for (const auto& c : cases) {
    Answer a = call(c.command, {{"tasks", c.tasks}});
    EXPECT_FALSE(a.ok) << c.tasks;
    // The reason names the first thing wrong with the list, while the text before it depends only
    // on the command.
    EXPECT_EQ(a.value, std::string("invalid args `tasks` for command `") + c.command + "`: " + c.reason);
  }
  // An absent `tasks` key is reported differently from a null one, which the first case above
  // covers.
  EXPECT_EQ(
      call("apply_ready_icons", Json::object()).value,
      "invalid args `tasks` for command `apply_ready_icons`: command apply_ready_icons missing required key tasks");
  // Checked once after all the cases: not one of them created the icon store or reached the folder
  // shell.
  EXPECT_FALSE(fs::exists(icon_root()));
  EXPECT_TRUE(shell.calls().empty());
}

// The reader asks for the fields to be present as strings, not for them to hold text. Folder and
// image are both empty here and the message is about the folder, so the folder is checked first.
TEST_F(IconCommands, AnEmptyTaskTextPassesTheReaderAndFailsItsTask) {
  Answer a = call("apply_ready_icons",
                  {{"tasks", Json::array({{{"folder_path", ""}, {"image_path", ""}, {"save_mode", ""}}})}});
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.value[0]["status"], "failed");
  EXPECT_EQ(a.value[0]["message"], "文件夹不存在: ");
}

TEST_F(IconCommands, ResultsKeepChineseAndDoubleBackslashes) {
  Json tasks = Json::array({{{"folder_path", "C:\\资料\\照片"}, {"image_path", "x"}, {"folder_name", "照片"}}});
  Answer a = call("apply_ready_icons", {{"tasks", tasks}});
  EXPECT_EQ(
      a.value.dump(-1, ' ', false),
      R"([{"folder_id":null,"folder_name":"照片","folder_path":"C:\\资料\\照片","status":"failed","message":"文件夹不存在: C:\\资料\\照片"}])");
}

TEST_F(IconCommands, TheSingleApplyReadsItsModeFromTheWorkbenchFile) {
  // Only a top-level string that equals `in_folder` after trimming and lowercasing selects the
  // folder. The third case has a space, a full-width space and a tab around mixed case and still
  // counts. A wrong type, a top-level array, text after the object, a byte that is not UTF-8 or a
  // mode inside a preset all fall back to `centralized`.
  struct Case {
    const char* config;  // nullptr: no file
    bool in_folder;
  } cases[] = {
      {nullptr, false},
      {R"({"save_mode":"in_folder"})", true},
      {"{\"save_mode\":\" \u3000IN_Folder\\t\"}", true},
      {R"({"save_mode":"centralized"})", false},
      {R"({"save_mode":"folder"})", false},
      {R"({"save_mode":1})", false},
      {R"({"save_mode":null})", false},
      {R"({"other":"in_folder"})", false},
      {R"(["in_folder"])", false},
      {R"({"save_mode":"in_folder"} trailing)", false},
      {"not json", false},
      {"{\"save_mode\":\"in_folder\",\"x\":\"\xFF\"}", false},
      {R"({"presets":[{"save_mode":"in_folder"}],"active_preset_id":"a"})", false},
  };
  for (const auto& c : cases) {
    // Clears the previous case's file, so that the case without a file really has none.
    fs::remove_all(project);
    if (c.config) config(c.config);
    EXPECT_EQ(icons.single_apply_save_mode(), c.in_folder ? "in_folder" : "centralized")
        << (c.config ? c.config : "none");
  }
  // The cases above ask for the mode directly; from here on the command itself has to act on it.
  config(R"({"save_mode":"IN_FOLDER"})");
  Answer a = call("apply_folder_icon", {{"folderPath", dir("A")}, {"imagePath", image.string()}});
  EXPECT_EQ(a.value, "已将图标应用到文件夹: " + dir("A"));
  EXPECT_TRUE(in_folder("A"));
  fs::remove_all(project);
  EXPECT_EQ(call("apply_folder_icon", {{"folderPath", dir("B")}, {"imagePath", image.string()}}).value,
            "已将图标应用到文件夹: " + dir("B"));
  EXPECT_TRUE(central("B"));
  EXPECT_FALSE(in_folder("B"));
  // The image path given is an existing folder, and it is still refused: existing is not enough,
  // it has to be a file.
  Answer missing = call("apply_folder_icon", {{"folderPath", dir("B")}, {"imagePath", dir("B")}});
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.value, "预览图片不存在: " + dir("B"));
}

// A batch mode is compared as it stands, without the trimming and lowercasing of the workbench
// file. Only the exact text `centralized` selects the central store; `Centralized`, a leading
// space, an unknown word or no mode at all put the icon in the folder, the opposite fallback to
// the single apply.
TEST_F(IconCommands, ABatchTaskCarriesItsOwnModeUnchanged) {
  struct Case {
    std::optional<std::string> mode;
    bool central;
  } cases[] = {{"centralized", true}, {"Centralized", false}, {" centralized", false},
               {"in_folder", false},  {"anything", false},    {std::nullopt, false}};
  for (const auto& c : cases) {
    // Both possible places are emptied before each case, so an icon found afterwards comes from
    // this apply.
    fs::remove_all(icon_root());
    fs::remove(base / "A" / "quorvane-icon.ico");
    Json task = {{"folder_path", dir("A")}, {"image_path", image.string()}};
    // Without a mode the key is left out altogether, rather than sent as null.
    if (c.mode) task["save_mode"] = *c.mode;
    Answer a = call("apply_ready_icons", {{"tasks", Json::array({task})}});
    EXPECT_EQ(a.value[0]["status"], "applied") << a.value;
    EXPECT_EQ(central("A"), c.central) << c.mode.value_or("none");
    // Together with the line above, this requires the icon in exactly one of the two places.
    EXPECT_EQ(in_folder("A"), !c.central) << c.mode.value_or("none");
  }
}

TEST_F(IconCommands, TheSingleFolderCommandsAnswerWithTheirTexts) {
  // A folder without a backup is an ordinary `false` here, while the restore below treats the same
  // state as an error.
  EXPECT_EQ(call("can_restore_folder_icon", {{"folderPath", dir("A")}}).value, false);
  Answer none = call("restore_last_folder_icon", {{"folderPath", dir("A")}});
  EXPECT_FALSE(none.ok);
  EXPECT_EQ(none.value, "没有找到最近一次图标备份: " + dir("A"));
  config(R"({"save_mode":"in_folder"})");
  ASSERT_TRUE(call("apply_folder_icon", {{"folderPath", dir("A")}, {"imagePath", image.string()}}).ok);
  EXPECT_EQ(call("can_restore_folder_icon", {{"folderPath", dir("A")}}).value, true);
  EXPECT_EQ(call("clear_folder_icon", {{"folderPath", dir("A")}}).value, "已恢复默认图标: " + dir("A"));
  // Clearing leaves nothing at all in the folder, not just no icon file.
  EXPECT_EQ(snapshot(base / "A").size(), 0u);
  // A clear does not end the chance to restore: the command still finds a backup afterwards.
  EXPECT_EQ(call("restore_last_folder_icon", {{"folderPath", dir("A")}}).value, "已恢复最近一次图标状态: " + dir("A"));
  // A missing folder is an error for all three, even for the yes-or-no question, which does not
  // answer `false` for it.
  for (const char* command : {"clear_folder_icon", "can_restore_folder_icon", "restore_last_folder_icon"}) {
    Answer a = call(command, {{"folderPath", dir("missing")}});
    EXPECT_FALSE(a.ok) << command;
    EXPECT_EQ(a.value, "文件夹不存在: " + dir("missing")) << command;
  }
}

TEST_F(IconCommands, AnApplyTheDesktopDoesNotShowSaysSo) {
  // Makes the recorded shell report that custom icons are not available, as on a desktop that
  // cannot show them.
  shell.set_available(false);
  const std::string not_shown = std::string(qd::kIconNotShownText) + ": ";
  EXPECT_EQ(call("apply_folder_icon", {{"folderPath", dir("A")}, {"imagePath", image.string()}}).value,
            not_shown + dir("A"));
  Answer batch = call("apply_ready_icons",
                      {{"tasks", Json::array({{{"folder_path", dir("B")}, {"image_path", image.string()}},
                                              {{"folder_path", dir("missing")}, {"image_path", image.string()}}})}});
  // The task still counts as applied, and only its message changes. The second task shows that a
  // real failure keeps its own text.
  EXPECT_EQ(batch.value[0]["status"], "applied");
  EXPECT_EQ(batch.value[0]["message"], not_shown + dir("B"));
  EXPECT_EQ(batch.value[1]["message"], "文件夹不存在: " + dir("missing"));
  // The icons were written all the same, each where its command puts it by default: centrally for
  // the single apply without a workbench file, in the folder for a batch task without a mode.
  EXPECT_TRUE(central("A"));
  EXPECT_TRUE(in_folder("B"));
}
