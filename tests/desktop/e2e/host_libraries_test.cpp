// What a start of the host costs: the test build of the host under a
// virtual X server, with the real service, shows its page and reaches the
// service, yet has loaded none of the libraries that only folder icons,
// background removal and notifications need (their modules open on first
// use; host_program_test.cpp runs those features).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "tests/desktop/e2e/host_run.h"
#include "tests/support/wait.h"

namespace fs = std::filesystem;
using nlohmann::json;
using quorvane::testing::HostRun;
using quorvane::testing::parent_of;
using quorvane::testing::read_whole_file;
using namespace std::chrono_literals;

TEST(HostLibraries, AStartedHostHoldsNoImageWebOrNotificationLibraries) {
  HostRun run("libraries");
  if (std::string why = run.missing(); !why.empty()) GTEST_SKIP() << why;
  run.write_page_script(R"JS(
    try {
      await until('the runtime object', () => runtime());
      const health = await api('GET', '/api/health');
      await frames();
      await finish({ health });
    } catch (e) {
      await finish({ error: String(e && e.stack || e) });
    }
  )JS",
                        json::object());
  const std::string command = run.command({{"QUORVANE_TEST_HOLD", "1"}});
  pid_t runner = ::fork();
  if (runner == 0) {
    ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const fs::path results = run.root() / "results.json";
  quorvane::testing::eventually([&] { return fs::exists(results); }, 3 * quorvane::testing::kHangGuard, 100ms);
  ASSERT_TRUE(fs::exists(results)) << read_whole_file(run.root() / "host.err");
  json r = json::parse(read_whole_file(results));
  ASSERT_FALSE(r.contains("error")) << r["error"] << read_whole_file(run.root() / "host.err");
  EXPECT_EQ(r["health"]["status"], "ok");

  json file = json::parse(read_whole_file(run.root() / "data/com.quorvane.desktop/output/runtime/backend.json"));
  const pid_t host = parent_of(file["pid"].get<pid_t>());
  ASSERT_GT(host, 1);
  const std::string maps = read_whole_file("/proc/" + std::to_string(host) + "/maps");
  ASSERT_NE(maps.find("libwebkit2gtk"), std::string::npos) << "not the host's map";
  for (const char* lib : {"quorvane_image_tools.so", "libvips", "libcurl", "libcpp-httplib", "libssl.so",
                          "libcrypto.so", "quorvane_notifications.so", "libnotify"})
    EXPECT_EQ(maps.find(lib), std::string::npos) << lib << " is loaded at start";

  ::kill(host, SIGTERM);
  int status = 0;
  ::waitpid(runner, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}
