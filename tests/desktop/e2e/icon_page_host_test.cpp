// The icon workbench page in the test build of the host under a virtual X
// server, with the real service and the standalone scripted model server:
// a page script drives the page as a user would (load three folders through
// the picker, choose a style, generate, apply all, restore one, remove one
// background against our segmentation application), and the folders on
// disk and the service's session are checked afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "backend/shared/core/base64.h"
#include "desktop/src/icon_apply/formats/desktop_ini.h"
#include "tests/desktop/e2e/host_run.h"
#include "tests/desktop/icon_apply/icon_fixtures.h"
#include "tests/support/child_process.h"
#include "tests/support/segmentation_app_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace fs = std::filesystem;
namespace qd = quorvane::desktop;
using nlohmann::json;
using quorvane::testing::ChildProcess;
using quorvane::testing::HostRun;
using quorvane::testing::SegmentationAppServer;
using namespace std::chrono_literals;
using quorvane::testing::read_whole_file;

namespace {

// Runs on every page of the host. On the launcher it configures the models
// and goes to the icon page; there it works through the page and reports.
const char* kPageScript = R"JS(
  const buttons = (root = document) => (root ? [...root.querySelectorAll('button')] : []);
  const button = (text, root) => buttons(root).find((b) => b.textContent.trim() === text);
  const card = (name) => document.querySelector('[data-testid="folder-card"][data-folder="' + name + '"]');
  const applied = (name) => card(name) && card(name).querySelector('.icons-card-name .is-applied') !== null;
  const names = async (path) => (await host.invoke('list_directory_entries', { path })).items.map((e) => e.path.split('/').pop()).sort();
  try {
    if (location.pathname !== '/icons') {
      await until('the runtime', () => runtime() && runtime().base_url);
      await api('PATCH', '/api/settings', { families: {
        text: { preset: { OPENAI_BASE_URL: F.models, OPENAI_MODEL: 'text-m' }, secret: { action: 'replace', value: 'text-key' } },
        bg_removal: { mode: 'custom', custom: { name: 'ours', model_id: 'owner/app', api_type: 'gradio_space', payload_template: F.template } } } });
      await api('POST', '/api/icon-workbench/config', { image_model: { base_url: F.models, model: 'image-m', api_key: 'image-key' }, save_mode: 'in_folder' });
      location.assign('/icons');
      return;
    }
    const notices = new Set();
    setInterval(() => {
      for (const n of document.querySelectorAll('[data-testid="notice"] span')) notices.add(n.textContent);
    }, 20);
    const out = { notices: [] };
    await until('the page', () => button('载入文件夹'));
    button('载入文件夹').click();
    await until('three folders', () => document.querySelectorAll('[data-testid="folder-card"]').length === 3);

    buttons().find((b) => b.textContent.includes('请选择风格')).click();
    (await until('the picker', () => document.querySelector('[data-testid="template-card"]'))).click();
    const generate = await until('generation to be possible', () => {
      const b = button('生成预览', document.querySelector('[data-testid="bottom-bar"]'));
      return b && !b.disabled && b;
    });
    generate.click();
    await until('three ready folders', () => F.folders.every((n) => card(n).querySelector('[data-testid="folder-status"]').textContent === '已就绪'));
    await until('the end of the run', () => !document.querySelector('[data-testid="progress"]'));

    button('全部应用').click();
    await until('three applied marks', () => F.folders.every(applied));
    out.after_apply = {};
    for (const [name, path] of Object.entries(F.paths)) out.after_apply[name] = await names(path);

    card('kept').querySelector('.icons-card-head').click();
    (await until('the restore button', () => button('还原默认图标', card('kept')))).click();
    (await until('the confirmation', () => button('确认', document.querySelector('[role="alertdialog"]')))).click();
    await until('the mark to go', () => !applied('kept'));
    out.after_restore = await names(F.paths.kept);

    card('music').querySelector('.icons-card-head').click();
    (await until('the tile actions', () => button('去除背景', card('music')))).click();
    await until('a second version', () => card('music').querySelectorAll('[data-testid="version-tile"]').length === 2);
    await until('the removal notice', () => notices.has('已为「music」基于 v1 生成去背景版本。'));
    out.notices = [...notices];
    out.session = await api('GET', '/api/icon-workbench/sessions/' + JSON.parse(localStorage.getItem('icons_workspace_state')).sessionId);
    await finish(out);
  } catch (e) {
    await finish({ error: String(e && e.stack || e), page: document.body ? document.body.innerText.slice(0, 2000) : '' });
  }
)JS";

