// The test build of the host under a virtual X server, with the stand-in
// service: a page script reaches the runtime object and the service with
// its token, fetches an embedded screenshot by its escaped Chinese name,
// calls every command through the bridge (a real folder icon
// apply and restore among them) and hands the answers back; a second start exits 0 and raises the window; a terminated
// host leaves no service behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "backend/shared/core/base64.h"
#include "backend/shared/core/environment.h"
#include "desktop/src/icon_apply/formats/desktop_ini.h"
#include "desktop/src/icon_apply/formats/windows_path.h"
#include "desktop/src/bg_removal/image_bytes.h"
#include "tests/desktop/e2e/host_run.h"
#include "tests/desktop/icon_apply/icon_fixtures.h"
#include "tests/support/child_process.h"
#include "tests/support/segmentation_app_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace fs = std::filesystem;
namespace qd = quorvane::desktop;
using nlohmann::json;
using quorvane::testing::SegmentationAppServer;
using namespace std::chrono_literals;
using quorvane::testing::parent_of;
using quorvane::testing::read_whole_file;

namespace {

// A fixture builds a temporary folder tree, writes the page script and the scripted dialog answers
// into it, and composes the variables that point the host there. The script makes its calls one
// after another and collects the answers in one object, which reaches the C++ side as
// results.json. That file's appearance is the signal to start asserting, so the checks run on
// finished answers and on what the calls left on disk. The script's order matters: the icon calls
// change the same folder in turn. The second start and the shutdown come last, because they need
// the first host still running.
const char* kPageScript = R"JS(
(async () => {
  try {
  const host = window.__QUORVANE_HOST__;
  const call = async (cmd, args) => {
    try { return { ok: true, value: await host.invoke(cmd, args) }; }
    catch (e) { return { ok: false, value: e }; }
  };
  const runtime = window.__QUORVANE_RUNTIME__;
  const out = { runtime, frozen: Object.isFrozen(runtime), app: host.app };
  try { runtime.api_token = 'changed'; } catch (e) {}
  out.token_kept = runtime.api_token !== 'changed';
  const echo = async (headers) => {
    const r = await fetch(runtime.base_url + '/api/echo', { headers });
    return r.status;
  };
  out.with_token = await echo({ Authorization: 'Bearer ' + runtime.api_token });
  out.without_token = await echo({});
  const F = FIXTURE;
  out.get_runtime_config = await call('get_runtime_config');
  out.inspect_paths = await call('inspect_paths', { paths: F.inspect });
  out.list = await call('list_directory_entries', { path: F.list });
  out.list_missing = await call('list_directory_entries', {});
  out.open_directory = await call('open_directory', { path: F.list });
  out.open_url = await call('open_url', { url: 'https://example.com/?a=1&b=2' });
  out.open_url_refused = await call('open_url', { url: 'file:///etc/passwd' });
  out.save_cancelled = await call('save_file_as', { sourcePath: F.preview, filename: 'icon.png' });
  out.save = await call('save_file_as', { sourcePath: F.preview, filename: 'icon.png' });
  out.save_outside = await call('save_file_as', { sourcePath: F.outside, filename: 'x.png' });
  out.pick_directory = await call('pick_directory');
  out.pick_directories = await call('pick_directories');
  out.pick_files = await call('pick_files');
  out.notify = await call('show_desktop_notification', { title: '  扫描完成\u3000', body: ' 共 3 项 ' });
  out.notify_blank = await call('show_desktop_notification', { title: ' \u3000 ', body: 'x' });
  out.notify_away = await call('show_desktop_notification_when_away', { title: '方案已生成', body: '' });
  const names = async (path) => (await call('list_directory_entries', { path })).value.items.map((e) => e.path.split('/').pop()).sort();
  out.can_restore_before = await call('can_restore_folder_icon', { folderPath: F.icons });
  out.apply_folder_icon = await call('apply_folder_icon', { folderPath: F.icons, imagePath: F.png });
  out.apply_ready_icons = await call('apply_ready_icons', { tasks: [
    { folder_id: 'f1', folder_name: '照片', folder_path: F.icons, image_path: F.png, save_mode: 'in_folder', version_id: 'v1' },
    { folder_id: 'f2', folder_path: F.missing, image_path: F.png, save_mode: 'in_folder' },
    { folder_id: 'f3', folder_path: F.kept, image_path: F.png, save_mode: 'in_folder' }] });
  out.applied_names = await names(F.icons);
  out.can_restore_folder_icon = await call('can_restore_folder_icon', { folderPath: F.icons });
  out.restore_last_folder_icon = await call('restore_last_folder_icon', { folderPath: F.icons });
  out.restored_names = await names(F.icons);
  out.clear_folder_icon = await call('clear_folder_icon', { folderPath: F.list });
  out.restore_ready_icons = await call('restore_ready_icons', { tasks: [{ folder_path: F.list }] });
  out.bad_tasks = await call('apply_ready_icons', { tasks: [{ folder_path: F.kept }] });
  const config = { modelId: 'm', apiType: 'gradio_space', payloadTemplate: '{}', apiToken: '' };
  out.test_bg_removal_connection = await call('test_bg_removal_connection', { config });
  out.remove_background_for_image = await call('remove_background_for_image', { imagePath: F.preview, config });
  // Against our segmentation application; the host reads the stored token itself.
  const space = { modelId: 'owner/app', apiType: 'gradio_space', payloadTemplate: F.template };
  out.removed = await call('remove_background_for_image', { imagePath: F.preview, config: space });
  out.connection = await call('test_bg_removal_connection', { config: space });
  out.outside_removal = await call('remove_background_for_image', { imagePath: F.outside, config: space });
  out.not_found = await call('Get_runtime_config');
  out.window_resize = await host.window.isMaximized().then((v) => typeof v);
  // An embedded screenshot under its Chinese name, as the browser asks for it (percent-escaped).
  const shot = await fetch('/screenshots/' + encodeURIComponent('扫描') + '.png');
  const bytes = new Uint8Array(await shot.arrayBuffer());
  const img = new Image();
  img.src = '/screenshots/' + encodeURIComponent('扫描') + '.png';
  await img.decode().catch(() => {});
  out.screenshot = { status: shot.status, size: bytes.length, signature: [...bytes.slice(0, 4)], width: img.naturalWidth };
  await host.invoke('test_finish', { results: JSON.stringify(out) });
  } catch (e) {
    await window.__QUORVANE_HOST__.invoke('test_finish', { results: JSON.stringify({ error: String(e && e.stack || e) }) });
  }
})();
)JS";

