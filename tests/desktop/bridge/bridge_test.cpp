// The command table as the page sees it: names, argument checks and their
// texts, answers of the path, shell, dialog and notification commands, the
// task-pool commands settling on the main loop, window requests and the
// origin check.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "backend/shared/core/environment.h"
#include "desktop/src/bg_removal/bg_removal_commands.h"
#include "desktop/src/icon_apply/folder_shell.h"
#include "tests/desktop/support/recorded_folder_shell.h"
#include "desktop/src/icon_apply/formats/ico_builder.h"
#include "desktop/src/icon_apply/icon_commands.h"
#include "desktop/src/bridge/command_bridge.h"
#include "desktop/src/bridge/page_scripts.h"
#include "tests/desktop/support/fake_platform.h"
#include "tests/support/wait.h"
#include "tests/desktop/support/fixed_host_context.h"

namespace qd = quorvane::desktop;
namespace fs = std::filesystem;
using quorvane::Json;
using namespace std::chrono_literals;

namespace {

// Drives the command bridge through its two entries, invoke and handle_page_message, with a fake
// platform, a recording folder shell and an empty environment around it. call invokes one command
// and drains the fake main loop until the callback has filled a shared Answer, so commands that
// answer at once and commands that run on the task pool are tested the same way. Refusals arrive
// as ok false with the text as the value. What a command did to the desktop is read afterwards
// from the records of the fake platform.
struct Answer {
  bool settled = false;
  bool ok = false;
  Json value;
  int times = 0;
};

class Bridge : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep tests that run at the same time out of each other's folders;
    // the removal below clears what an aborted run with the same name left.
    root = fs::temp_directory_path() / ("qd-bridge-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    fs::create_directories(root);
    state = std::make_unique<qd::DesktopState>(root / "app", root / "svc");
    bridge.set_state(state.get());
  }
  void TearDown() override { fs::remove_all(root); }

  // The callback shares ownership of the Answer, so one that arrives after the wait has run out
  // still writes to live memory. On a timeout the returned copy has settled false.
  Answer call(const std::string& name, const Json& args) {
    auto answer = std::make_shared<Answer>();
    bridge.invoke(name, args, [answer](bool ok, const Json& v) {
      answer->settled = true;
      answer->ok = ok;
      answer->value = v;
      ++answer->times;
    });
    // Task-pool commands settle through the main loop.
    quorvane::testing::eventually(
        [&] {
          // Pool commands post their answer to the platform's queue, and the fake runs that queue
          // when drained; without this call they would stay unsettled.
          platform.drain();
          return answer->settled;
        },
        quorvane::testing::kHangGuard, 5ms);
    return *answer;
  }
  Answer call(const std::string& name, const char* args_json = "{}") { return call(name, Json::parse(args_json)); }

  fs::path root;
  // An empty map, so no variable of the machine running the tests reaches the commands.
  quorvane::ProcessEnvironment env{std::map<std::string, std::string>{}};
  qd::testing::FakePlatform platform;
  qd::TaskPool pool{2};
  qd::IcoBuilder ico_builder;
  qd::testing::RecordedFolderShell folder_shell;
  qd::FolderIconCommands icons{env, folder_shell, ico_builder};
  qd::HttpClient removal_http;
  qd::testing::FixedHostContext removal_host;
  qd::BackgroundRemovalCommands removal{removal_http, removal_host, qd::kDefaultAppDomain};
  // Members are constructed in the order written. icons, removal and bridge take earlier members
  // as arguments and have to stay below them.
  qd::CommandBridge bridge{env, platform, pool, icons, removal};
  std::unique_ptr<qd::DesktopState> state;
};

}  // namespace

TEST_F(Bridge, OffersExactlyTheCommandTable) {
  std::vector<std::string> expected = {"get_runtime_config",
                                       "inspect_paths",
                                       "list_directory_entries",
                                       "open_directory",
                                       "open_url",
                                       "save_file_as",
                                       "pick_directory",
                                       "pick_directories",
                                       "pick_files",
                                       "show_desktop_notification",
                                       "show_desktop_notification_when_away",
                                       "apply_folder_icon",
                                       "apply_ready_icons",
                                       "clear_folder_icon",
                                       "can_restore_folder_icon",
                                       "restore_last_folder_icon",
                                       "restore_ready_icons",
                                       "test_bg_removal_connection",
                                       "remove_background_for_image"};
  EXPECT_EQ(bridge.command_names(), expected);
}

