// The host's start-up on the fake platform: the window with the bridge, the
// hooks wired to the bridge and the state, the handshake from the main
// loop, a second start's listener; a service that is not accepted ends the
// loop with status 1.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "backend/shared/core/environment.h"
#include "desktop/src/bg_removal/bg_removal_commands.h"
#include "desktop/src/icon_apply/formats/ico_builder.h"
#include "desktop/src/icon_apply/icon_commands.h"
#include "desktop/src/startup/host_start.h"
#include "desktop/src/bridge/page_scripts.h"
#include "tests/desktop/support/fake_platform.h"
#include "tests/desktop/support/recorded_folder_shell.h"
#include "tests/support/child_process.h"
#include "tests/support/wait.h"

namespace qd = quorvane::desktop;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quorvane::Json;

namespace {

class HostStartUp : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() / ("qd-start-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    fs::create_directories(root / "data");
    env.set("XDG_DATA_HOME", (root / "data").string());
    for (const char* v : {"QUORVANE_API_PORT", "QUORVANE_API_HOST", "QUORVANE_API_BASE_URL", "QUORVANE_FAKE_MODE"})
      env.unset(v);
    state =
        std::make_unique<qd::DesktopState>(root / "data", quorvane::testing::built_test_program("quorvane_fake_api"));
  }
  void TearDown() override {
    state->stop_backend();
    fs::remove_all(root);
  }

  int run(qd::WaitTiming timing, qd::SingleInstance* instance = nullptr) {
    return qd::run_host(platform, {.state = *state,
                                   .launched = qd::launch_backend(*state, env, timing),
                                   .bridge = bridge,
                                   .removal_context = removal_context,
                                   .instance = instance,
                                   .document_end_scripts = {"page();"},
                                   .timing = timing});
  }

  fs::path root;
  quorvane::ProcessEnvironment env;
  qd::testing::FakePlatform platform;
  qd::TaskPool pool{1};
  qd::IcoBuilder ico_builder;
  qd::testing::RecordedFolderShell folder_shell;
  qd::FolderIconCommands icons{env, folder_shell, ico_builder};
  qd::HttpClient removal_http;
  qd::DesktopStateContext removal_context;
  qd::BackgroundRemovalCommands removal{removal_http, removal_context, qd::kDefaultAppDomain};
  qd::CommandBridge bridge{env, platform, pool, icons, removal};
  std::unique_ptr<qd::DesktopState> state;
};

}  // namespace

TEST_F(HostStartUp, RunsOnAnyPlatformAndGivesThePageItsService) {
  qd::SingleInstance instance(root / "instance");
  ASSERT_GE(instance.listen_fd(), 0);
  std::string answer;
  pid_t service = 0;
  // Once nothing is left to run, the handshake is over: the page's hooks
  // then reach the bridge and the state, and the window is closed.
  platform.when_idle = [&] {
    ASSERT_TRUE(state->has_backend());
    service = static_cast<pid_t>(state->injected_runtime()->record.pid);
    platform.hooks.page_message("quorvane://localhost/index.html", R"({"kind":"invoke","cmd":"get_runtime_config"})",
                                [&](const std::string& text) { answer = text; });
    platform.hooks.page_loaded("quorvane://localhost/icons.html");
    platform.hooks.page_loaded("https://example.com/");
    platform.hooks.external_navigation("https://example.com/help");
    platform.quit();
  };
  qd::WaitTiming quick{quorvane::testing::kHangGuard, 50ms, 250ms};
  EXPECT_EQ(run(quick, &instance), 0);

  EXPECT_EQ(platform.bridge_script, qd::host_bridge_script());
  EXPECT_EQ(platform.end_scripts, std::vector<std::string>{"page();"});
  EXPECT_EQ(platform.calls, (std::vector<std::string>{"create_main_window", "notification_identity", "quit_on_signals",
                                                      "run", "open_uri https://example.com/help", "quit"}));
  ASSERT_EQ(platform.watched.size(), 1u);
  EXPECT_EQ(platform.watched[0].first, instance.listen_fd());

  Json reply = Json::parse(answer);
  EXPECT_EQ(reply["ok"], true);
  ASSERT_TRUE(reply["value"].is_object()) << answer;
  EXPECT_EQ(reply["value"]["pid"], service);
  // The runtime object went into the page once accepted and again into the
  // application's own page that loaded later; a foreign page got nothing.
  ASSERT_EQ(platform.evaluated.size(), 2u);
  for (const auto& script : platform.evaluated) EXPECT_EQ(script, *state->runtime_script());
  EXPECT_EQ(removal_context.project_root(), root / "data");
  // Closing the window stopped the service.
  EXPECT_FALSE(state->has_backend());
  EXPECT_TRUE(quorvane::testing::eventually([&] { return ::kill(service, 0) != 0; }));
}

TEST_F(HostStartUp, AServiceThatIsNotAcceptedEndsTheLoopWithStatusOne) {
  env.set("QUORVANE_FAKE_MODE", "silent");
  // The service never announces itself: the limit is what is tested.
  EXPECT_EQ(run({500ms, 50ms, 250ms}), 1);
  EXPECT_EQ(platform.calls.back(), "quit");
  EXPECT_TRUE(platform.quit_called);
  EXPECT_FALSE(state->has_backend());
  EXPECT_TRUE(platform.watched.empty());
}
