// Folder icons as this desktop's file managers read them, in the test build
// of the host under a virtual X server with a session bus of the test's own
// and the desktop's metadata daemon: a page script applies, applies again,
// restores and clears through the bridge, and the folders' custom icons
// are read back afterwards with GIO's own tool, as a file manager would
// find them. On a bus where the metadata daemon is missing the same
// commands write the icons and answer that this desktop does not show them
// (without any bus: host_program_test.cpp).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>

#include "backend/shared/core/environment.h"
#include "desktop/src/icon_apply/folder_shell.h"
#include "desktop/src/icon_apply/formats/windows_path.h"
#include "tests/desktop/icon_apply/icon_fixtures.h"
#include "tests/support/child_process.h"
#include "tests/support/session_bus.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
namespace qd = quorvane::desktop;
using nlohmann::json;
using quorvane::testing::read_whole_file;
using quorvane::testing::SessionBus;

namespace {

// The page script around its steps: `F` holds the fixture's paths, `call`
// answers {ok, value}, the steps fill `out`, which goes back as the results.
const char* kPageScript = R"JS(
(async () => {
  const host = window.__QUORVANE_HOST__;
  const F = FIXTURE;
  const call = async (cmd, args) => {
    try { return { ok: true, value: await host.invoke(cmd, args) }; }
    catch (e) { return { ok: false, value: e }; }
  };
  const out = {};
  try {
    STEPS
  } catch (e) {
    out.error = String(e && e.stack || e);
  }
  await host.invoke('test_finish', { results: JSON.stringify(out) });
})();
)JS";

const char* kApplyRestoreClearSteps = R"JS(
    out.single = await call('apply_folder_icon', { folderPath: F.fresh, imagePath: F.png });
    out.batch = await call('apply_ready_icons', { tasks: [F.mine, F.again, F.cleared].map(
      (folder_path) => ({ folder_path, image_path: F.png, save_mode: 'in_folder' })) });
    out.second = [];
    out.restored = [];
    for (const folderPath of [F.mine, F.again]) {
      out.second.push(await call('apply_folder_icon', { folderPath, imagePath: F.other }));
      out.restored.push(await call('restore_last_folder_icon', { folderPath }));
    }
    out.cleared = await call('clear_folder_icon', { folderPath: F.cleared });
)JS";

// A desktop without the metadata daemon: one apply, a batch, a restore.
const char* kNoDaemonSteps = R"JS(
    out.single = await call('apply_folder_icon', { folderPath: F.fresh, imagePath: F.png });
    out.batch = await call('apply_ready_icons', { tasks: [{ folder_path: F.again, image_path: F.png, save_mode: 'in_folder' }] });
    out.restored = await call('restore_last_folder_icon', { folderPath: F.again });
)JS";

std::string shell_quoted(const std::string& text) { return "'" + text + "'"; }