TEST_F(Bridge, RefusesUnknownNamesAndBadArguments) {
  // Names match exactly, including case and trailing blanks. Arguments are reported by their
  // top-level name, and the text then tells what is wrong inside, such as the element 3 in paths
  // or the absent folder_path in a task. When sourcePath has the wrong type and filename is
  // absent, sourcePath is the one named.
  struct Case {
    const char* name;
    const char* args;
    std::string text;
  } cases[] = {
      {"Inspect_paths", "{}", "Command Inspect_paths not found"},
      {"open_url ", "{}", "Command open_url  not found"},
      {"list_directory_entries", "{}",
       "invalid args `path` for command `list_directory_entries`: command list_directory_entries missing required key path"},
      {"inspect_paths", R"({"paths":"/tmp"})",
       "invalid args `paths` for command `inspect_paths`: invalid type: string \"/tmp\", expected a sequence"},
      {"inspect_paths", R"({"paths":["/tmp",3]})",
       "invalid args `paths` for command `inspect_paths`: invalid type: integer `3`, expected a string"},
      {"open_url", R"({"url":null})",
       "invalid args `url` for command `open_url`: invalid type: null, expected a string"},
      {"save_file_as", R"({"sourcePath":1})",
       "invalid args `sourcePath` for command `save_file_as`: invalid type: integer `1`, expected a string"},
      {"apply_ready_icons", R"({"tasks":[{"image_path":"/i.png"}]})",
       "invalid args `tasks` for command `apply_ready_icons`: missing field `folder_path`"},
      {"test_bg_removal_connection", R"({"config":{"modelId":"m","apiType":"gradio_space"}})",
       "invalid args `config` for command `test_bg_removal_connection`: missing field `payloadTemplate`"},
  };
  for (const auto& c : cases) {
    auto a = call(c.name, c.args);
    EXPECT_TRUE(a.settled);
    EXPECT_FALSE(a.ok) << c.name;
    EXPECT_EQ(a.value, c.text);
  }
  // No refused call got as far as a platform action: names and arguments are checked before a
  // command acts.
  EXPECT_TRUE(platform.calls.empty());
}

