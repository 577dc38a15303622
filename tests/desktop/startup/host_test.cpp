// One instance per user, bringing the window forward and the page-load
// hook's origin rule.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "desktop/src/startup/single_instance.h"
#include "desktop/src/startup/startup.h"
#include "tests/desktop/support/fake_platform.h"
#include "tests/support/wait.h"

namespace qd = quorvane::desktop;
namespace fs = std::filesystem;

TEST(SingleInstance, ASecondStartAsksTheFirstToShow) {
  // The process id keeps simultaneous runs out of each other's directory.
  fs::path dir = fs::temp_directory_path() / ("qd-instance-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  {
    qd::SingleInstance first(dir);
    ASSERT_EQ(first.role(), qd::SingleInstance::Role::Primary);
    ASSERT_GE(first.listen_fd(), 0);
    // The same directory while `first` still lives gives the secondary role; the inner block ends
    // both before `again` is made.
    qd::SingleInstance second(dir);
    EXPECT_EQ(second.role(), qd::SingleInstance::Role::Secondary);
    // Asking and accepting share this one thread, so the request has to succeed before the first
    // instance picks it up; the accept is then polled for.
    EXPECT_TRUE(second.ask_primary_to_show(quorvane::testing::kHangGuard));
    EXPECT_TRUE(quorvane::testing::eventually([&] { return first.accept_request(); }));
  }
  // The first ended: the next start is the running instance again.
  qd::SingleInstance again(dir);
  EXPECT_EQ(again.role(), qd::SingleInstance::Role::Primary);
  // A runtime directory gets the application's own subfolder; an empty one falls back to the data
  // directory with nothing appended.
  EXPECT_EQ(qd::instance_dir("/run/user/5", "/data"), fs::path("/run/user/5/com.quorvane.desktop"));
  EXPECT_EQ(qd::instance_dir("", "/data"), fs::path("/data"));
  fs::remove_all(dir);
}

TEST(FocusMainWindow, RestoresOnlyAMinimisedWindow) {
  qd::testing::FakePlatform minimised;
  minimised.minimized = true;
  qd::focus_main_window(minimised);
  // Comparing the whole list also fixes the order: shown, then restored, then focused.
  EXPECT_EQ(minimised.calls, (std::vector<std::string>{"show", "unminimize", "focus"}));
  qd::testing::FakePlatform visible;
  visible.minimized = std::nullopt;  // a failed query counts as not minimised
  qd::focus_main_window(visible);
  EXPECT_EQ(visible.calls, (std::vector<std::string>{"show", "focus"}));
  qd::testing::FakePlatform none;
  none.window = false;
  qd::focus_main_window(none);
  EXPECT_TRUE(none.calls.empty());
}

TEST(PageLoad, ReinjectsOnlyIntoOwnPagesOnceStored) {
  qd::DesktopState state("/data", std::nullopt);
  qd::testing::FakePlatform platform;
  // No script is stored yet, so even an own page gets nothing.
  qd::reinject_runtime_script(state, platform, "quorvane://localhost/index.html");
  EXPECT_TRUE(platform.evaluated.empty());
  state.set_runtime_script("script();");
  qd::reinject_runtime_script(state, platform, "quorvane://localhost/history");
  qd::reinject_runtime_script(state, platform, "https://example.com/");
  // One entry for two calls: the own page got the script, the foreign one did not.
  EXPECT_EQ(platform.evaluated, std::vector<std::string>{"script();"});
}