// SetUp writes everything the host will read (folders, model script, page script, dialog answers)
// before the test body starts the host with env(). What the checks compare against later, original
// and result_png, is kept in members.
class IconPageHost : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp and the test body is not run, but TearDown still is, with
    // models still null.
    if (std::string why = run.missing(); !why.empty()) GTEST_SKIP() << why;
    const fs::path model_server = quorvane::testing::built_program("scripted_model_server");
    if (!fs::exists(model_server)) GTEST_SKIP() << "scripted_model_server is not built";
    const fs::path& root = run.root();

    // Three folders; "kept" has an icon of its own that a restore gives back.
    for (const char* name : {"music", "photos", "kept"}) {
      fs::create_directories(root / "work" / name);
      icon_fixtures::write_file(root / "work" / name / "a.txt", "x");
    }
    const fs::path kept = root / "work" / "kept";
    icon_fixtures::write_file(kept / "desktop.ini", "[.ShellClassInfo]\r\nIconResource=own.ico,0\r\n");
    icon_fixtures::write_file(kept / "own.ico", "own icon");
    // Taken before the host runs, so it holds the folder's own desktop.ini and own.ico; the test
    // compares the restored folder with it.
    original = icon_fixtures::snapshot(kept);

    json rules = json::array();
    // One chat rule per folder, told apart by the folder name in the prompt. The reply's content
    // is a JSON object turned into a string by dump(), because a chat message carries text; it is
    // then escaped again when the whole script is dumped.
    for (const char* name : {"music", "photos", "kept"})
      rules.push_back(
          {{"when", {{"path", "/chat/completions"}, {"prompt", std::string("当前文件夹名称: ") + name + "\n"}}},
           {"reply",
            {{"content",
              json{{"category", "类"}, {"visual_subject", std::string("a ") + name}, {"summary", "s"}}.dump()}}}});
    // This rule has no prompt condition, so one picture serves all three folders. It is made with
    // 64, 64 where result_png uses 16, 16, so a generated version cannot pass for the one with its
    // background removed.
    rules.push_back(
        {{"when", {{"path", "/images/generations"}}},
         {"reply",
          {{"json",
            {{"created", 1},
             {"data", {{{"b64_json", quorvane::base64_encode(icon_fixtures::image_bytes(64, 64, 4))}}}}}}}}});
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the model server is started on it.
    std::ofstream(root / "script.json") << json{{"rules", rules}}.dump();
    models = std::make_unique<ChildProcess>(model_server, std::map<std::string, std::string>{}, root / "models.log",
                                            std::vector<std::string>{"--script", (root / "script.json").string(),
                                                                     "--port-file", (root / "models.port").string()});
    // The port is known only once the server has written it, so the file is polled every 50 ms.
    // The result of the wait is not used; the assertion on the port text below decides, and prints
    // the server's log if the file stayed empty.
    quorvane::testing::eventually([&] { return !read_whole_file(root / "models.port").empty(); },
                                  quorvane::testing::kHangGuard, 50ms);
    const std::string port = read_whole_file(root / "models.port");
    ASSERT_FALSE(port.empty()) << read_whole_file(root / "models.log");

    // The same bytes are expected in v2_nobg.png at the end, so the test can tell that the
    // downloaded result is what the service stored.
    segmentation.on("GET", std::string("/file=") + SegmentationAppServer::kResultPath,
                    {.body = result_png, .content_type = "image/png"});
    json fixture = {{"models", "http://127.0.0.1:" + port.substr(0, port.find('\n')) + "/v1"},
                    {"template", R"({"data":[{"path":"{{uploaded_path}}"}],"fn_index":0})"},
                    {"folders", {"music", "photos", "kept"}},
                    {"paths",
                     {{"music", (root / "work" / "music").string()},
                      {"photos", (root / "work" / "photos").string()},
                      {"kept", kept.string()}}}};
    run.write_page_script(kPageScript, fixture);
    // The extra array written below makes this a list with one answer of three paths, not three
    // answers: the script clicks 载入文件夹 once and then waits for exactly three cards.
    json picks = json::array({(root / "work" / "music").string(), (root / "work" / "photos").string(), kept.string()});
    std::ofstream(root / "dialogs.json") << json{{"pick_directories", json::array({picks})}}.dump();
  }

  // Destroys the model server process object before any member goes. After a skipped SetUp the
  // pointer is null and reset() does nothing.
  void TearDown() override { models.reset(); }

  // Call it after SetUp, which writes dialogs.json. The host name must match the one given to
  // segmentation below; it is the Hugging Face form of the model_id owner/app that the page script
  // configures.
  std::map<std::string, std::string> env() const {
    return {{"QUORVANE_TEST_DIALOGS", (run.root() / "dialogs.json").string()},
            {"QUORVANE_TEST_SEGMENTATION_CONNECT_TO", segmentation.connect_to("owner-app.hf.space")},
            {"QUORVANE_TEST_SEGMENTATION_CA", segmentation.ca_file()}};
  }

  // Declared first, so it is destroyed last: the other members' files, such as models.log, lie
  // under its root.
  HostRun run{"icons"};
  std::map<std::string, std::string> original;
  std::unique_ptr<ChildProcess> models;
  SegmentationAppServer segmentation{{"owner-app.hf.space"}};
  const std::string result_png = icon_fixtures::image_bytes(16, 16, 4);
};