class FolderIconMetadataHost : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("command -v xvfb-run > /dev/null 2>&1") != 0) GTEST_SKIP() << "xvfb-run is not installed";
    if (!SessionBus::installed()) GTEST_SKIP() << "dbus-daemon or the metadata daemon (gvfs-daemons) is not installed";
    build = quorvane::testing::build_output_dir() / "tests";
    root = fs::temp_directory_path() / ("qd-meta-" + std::to_string(::getpid()));
    fs::remove_all(root);
    for (const char* d : {"data", "run", "res", "work/fresh", "work/mine", "work/again", "work/cleared"})
      fs::create_directories(root / d);
    fs::permissions(root / "run", fs::perms::owner_all);
    fs::create_symlink(build / "quorvane_fake_api", root / "res" / "quorvane_api");
    icon_fixtures::write_file(root / "v1.png", icon_fixtures::image_bytes(300, 300, 4));
    icon_fixtures::write_file(root / "v2.png", icon_fixtures::image_bytes(64, 64, 3));
    icon_fixtures::write_file(root / "mine.png", icon_fixtures::image_bytes(32, 32, 4));
  }
  void TearDown() override {
    bus.reset();
    if (!root.empty()) fs::remove_all(root);
  }

  void start_session(SessionBus::Services services) {
    bus = std::make_unique<SessionBus>(root,
                                       std::map<std::string, std::string>{{"HOME", root.string()},
                                                                          {"XDG_DATA_HOME", (root / "data").string()},
                                                                          {"XDG_RUNTIME_DIR", (root / "run").string()}},
                                       services);
    ASSERT_TRUE(bus->listening()) << read_whole_file(root / "bus.log");
  }
  // Runs the test build of the host on the page script with these steps;
  // what the script reported.
  json run_host(const char* steps) const {
    std::string script = kPageScript;
    script.replace(script.find("STEPS"), 5, steps);
    json fixture = {{"png", (root / "v1.png").string()}, {"other", (root / "v2.png").string()}};
    for (const char* name : {"fresh", "mine", "again", "cleared"}) fixture[name] = folder(name).string();
    script.replace(script.find("FIXTURE"), 7, fixture.dump());
    std::ofstream(root / "page.js") << script;
    const std::string command = "env -u QUORVANE_API_PORT -u QUORVANE_API_HOST -u APPDATA " + session_env() +
                                " QUORVANE_TEST_RESOURCE_DIR=" + (root / "res").string() +
                                " QUORVANE_TEST_PAGE_SCRIPT=" + (root / "page.js").string() +
                                " QUORVANE_TEST_RESULTS=" + (root / "results.json").string() +
                                " timeout 900 xvfb-run -a " + (build / "quorvane-desktop-testhost").string() + " 2> " +
                                (root / "host.err").string();
    // The host ends by itself once the page script has reported.
    int status = std::system(command.c_str());
    EXPECT_EQ(status, 0) << read_whole_file(root / "host.err");
    if (status != 0) return json::object({{"error", "the host failed"}});
    return json::parse(read_whole_file(root / "results.json"));
  }

  fs::path folder(const char* name) const { return root / "work" / name; }
  std::string session_env() const {
    return "HOME=" + root.string() + " XDG_DATA_HOME=" + (root / "data").string() +
           " XDG_RUNTIME_DIR=" + (root / "run").string() + " DBUS_SESSION_BUS_ADDRESS=" + bus->address();
  }
  // GIO's command-line tool in the test's session; its output.
  std::string gio(const std::string& args) const {
    std::string command = "env " + session_env() + " gio " + args + " 2>&1";
    std::string output;
    if (FILE* p = ::popen(command.c_str(), "r")) {
      char buf[4096];
      for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) output.append(buf, n);
      ::pclose(p);
    }
    return output;
  }
  std::optional<std::string> custom_icon(const char* name) const {
    const std::string out = gio("info -a metadata::custom-icon " + shell_quoted(folder(name).string()));
    const std::string key = "metadata::custom-icon: ";
    auto at = out.find(key);
    if (at == std::string::npos) return std::nullopt;
    return out.substr(at + key.size(), out.find('\n', at) - at - key.size());
  }

  fs::path build, root;
  std::unique_ptr<SessionBus> bus;
};

std::uint32_t big_endian(const std::string& bytes, size_t at) {
  std::uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(bytes[at + i]);
  return v;
}

}  // namespace