// Owns what one run needs: the temporary tree, the segmentation server and the expected result
// picture. The server is a member, so it outlives the host calls made in the test body.
class HostProgram : public ::testing::Test {
 protected:
  // Prepares the files before any process starts. A skip returns before `root` is set; the test
  // body is then not run, but TearDown still is.
  void SetUp() override {
    if (std::system("command -v xvfb-run > /dev/null 2>&1") != 0) GTEST_SKIP() << "xvfb-run is not installed";
    build = quorvane::testing::build_output_dir() / "tests";
    root = fs::temp_directory_path() / ("qd-e2e-" + std::to_string(::getpid()));
    // Leftovers of an earlier process with the same id must go first: create_symlink below throws
    // when its link already exists.
    fs::remove_all(root);
    // The mix of upper case, lower case and dot names is what the listing check relies on for its
    // order and its omissions.
    for (const char* d : {"data", "run", "res", "list/B", "list/a", "list/.git"}) fs::create_directories(root / d);
    fs::create_symlink(build / "quorvane_fake_api", root / "res" / "quorvane_api");
    for (const char* f : {"list/c.txt", "list/A.txt", "list/.env"}) std::ofstream(root / f) << "x";
    // Folders for the icon commands: one with an icon of its own.
    icons = root / "照片";
    // Gets an icon in the batch and is never restored, so the written files can still be examined
    // after the page has finished.
    kept = root / "kept";
    fs::create_directories(icons / "icons");
    fs::create_directories(kept);
    // The folder starts with an icon setting of its own, so a restore has to bring back this
    // content and not merely delete what an apply wrote.
    icon_fixtures::write_file(icons / "desktop.ini", "[.ShellClassInfo]\r\nIconResource=icons\\own.ico,0\r\n");
    icon_fixtures::write_file(icons / "icons" / "own.ico", "own icon");
    icon_fixtures::write_file(icons / "photo.jpg", "jpeg");
    // Taken before the host runs and compared after the applies and the restore.
    original = icon_fixtures::snapshot(icons);
    icon_fixtures::write_file(root / "v2.png", icon_fixtures::image_bytes(128, 128, 4));
    // Lies inside the listed folder and is also passed to inspect_paths, so both commands answer
    // for the same link.
    fs::create_directory_symlink(root / "list" / "a", root / "list" / "link");
    // This path lies under the XDG_DATA_HOME that environment() sets. The save and the background
    // removal accept v1.png from here and refuse outside.png, which lies directly in the root.
    previews = root / "data" / "com.quorvane.desktop" / "output" / "icon_workbench" / "previews" / "s1" / "f1";
    fs::create_directories(previews);
    std::ofstream(previews / "v1.png") << "png";
    std::ofstream(root / "outside.png") << "no";

    // The keys are the `F.` names the page script uses. The order of the `inspect` paths is the
    // order in which the test indexes the answers, 0 to 3.
    json fixture = {{"inspect",
                     {(root / "list").string(), (root / "list" / "c.txt").string(), (root / "list" / "link").string(),
                      (root / "missing").string()}},
                    {"list", (root / "list").string()},
                    {"preview", (previews / "v1.png").string()},
                    {"outside", (root / "outside.png").string()},
                    {"icons", icons.string()},
                    {"kept", kept.string()},
                    {"missing", (root / "missing").string()},
                    {"png", (root / "v2.png").string()},
                    {"template", R"({"data":[{"path":"{{uploaded_path}}"}],"fn_index":0})"}};
    // Serves the same bytes that the test later expects back as a data URL.
    segmentation.on("GET", std::string("/file=") + SegmentationAppServer::kResultPath,
                    {.body = result_png, .content_type = "image/png"});
    std::string script = kPageScript;
    // Replaces the first FIXTURE, seven letters long, with the dumped JSON, which is also a valid
    // JavaScript literal. If the word were gone from the script, find would give npos and replace
    // would throw.
    script.replace(script.find("FIXTURE"), 7, fixture.dump());
    // The temporary stream closes at the end of the statement, so the script is completely written
    // before the host starts.
    std::ofstream(root / "page.js") << script;
    // Each command has a list of answers, one per call: save_file_as is first cancelled with null,
    // then given saved.png. The explicit json::array calls matter, because plain braces around a
    // pair of strings such as {{"/f/1.txt", "/f/2.txt"}} can become an object with the first path
    // as its key.
    json dialogs = {{"save_file_as", {nullptr, (root / "saved.png").string()}},
                    {"pick_directory", {nullptr}},
                    {"pick_directories", json::array({json::array({"/data/one"})})},
                    {"pick_files", json::array({json::array({"/f/1.txt", "/f/2.txt"})})}};
    std::ofstream(root / "dialogs.json") << dialogs.dump();
  }
  void TearDown() override {
    // An empty root means SetUp skipped before creating anything.
    if (!root.empty()) fs::remove_all(root);
  }