TEST_F(Bridge, RuntimeConfigIsNullUntilStoredThenTheObject) {
  EXPECT_EQ(call("get_runtime_config").value, nullptr);
  state->set_injected_runtime({"http://127.0.0.1:5", "127.0.0.1", 5, 9, "t", "id", "tok"});
  auto a = call("get_runtime_config");
  EXPECT_TRUE(a.ok);
  // Json keeps members in insertion order, so comparing the dump also fixes their order for the
  // page; sorted names would put api_token first.
  EXPECT_EQ(
      a.value.dump(),
      R"({"base_url":"http://127.0.0.1:5","host":"127.0.0.1","port":5,"pid":9,"started_at":"t","instance_id":"id","api_token":"tok"})");
}

TEST_F(Bridge, InspectsPathsFollowingLinks) {
  fs::create_directories(root / "dir");
  std::ofstream(root / "file.txt") << "x";
  fs::create_directory_symlink(root / "dir", root / "link-to-dir");
  // The link itself exists but its target does not. Inspection follows links, so this path is
  // reported as NOT_FOUND like one that was not created.
  fs::create_symlink(root / "gone", root / "dangling");
  std::vector<std::string> paths = {(root / "dir").string(),         (root / "file.txt").string(),
                                    (root / "link-to-dir").string(), (root / "dangling").string(),
                                    (root / "missing").string(),     (root / "dir").string()};
  auto a = call("inspect_paths", Json{{"paths", paths}});
  ASSERT_TRUE(a.ok);
  const Json& r = a.value;
  EXPECT_EQ(r["ok"], true);
  // Two of the six paths lead nowhere, the dangling link and the missing one. They are counted but
  // keep their place in items, so index i answers path i, and the repeated dir is answered twice;
  // ok stays true.
  EXPECT_EQ(r["ignored_count"], 2);
  EXPECT_EQ(r["error_code"], nullptr);
  ASSERT_EQ(r["items"].size(), 6u);
  EXPECT_EQ(r["items"][0].dump(),
            R"({"path":")" + paths[0] + R"(","is_dir":true,"is_file":false,"error_code":null,"message":null})");
  EXPECT_EQ(r["items"][1]["is_file"], true);
  EXPECT_EQ(r["items"][2]["is_dir"], true);
  EXPECT_EQ(r["items"][3]["error_code"], "NOT_FOUND");
  EXPECT_EQ(r["items"][4]["message"], "No such file or directory (os error 2)");
  EXPECT_EQ(r["items"][4]["is_dir"], false);
  EXPECT_EQ(r["items"][5]["is_dir"], true);
  EXPECT_EQ(call("inspect_paths", R"({"paths":[]})").value.dump(),
            R"({"ok":true,"items":[],"ignored_count":0,"error_code":null,"message":null})");
}

TEST_F(Bridge, ListsOneLevelSortedWithoutHiddenEntries) {
  fs::path d = root / "list";
  for (const char* dir : {"B", "a", "中文目录", ".git"}) fs::create_directories(d / dir);
  for (const char* file : {"c.txt", "A.txt", ".env", "..backup", "Zeta"}) std::ofstream(d / file) << "";
  fs::create_directory_symlink(d / "a", d / "alink");
  auto a = call("list_directory_entries", Json{{"path", d.string()}});
  ASSERT_TRUE(a.ok);
  std::vector<std::string> names;
  for (const auto& item : a.value["items"]) {
    // An entry is reduced to its name and kind: a slash for a folder, nothing for a file, @ for
    // neither.
    names.push_back(fs::path(item["path"].get<std::string>()).filename().string() +
                    (item["is_dir"] == true ? "/" : "") +
                    (item["is_file"] == true  ? ""
                     : item["is_dir"] == true ? ""
                                              : "@"));
    EXPECT_TRUE(item["path"].get<std::string>().starts_with(d.string() + "/"));
  }
  // Folders come first, then the rest, both groups sorted without regard to case, so a precedes B
  // and c.txt precedes Zeta. The link to a folder is not followed here, unlike in inspect_paths:
  // it is neither folder nor file and sorts among the files.
  EXPECT_EQ(names, (std::vector<std::string>{"a/", "B/", "中文目录/", "A.txt", "alink@", "c.txt", "Zeta"}));
  // The three names that begin with a dot are dropped without being counted.
  EXPECT_EQ(a.value["ignored_count"], 0);

  auto trailing = call("list_directory_entries", Json{{"path", d.string() + "/"}});
  EXPECT_EQ(trailing.value["items"][0]["path"], d.string() + "/a");

  // An unreadable folder is reported inside the value, with ok false and an error code. The path
  // in the message is empty, which leaves the blank before the colon.
  auto empty = call("list_directory_entries", R"({"path":""})");
  EXPECT_EQ(
      empty.value.dump(),
      R"J({"ok":false,"items":[],"ignored_count":0,"error_code":"NOT_FOUND","message":"failed to read directory : No such file or directory (os error 2)"})J");
  auto file = call("list_directory_entries", Json{{"path", (d / "c.txt").string()}});
  EXPECT_EQ(file.value["ok"], false);
  EXPECT_EQ(file.value["error_code"], "IO_ERROR");
}

TEST_F(Bridge, DialogsAnswerNullOnCancel) {
  platform.directory_answers = {std::nullopt, std::string("/picked")};
  // The fake hands out one entry per dialog in order; pick_directories uses the first two and
  // pick_files the third.
  platform.list_answers = {std::nullopt, std::vector<std::string>{"/one"}, std::vector<std::string>{"/f1", "/f2"}};
  EXPECT_EQ(call("pick_directory").value, nullptr);
  EXPECT_EQ(call("pick_directory").value, "/picked");
  EXPECT_EQ(call("pick_directories").value, nullptr);
  EXPECT_EQ(call("pick_directories").value, Json::array({"/one"}));
  EXPECT_EQ(call("pick_files").value, Json::array({"/f1", "/f2"}));
}

TEST_F(Bridge, SaveFileAsCopiesOnlyPreviews) {
  fs::path previews = root / "app" / "output" / "icon_workbench" / "previews" / "s1";
  fs::create_directories(previews);
  std::ofstream(previews / "v1.png") << "png-bytes";
  std::ofstream(root / "target.png") << "old";
  platform.save_answers = {std::nullopt, (root / "target.png").string(), (root / "target.png").string()};

  auto cancelled = call("save_file_as", Json{{"sourcePath", (previews / "v1.png").string()}, {"filename", "icon"}});
  EXPECT_EQ(cancelled.value, false);
  EXPECT_EQ(platform.save_proposals, std::vector<std::string>{"icon"});
  auto saved = call("save_file_as", Json{{"sourcePath", (previews / "v1.png").string()}, {"filename", "icon.png"}});
  EXPECT_EQ(saved.value, true);
  std::ifstream in(root / "target.png");
  std::string copied((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(copied, "png-bytes");
  auto missing = call("save_file_as", Json{{"sourcePath", (previews / "gone.png").string()}, {"filename", "x.png"}});
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.value, "No such file or directory (os error 2)");

  // Anything outside the previews folder is refused before a dialog opens.
  std::ofstream(root / "secret.txt") << "s";
  // By name this link is inside the previews folder; only resolving it shows that it leads out.
  fs::create_symlink(root / "secret.txt", previews / "escape.png");
  // A save dialog records its proposed name, so an unchanged count at the end proves that none was
  // opened for the refused sources.
  size_t dialogs = platform.save_proposals.size();
  for (fs::path outside :
       {root / "secret.txt", previews / ".." / ".." / ".." / ".." / "secret.txt", previews / "escape.png"}) {
    auto refused = call("save_file_as", Json{{"sourcePath", outside.string()}, {"filename", "x.png"}});
    EXPECT_FALSE(refused.ok) << outside;
  }
  EXPECT_EQ(platform.save_proposals.size(), dialogs);
}

TEST_F(Bridge, LinksOpenOnlyForTheWebAndFoldersAsPaths) {
  EXPECT_EQ(call("open_url", R"({"url":"https://example.com/a?x=1&y=2|3"})").value, nullptr);
  // A refused address is answered with null just like an opened one, so the answer does not tell
  // them apart; the exact list of calls below shows that none of these four was passed on.
  for (const char* refused : {"file:///etc/passwd", "javascript:alert(1)", "smb://host/share", "/usr/bin/xterm"})
    EXPECT_EQ(call("open_url", Json{{"url", refused}}).value, nullptr);
  EXPECT_EQ(call("open_directory", R"({"path":"/does/not exist"})").value, nullptr);
  EXPECT_EQ(platform.calls, (std::vector<std::string>{"open_uri https://example.com/a?x=1&y=2|3",
                                                      "show_in_file_manager /does/not exist"}));
  // Nothing here opens folders: the failure carries the path to open by hand.
  platform.folder_opener = false;
  auto none = call("open_directory", Json{{"path", "/home/u/资料 2024"}});
  EXPECT_FALSE(none.ok);
  EXPECT_EQ(none.value, "无法打开目录，本机没有可打开文件夹的应用: /home/u/资料 2024");
}

TEST_F(Bridge, NotificationsTrimAndStayAwayWhileTheWindowIsWatched) {
  EXPECT_EQ(call("show_desktop_notification", Json{{"title", " \u3000\t"}, {"body", "b"}}).value,
            "notification title is required");
  // A body that is blank after trimming becomes no body at all, and the unknown argument extra is
  // ignored.
  EXPECT_EQ(
      call("show_desktop_notification", Json{{"title", "  完成\u3000"}, {"body", " \u3000 "}, {"extra", 1}}).value,
      nullptr);
  // A notification is held back only when a window exists, is known to be focused and is not known
  // to be minimized. An unknown focus therefore shows it, while an unknown minimized state does
  // not count as minimized.
  struct Case {
    std::optional<bool> minimized, focused;
    bool window;
    bool shown;
  } cases[] = {{false, true, true, false},        {true, true, true, true},          {false, false, true, true},
               {false, std::nullopt, true, true}, {std::nullopt, true, true, false}, {false, true, false, true}};
  for (const auto& c : cases) {
    platform.minimized = c.minimized;
    platform.focused = c.focused;
    platform.window = c.window;
    EXPECT_EQ(call("show_desktop_notification_when_away", R"({"title":"t","body":"b"})").value, c.shown);
  }
  platform.minimized = false;
  platform.focused = true;
  platform.window = true;
  // While the window is watched the answer is false before the title is looked at; once focus is
  // lost, the same blank title is an error.
  EXPECT_EQ(call("show_desktop_notification_when_away", R"({"title":"  ","body":"b"})").value, false);
  platform.focused = false;
  EXPECT_EQ(call("show_desktop_notification_when_away", R"({"title":"  ","body":"b"})").value,
            "notification title is required");
  auto notes = platform.notifications();
  // One from the plain command and one for each of the four rows with shown set; the blank titles
  // added none.
  ASSERT_EQ(notes.size(), 5u);
  EXPECT_EQ(notes[0].title, "完成");
  EXPECT_FALSE(notes[0].body);
  EXPECT_EQ(notes[1].body, "b");
}

TEST_F(Bridge, IconCommandsAnswerThroughTheTableAndPoolCommandsSettleOnTheMainLoop) {
  EXPECT_EQ(call("apply_folder_icon", R"({"folderPath":"/f","imagePath":"/i.png"})").value, "文件夹不存在: /f");
  // A failing task does not fail the batch: ok stays true, and the failure is the status and
  // message of its own entry.
  auto batch = call("apply_ready_icons", R"({"tasks":[{"folder_path":"/f","image_path":"/i","folder_id":"1"}]})");
  EXPECT_TRUE(batch.ok);
  EXPECT_EQ(
      batch.value.dump(),
      R"([{"folder_id":"1","folder_name":null,"folder_path":"/f","status":"failed","message":"文件夹不存在: /f"}])");

  auto answer = std::make_shared<Answer>();
  // Invoked without call, which drains the queue itself and would hide the moment between the
  // worker's post and the main loop's delivery.
  bridge.invoke(
      "remove_background_for_image",
      Json::parse(
          R"({"imagePath":"/i.png","config":{"modelId":"m","apiType":"gradio_space","payloadTemplate":"{}","apiToken":""}})"),
      [answer](bool ok, const Json& v) {
        answer->settled = true;
        answer->ok = ok;
        answer->value = v;
      });
  ASSERT_TRUE(quorvane::testing::eventually([&] { return platform.posted_count() > 0; }));
  EXPECT_FALSE(answer->settled);  // only on the main loop
  platform.drain();
  EXPECT_TRUE(answer->settled);
  EXPECT_EQ(answer->value, "原始图像不存在: /i.png");
}

TEST_F(Bridge, AnswersOnlyTheApplicationsOwnPagesAndAllowedWindowRequests) {
  auto send = [&](const std::string& uri, const std::string& message) {
    auto answer = std::make_shared<Answer>();
    bridge.handle_page_message(uri, message, [answer](bool ok, const Json& v) {
      answer->ok = ok;
      answer->value = v;
      ++answer->times;
    });
    // The answer has to be there when handle_page_message returns, and exactly once, for refused
    // and malformed messages as well.
    EXPECT_EQ(answer->times, 1);
    return *answer;
  };
  const std::string own = "quorvane://localhost/workspace/plan";
  EXPECT_TRUE(send(own, R"({"kind":"invoke","cmd":"get_runtime_config"})").ok);
  // The host is compared whole, so localhost.evil and localhost2 do not pass just because they
  // begin with localhost.
  for (const char* foreign :
       {"https://evil.example/", "quorvane://localhost.evil/", "quorvane://evil@localhost2/", "about:blank", ""})
    EXPECT_FALSE(send(foreign, R"({"kind":"invoke","cmd":"get_runtime_config"})").ok) << foreign;
  EXPECT_EQ(send(own, R"({"kind":"window","op":"is_maximized"})").value, false);
  EXPECT_TRUE(send(own, R"({"kind":"window","op":"toggle_maximize"})").ok);
  EXPECT_EQ(send(own, R"({"kind":"window","op":"is_maximized"})").value, true);
  auto resize = send(own, R"({"kind":"window","op":"set_size"})");
  EXPECT_FALSE(resize.ok);
  EXPECT_EQ(resize.value, "window operation set_size is not allowed");
  EXPECT_FALSE(send(own, "not json").ok);
  EXPECT_EQ(qd::bridge_answer_text(false, "x"), R"({"ok":false,"value":"x"})");
}

TEST_F(Bridge, TheTablePrintedForThePageIsTheBridgesOwn) {
  std::vector<std::string> names;
  // The static table carries names without functions, so it can be read without a bridge; the
  // comparison below keeps its names and their order equal to a live bridge's.
  for (const auto& c : qd::CommandBridge::command_table()) {
    names.push_back(c.name);
    EXPECT_FALSE(c.body) << c.name;
  }
  EXPECT_EQ(names, bridge.command_names());
}