// Returns the first match as a pointer into session, so it is valid only while that JSON lives
// unchanged; nullptr when no folder has the name. The session must have a "folders" key, since a
// const lookup cannot add one.
const json* folder_named(const json& session, const std::string& name) {
  for (const json& f : session["folders"])
    if (f["folder_name"] == name) return &f;
  return nullptr;
}

}  // namespace

TEST_F(IconPageHost, GeneratesAppliesRestoresAndRemovesABackgroundThroughThePage) {
  // The host ends by itself once the page script has reported.
  const json r = run.run(env());
  // Only the script's catch branches report "error". Stopping here matters because the later
  // lookups use keys that such a report lacks, and operator[] on a const json must not be given a
  // missing key.
  ASSERT_FALSE(r.contains("error")) << r["error"] << "\n" << r.value("page", "");
  const fs::path& root = run.root();

  // 全部应用: every folder got its icon on disk, and the page said so.
  for (const char* name : {"music", "photos", "kept"}) {
    const fs::path folder = root / "work" / name;
    // This listing was made by the page between applying and restoring. The disk cannot answer for
    // "kept" any more, as it is read only after the host has ended.
    const auto names = r["after_apply"][name].get<std::vector<std::string>>();
    EXPECT_NE(std::find(names.begin(), names.end(), "desktop.ini"), names.end()) << name;
    EXPECT_NE(std::find(names.begin(), names.end(), "quorvane-icon.ico"), names.end()) << name;
    // "kept" has been restored by now, so its applied files can be checked only through the
    // listing above.
    if (std::string(name) != "kept") {
      EXPECT_EQ(qd::parse_icon_resource(qd::read_desktop_ini(folder).value_or("")), "quorvane-icon.ico") << name;
      // The length is given because the literal begins with a zero byte; without it the expected
      // string would be empty. The four bytes are the start of an ICO header: a reserved zero,
      // then type 1, both 16-bit little-endian.
      EXPECT_EQ(icon_fixtures::read_file(folder / "quorvane-icon.ico").substr(0, 4), std::string("\0\0\1\0", 4))
          << name;
    }
  }
  // The script collected these every 20 ms into a Set, so a notice that has since left the page is
  // still here, and a repeated text appears once.
  const auto notices = r["notices"].get<std::vector<std::string>>();
  // Matches the whole text of a notice, so the counts inside the messages are checked too.
  auto seen = [&](const std::string& text) { return std::find(notices.begin(), notices.end(), text) != notices.end(); };
  EXPECT_TRUE(seen("图标生成已完成：成功 3，失败 0，跳过 0。")) << r["notices"];
  EXPECT_TRUE(seen("应用图标已完成：成功 3，失败 0，跳过 0。")) << r["notices"];
  // Without a session bus this desktop shows no folder icons, and the page says so.
  EXPECT_TRUE(seen("图标已写入文件夹，但当前桌面不显示自定义文件夹图标。")) << r["notices"];

  // The restore gave "kept" back exactly as it was.
  EXPECT_EQ(r["after_restore"], json::array({"a.txt", "desktop.ini", "own.ico"}));
  // The line above compares names only; this compares the full snapshot with the one from SetUp.
  EXPECT_EQ(icon_fixtures::snapshot(root / "work" / "kept"), original);
  EXPECT_TRUE(seen("「kept」已恢复")) << r["notices"];

  // The service recorded both actions; the removed background is a new current version.
  const json& session = r["session"];
  // The restore came after the apply and replaced it here; the background removal that followed
  // does not show up in this field.
  EXPECT_EQ(session["last_client_action"]["action_type"], "restore_icons");
  // at() throws when the key is absent, so a missing field is not taken for a null one.
  EXPECT_TRUE(folder_named(session, "kept")->at("applied_version_id").is_null());
  const json& music = *folder_named(session, "music");
  // Removing the background adds a version without applying it: the folder on disk still carries
  // v1, while the current version moves on to v2.
  EXPECT_EQ(music["applied_version_id"], music["versions"][0]["version_id"]);
  // Fatal, because the lines below index the second version, which a const array must really have.
  ASSERT_EQ(music["versions"].size(), 2u);
  EXPECT_EQ(music["current_version_id"], music["versions"][1]["version_id"]);
  EXPECT_EQ(fs::path(music["versions"][1]["image_path"].get<std::string>()).filename(), "v2_nobg.png");
  EXPECT_EQ(icon_fixtures::read_file(music["versions"][1]["image_path"].get<std::string>()), result_png);
  EXPECT_TRUE(seen("已为「music」基于 v1 生成去背景版本。")) << r["notices"];
  // A single upload shows that only the one chosen version was sent, and sent once.
  EXPECT_EQ(segmentation.requests_to("/upload").size(), 1u);
}