  // Returns an `env` prefix to which the caller appends the program. The values go into a shell
  // line unquoted, so the paths must hold no blanks or shell characters. Inherited port, host and
  // APPDATA settings are dropped, and the disabled bus address is why the icon and notification
  // checks expect the answers of a desktop without a session bus.
  std::string environment(bool hold) const {
    std::string e =
        "env -u QUORVANE_API_PORT -u QUORVANE_API_HOST -u APPDATA XDG_DATA_HOME=" + (root / "data").string() +
        " XDG_RUNTIME_DIR=" + (root / "run").string() + " QUORVANE_TEST_RESOURCE_DIR=" + (root / "res").string() +
        " QUORVANE_TEST_PAGE_SCRIPT=" + (root / "page.js").string() +
        " QUORVANE_TEST_DIALOGS=" + (root / "dialogs.json").string() +
        " QUORVANE_TEST_SHELL_LOG=" + (root / "shell.log").string() +
        " QUORVANE_TEST_RESULTS=" + (root / "results.json").string() +
        " QUORVANE_TEST_SEGMENTATION_CONNECT_TO=" + segmentation.connect_to("owner-app.hf.space") +
        " QUORVANE_TEST_SEGMENTATION_CA=" + segmentation.ca_file() + " DBUS_SESSION_BUS_ADDRESS=disabled:";
    // Set for the first start only, whose host must still be there after results.json appears, for
    // the second start and the SIGTERM.
    if (hold) e += " QUORVANE_TEST_HOLD=1";
    return e;
  }

  fs::path build, root, previews, icons, kept;
  std::map<std::string, std::string> original;
  // The host name is the one environment() passes to connect_to, and it belongs to the page's
  // model id owner/app.
  SegmentationAppServer segmentation{{"owner-app.hf.space"}};
  // Built once with the fixture, so the served picture and the expected one are the same bytes.
  const std::string result_png = icon_fixtures::image_bytes(16, 16, 4);
};

}  // namespace