TEST_F(FolderIconMetadataHost, AppliesRestoresAndClearsTheCustomIconAFileManagerReads) {
  start_session(SessionBus::Services::Standard);
  // "mine" has a custom icon of its own before the host touches it.
  const std::string earlier = qd::file_uri(root / "mine.png");
  ASSERT_EQ(gio("set " + shell_quoted(folder("mine").string()) + " metadata::custom-icon " + shell_quoted(earlier)),
            "");
  ASSERT_EQ(custom_icon("mine"), earlier);

  json r = run_host(kApplyRestoreClearSteps);
  ASSERT_FALSE(r.contains("error")) << r["error"] << "\n" << read_whole_file(root / "host.err");

  // The answers say the icon changed, as on a desktop that shows it.
  EXPECT_EQ(r["single"]["value"], "已将图标应用到文件夹: " + folder("fresh").string());
  ASSERT_EQ(r["batch"]["value"].size(), 3u) << r["batch"];
  for (const json& result : r["batch"]["value"]) {
    EXPECT_EQ(result["status"], "applied");
    EXPECT_EQ(result["message"], "已应用图标: " + result["folder_path"].get<std::string>());
  }
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(r["second"][i]["ok"], true) << r["second"][i];
    EXPECT_EQ(r["restored"][i]["ok"], true) << r["restored"][i];
  }
  EXPECT_EQ(r["cleared"]["value"], "已恢复默认图标: " + folder("cleared").string());

  // "fresh" shows a 256-pixel PNG kept in the icon store: the largest layer
  // of its icon (the central store's, the single apply's default).
  auto shown = custom_icon("fresh");
  ASSERT_TRUE(shown) << read_whole_file(root / "host.err");
  const fs::path store = root / "data" / "Quorvane" / "managed_icons";
  const std::string prefix = qd::file_uri(store) + "/";
  ASSERT_TRUE(shown->starts_with(prefix)) << *shown;
  const std::string png = icon_fixtures::read_file(store / shown->substr(prefix.size()));
  ASSERT_GT(png.size(), 24u);
  EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
  EXPECT_EQ(big_endian(png, 16), 256u);
  EXPECT_EQ(big_endian(png, 20), 256u);
  const std::string ico = icon_fixtures::read_file(store / (qd::folder_key(folder("fresh").string()) + ".ico"));
  EXPECT_NE(ico.find(png), std::string::npos);

  // Two applies and a restore give back what the folder had: the icon set
  // before, or none; a clear takes ours away.
  EXPECT_EQ(custom_icon("mine"), earlier);
  EXPECT_EQ(custom_icon("again"), std::nullopt);
  EXPECT_EQ(custom_icon("cleared"), std::nullopt);
}

TEST_F(FolderIconMetadataHost, WithoutTheMetadataDaemonTheIconsAreWrittenAndTheAnswersSayTheyAreNotShown) {
  start_session(SessionBus::Services::None);
  json r = run_host(kNoDaemonSteps);
  ASSERT_FALSE(r.contains("error")) << r["error"] << "\n" << read_whole_file(root / "host.err");

  const std::string not_shown = "图标已写入文件夹，但当前桌面不显示自定义文件夹图标: ";
  EXPECT_EQ(r["single"]["value"], not_shown + folder("fresh").string());
  ASSERT_EQ(r["batch"]["value"].size(), 1u) << r["batch"];
  EXPECT_EQ(r["batch"]["value"][0]["status"], "applied");
  EXPECT_EQ(r["batch"]["value"][0]["message"], not_shown + folder("again").string());
  EXPECT_EQ(r["restored"]["ok"], true) << r["restored"];

  // Everything else as on a desktop that shows the icon: desktop.ini and
  // the icon file written, a backup of the folder, and a restore that gives
  // the folder back as it was; but no picture and no record of a custom
  // icon nobody could read.
  const fs::path store = root / "data" / "Quorvane";
  const std::string key = qd::folder_key(folder("fresh").string());
  EXPECT_TRUE(fs::is_regular_file(folder("fresh") / "desktop.ini"));
  EXPECT_TRUE(fs::is_regular_file(store / "managed_icons" / (key + ".ico")));
  EXPECT_TRUE(fs::is_regular_file(store / "icon_backups" / key / "manifest.json"));
  EXPECT_FALSE(fs::exists(store / "icon_backups" / key / "custom-icon.json"));
  for (const auto& e : fs::directory_iterator(store / "managed_icons"))
    EXPECT_NE(e.path().extension(), ".png") << e.path();
  EXPECT_TRUE(fs::is_empty(folder("again")));
  EXPECT_EQ(custom_icon("fresh"), std::nullopt);
}
