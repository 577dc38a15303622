// This platform's folder shell against a session bus of its own with the
// desktop's metadata daemon (started on demand by the bus): custom icons
// are written, read back and removed, and the refresh reaches a watcher of
// the folder's parent as an attribute change.
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "desktop/src/icon_apply/gio_folder_shell.h"
#include "tests/support/session_bus.h"

namespace qd = quorvane::desktop;
namespace fs = std::filesystem;
using quorvane::testing::SessionBus;

namespace {

class GioShell : public ::testing::Test {
 protected:
  // GIO picks its bus and data folder once per process: both are set before
  // its first use.
  static void SetUpTestSuite() {
    root = fs::temp_directory_path() / ("qd-gio-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "data");
    fs::create_directories(root / "run");
    fs::permissions(root / "run", fs::perms::owner_all);
    if (!SessionBus::installed()) return;
    bus = std::make_unique<SessionBus>(
        root, std::map<std::string, std::string>{{"HOME", root.string()},
                                                 {"XDG_DATA_HOME", (root / "data").string()},
                                                 {"XDG_RUNTIME_DIR", (root / "run").string()}});
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus->address().c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root / "data").string().c_str(), 1);
  }
  static void TearDownTestSuite() {
    bus.reset();
    fs::remove_all(root);
  }
  void SetUp() override {
    folder = root / ::testing::UnitTest::GetInstance()->current_test_info()->name() / "Photos";
    fs::create_directories(folder);
  }

  static inline fs::path root;
  static inline std::unique_ptr<SessionBus> bus;
  fs::path folder;
  qd::GioFolderShell shell;
};

}  // namespace

TEST_F(GioShell, CustomIconsAreWrittenReadBackAndRemovedThroughTheMetadataStore) {
  if (!bus) GTEST_SKIP() << "dbus-daemon or the metadata daemon (gvfs-daemons) is not installed";
  ASSERT_TRUE(bus->listening()) << "the bus did not start";
  qd::CustomIcon none = shell.read_custom_icon(folder);
  EXPECT_TRUE(none.available);
  EXPECT_EQ(none.uri, std::nullopt);
  const std::string uri = qd::file_uri(root / "照片 图标.png");
  ASSERT_TRUE(shell.write_custom_icon(folder, uri));
  EXPECT_EQ(shell.read_custom_icon(folder).uri, uri);
  EXPECT_TRUE(shell.write_custom_icon(folder, std::nullopt));
  EXPECT_EQ(shell.read_custom_icon(folder).uri, std::nullopt);
  EXPECT_TRUE(shell.write_custom_icon(folder, std::nullopt));  // removing nothing is no failure
  // Attributes have no counterpart here: nothing runs, nothing fails.
  qd::ProgramRun run = shell.run_attrib_program({"+r", folder.string()});
  EXPECT_TRUE(run.started);
  EXPECT_EQ(run.exit_code, 0u);
}

TEST_F(GioShell, TheRefreshIsAnAttributeChangeOfTheFolderThatLeavesItsModeAndTimes) {
  fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  struct stat before;
  ASSERT_EQ(::stat(folder.c_str(), &before), 0);
  int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, folder.parent_path().c_str(), IN_ATTRIB), 0);
  shell.refresh_icon_cache(folder);

  pollfd ready{watch, POLLIN, 0};
  ASSERT_EQ(::poll(&ready, 1, 60000), 1) << "no change was reported";  // a hang guard
  alignas(inotify_event) char buffer[4096];
  ssize_t n = ::read(watch, buffer, sizeof buffer);
  ::close(watch);
  ASSERT_GT(n, 0);
  auto* event = reinterpret_cast<inotify_event*>(buffer);
  EXPECT_TRUE(event->mask & IN_ATTRIB);
  EXPECT_TRUE(event->mask & IN_ISDIR);
  EXPECT_STREQ(event->name, "Photos");
  struct stat after;
  ASSERT_EQ(::stat(folder.c_str(), &after), 0);
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}