// Goes from the page's answers to the files on disk, then to the second start and the shutdown.
// The answers were all gathered before the first check, so the order of checks here does not
// affect what the page saw.
TEST_F(HostProgram, RunsThePageAgainstTheServiceAndEveryCommand) {
  // With -a, xvfb-run picks a free display number. host.err is read again below for the
  // notification and second-start messages.
  std::string command = environment(true) + " xvfb-run -a " + (build / "quorvane-desktop-testhost").string() + " 2> " +
                        (root / "host.err").string();
  // A fork and not std::system, because the test has to go on while the host runs.
  pid_t runner = ::fork();
  // The child must not return into the test: if the exec fails, _exit ends it without running the
  // parent's exit handlers, with the shell's usual code for a command that cannot be run.
  if (runner == 0) {
    ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Polls every 100 ms. The outcome is not checked here, since the assertion that follows also
  // prints the host's error output.
  quorvane::testing::eventually([&] { return fs::exists(root / "results.json"); }, 3 * quorvane::testing::kHangGuard,
                                100ms);
  ASSERT_TRUE(fs::exists(root / "results.json")) << read_whole_file(root / "host.err");
  json r = json::parse(read_whole_file(root / "results.json"));
  // The script's catch block sends only an `error` key, so none of the answers read below would
  // exist.
  ASSERT_FALSE(r.contains("error")) << r["error"];

  // The runtime object, and the token authenticating a call.
  fs::path runtime_file = root / "data" / "com.quorvane.desktop" / "output" / "runtime" / "backend.json";
  // Parsed now and kept, because the file is expected to be gone after the shutdown while its pid
  // is still needed there.
  json file = json::parse(read_whole_file(runtime_file));
  EXPECT_EQ(r["runtime"]["instance_id"], file["instance_id"]);
  EXPECT_EQ(r["runtime"]["base_url"], file["base_url"]);
  EXPECT_EQ(r["runtime"]["api_token"].get<std::string>().size(), 36u);
  EXPECT_TRUE(r["frozen"].get<bool>());
  // Beyond asking whether the object is frozen, the script tries to overwrite the token and
  // compares it afterwards.
  EXPECT_TRUE(r["token_kept"].get<bool>());
  // The two echo requests differ only in the Authorization header, so the 200 and the 401 show
  // that the token decides.
  EXPECT_EQ(r["with_token"], 200);
  EXPECT_EQ(r["without_token"], 401);
  EXPECT_EQ(r["get_runtime_config"]["value"], r["runtime"]);
  EXPECT_EQ(r["app"]["version"], "1.0.6");
  EXPECT_EQ(r["screenshot"]["status"], 200) << r["screenshot"];
  // The script swallows a failed decode, which would leave naturalWidth at 0, so the exact width
  // shows that the picture was really decoded.
  EXPECT_EQ(r["screenshot"]["width"], 1100) << "the page shows it as an image";
  // The page sends the bytes as numbers, and json stores these chars as numbers too, so 'P'
  // compares as 80.
  EXPECT_EQ(r["screenshot"]["signature"], json::array({0x89, 'P', 'N', 'G'}));
  EXPECT_GT(r["screenshot"]["size"].get<int>(), 10000);

  // Paths: inspection follows links; the listing skips dot entries and
  // lists a link as neither, after the directories.
  auto items = r["inspect_paths"]["value"]["items"];
  EXPECT_EQ(items[0]["is_dir"], true);
  EXPECT_EQ(items[1]["is_file"], true);
  EXPECT_EQ(items[2]["is_dir"], true);
  EXPECT_EQ(items[3]["error_code"], "NOT_FOUND");
  // Of the four inspected paths only the last does not exist, and it is the one counted.
  EXPECT_EQ(r["inspect_paths"]["value"]["ignored_count"], 1);
  std::vector<std::string> listed;
  // Turns each entry into its name plus a mark: "/" for a directory, nothing for a file, "@" for
  // neither. The link, with both flags not true, becomes "link@".
  for (const auto& e : r["list"]["value"]["items"])
    listed.push_back(fs::path(e["path"].get<std::string>()).filename().string() + (e["is_dir"] == true    ? "/"
                                                                                   : e["is_file"] == true ? ""
                                                                                                          : "@"));
  // Names sort without regard to case: by bytes, "B" (66) would come before "a" (97).
  EXPECT_EQ(listed, (std::vector<std::string>{"a/", "B/", "A.txt", "c.txt", "link@"}));
  // For a refused command, the script's `call` helper puts the rejection itself into `value`, so
  // the text can be compared directly.
  EXPECT_EQ(
      r["list_missing"]["value"],
      "invalid args `path` for command `list_directory_entries`: command list_directory_entries missing required key path");

  // Shell and dialogs (scripted), save only from the previews folder.
  EXPECT_EQ(read_whole_file(root / "shell.log"),
            "open_directory " + (root / "list").string() + "\nopen_url https://example.com/?a=1&b=2\n");
  // The scripted null is a dismissed dialog, which save_file_as reports as false and
  // pick_directory as null.
  EXPECT_EQ(r["save_cancelled"]["value"], false);
  EXPECT_EQ(r["save"]["value"], true);
  EXPECT_EQ(read_whole_file(root / "saved.png"), "png");
  EXPECT_EQ(r["save_outside"]["ok"], false);
  EXPECT_EQ(r["pick_directory"]["value"], nullptr);
  EXPECT_EQ(r["pick_directories"]["value"], json::array({"/data/one"}));
  EXPECT_EQ(r["pick_files"]["value"], json::array({"/f/1.txt", "/f/2.txt"}));

  // Notifications: trimmed, blank title refused, logged without a service.
  EXPECT_EQ(r["notify"]["value"], nullptr);
  // The title is a space, U+3000 and another space, so trimming has to cover the ideographic space
  // as well.
  EXPECT_EQ(r["notify_blank"]["value"], "notification title is required");
  EXPECT_TRUE(r["notify_away"]["value"].is_boolean());
  std::string err = read_whole_file(root / "host.err");
  EXPECT_NE(err.find("notification: 扫描完成 | 共 3 项\n"), std::string::npos) << err;
  // Either answer is accepted, but it must agree with the log: true exactly when the title was
  // written to host.err.
  EXPECT_EQ(err.find("方案已生成") != std::string::npos, r["notify_away"]["value"].get<bool>());

  // Folder icons: a real apply (central by default, then in the folder),
  // a restore that gives back the folder as it was, files written for real.
  // Without a session bus no metadata store answers: the icons are written
  // and the answers say the desktop does not show them.
  const std::string not_shown = std::string("图标已写入文件夹，但当前桌面不显示自定义文件夹图标: ");
  // The folder's own icon does not count as something to restore; that needs an earlier apply.
  EXPECT_EQ(r["can_restore_before"]["value"], false);
  EXPECT_EQ(r["apply_folder_icon"]["value"], not_shown + icons.string());
  auto batch = r["apply_ready_icons"]["value"];
  // Fatal, because the checks below index the three entries. They keep the order of the tasks, and
  // the missing folder of the second does not stop the third.
  ASSERT_EQ(batch.size(), 3u) << r["apply_ready_icons"];
  // Comparing the dumped text admits no extra or missing field. json sorts its keys, so the order
  // written here is irrelevant.
  EXPECT_EQ(batch[0].dump(), json({{"folder_id", "f1"},
                                   {"folder_name", "照片"},
                                   {"folder_path", icons.string()},
                                   {"status", "applied"},
                                   {"message", not_shown + icons.string()}})
                                 .dump());
  EXPECT_EQ(batch[1]["status"], "failed");
  EXPECT_EQ(batch[1]["message"], "文件夹不存在: " + (root / "missing").string());
  EXPECT_EQ(batch[2]["status"], "applied");
  // These names come from the listing command, which leaves out dot entries, so a hidden file
  // would not show up here.
  EXPECT_EQ(r["applied_names"], json::array({"desktop.ini", "icons", "photo.jpg", "quorvane-icon.ico"}));
  EXPECT_EQ(r["can_restore_folder_icon"]["value"], true);
  EXPECT_EQ(r["restore_last_folder_icon"]["value"], "已恢复最近一次图标状态: " + icons.string());
  EXPECT_EQ(r["restored_names"], json::array({"desktop.ini", "icons", "photo.jpg"}));
  // Two applies preceded the single restore: first the central icon, then the one in the folder.
  // The restore must lead back to the state before both, with own.ico in desktop.ini, and not to
  // the state between them.
  EXPECT_EQ(icon_fixtures::snapshot(icons), original);
  fs::path store = root / "data" / "Quorvane";
  // The centrally stored icon and the backup manifest, both filed under the key of the folder's
  // path, are still there after the restore.
  EXPECT_TRUE(fs::is_regular_file(store / "managed_icons" / (qd::folder_key(icons.string()) + ".ico")));
  EXPECT_TRUE(fs::is_regular_file(store / "icon_backups" / qd::folder_key(icons.string()) / "manifest.json"));
  // A desktop.ini that cannot be read becomes empty text, so the check fails with a comparison.
  EXPECT_EQ(qd::parse_icon_resource(qd::read_desktop_ini(kept).value_or("")), "quorvane-icon.ico");
  // An icon file begins with two zero bytes and the type 1 in little-endian order. The explicit
  // length 4 is needed, since a string built from the bare literal would stop at its first zero
  // and be empty.
  EXPECT_EQ(icon_fixtures::read_file(kept / "quorvane-icon.ico").substr(0, 4), std::string("\0\0\1\0", 4));
  // This folder never had an icon, and clearing it still reports success.
  EXPECT_EQ(r["clear_folder_icon"]["value"], "已恢复默认图标: " + (root / "list").string());
  EXPECT_EQ(r["restore_ready_icons"]["value"][0]["message"], "没有找到最近一次图标备份: " + (root / "list").string());
  // A task without a required field refuses the whole call with one message, whereas a missing
  // folder fails only its own entry.
  EXPECT_EQ(r["bad_tasks"]["value"],
            "invalid args `tasks` for command `apply_ready_icons`: missing field `image_path`");
  // No picture for a custom icon nobody would show.
  for (const auto& e : fs::directory_iterator(store / "managed_icons"))
    EXPECT_NE(e.path().extension(), ".png") << e.path();

  // Background removal runs on the pool and refuses a bad application id
  // before any request; unknown names are refused.
  EXPECT_EQ(r["test_bg_removal_connection"]["value"], "无效的 Space ID: m");
  // The picture is an accepted preview, so the refusal comes from the id alone.
  EXPECT_EQ(r["remove_background_for_image"]["value"], "无效的 Space ID: m");
  EXPECT_EQ(r["removed"]["value"], "data:image/png;base64," + quorvane::base64_encode(result_png));
  EXPECT_EQ(r["connection"]["value"]["status"], "ok");
  // The same configuration succeeds for the preview, so here it is the path that is refused.
  EXPECT_EQ(r["outside_removal"]["value"], "原始图像不在图标工作台的目录中: " + (root / "outside.png").string());
  auto uploads = segmentation.requests_to("/upload");
  // One upload from the removal and one from the connection test. The calls with the id "m" and
  // the one with the outside picture must not add any.
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_EQ(uploads[0].file_content, "png");
  // The page's configuration for this application holds no apiToken, so the header cannot have
  // come from the page.
  for (const auto& u : uploads) EXPECT_EQ(u.header("authorization"), "Bearer e2e-stored");
  // The name differs from a real command only in its capital letter, so command names are matched
  // with regard to case.
  EXPECT_EQ(r["not_found"]["value"], "Command Get_runtime_config not found");
  EXPECT_EQ(r["window_resize"], "boolean");

  // A second start brings the first window forward and ends with 0.
  std::string second = environment(false) + " " + (build / "quorvane-desktop-testhost").string();
  // Uses the same data and runtime folders as the first host. std::system returns only when this
  // start has ended, so a second host that stayed open would block here.
  EXPECT_EQ(std::system(second.c_str()), 0);
  // The second start's error output is not redirected, so a message in host.err comes from the
  // first host.
  quorvane::testing::eventually(
      [&] { return read_whole_file(root / "host.err").find("second start") != std::string::npos; },
      quorvane::testing::kHangGuard, 100ms);
  EXPECT_NE(read_whole_file(root / "host.err").find("second start: bringing the main window forward"),
            std::string::npos);

  // Ending the host ends the service.
  pid_t service = file["pid"].get<pid_t>();
  // `runner` is the shell around xvfb-run, not the host, so the host is found as the parent of the
  // service.
  pid_t host = parent_of(service);
  // parent_of gives -1 when the process cannot be read, and kill with -1 would signal every
  // process the user may signal; 1 would mean the service had already lost its parent.
  ASSERT_GT(host, 1);
  ::kill(host, SIGTERM);
  int status = 0;
  ::waitpid(runner, &status, 0);
  // The shell passes on the status of the command it ran, so 0 requires an orderly end after the
  // SIGTERM and not death by the signal.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_NE(::kill(service, 0) == 0 && parent_of(service) == host, true);
  // waitpid has returned by now, so the removal needs no polling.
  EXPECT_FALSE(fs::exists(runtime_file));
}
