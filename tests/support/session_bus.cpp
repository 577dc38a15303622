#include "tests/support/session_bus.h"

#include <chrono>
#include <thread>
#include <vector>

#include "tests/support/wait.h"

namespace quorvane::testing {

namespace fs = std::filesystem;

namespace {

std::map<std::string, std::string> with_path(std::map<std::string, std::string> env) {
  env.emplace("PATH", "/usr/bin:/bin");
  return env;
}

}  // namespace

bool SessionBus::installed() { return fs::exists("/usr/bin/dbus-daemon") && fs::exists("/usr/libexec/gvfsd-metadata"); }

SessionBus::SessionBus(const fs::path& dir, std::map<std::string, std::string> env)
    : socket_(dir / "bus"),
      address_("unix:path=" + socket_.string()),
      daemon_("/usr/bin/dbus-daemon", with_path(std::move(env)), dir / "bus.log",
              std::vector<std::string>{"--session", "--nofork", "--nopidfile", "--address=" + address_}) {
  // The socket appears as soon as the bus listens.
  eventually([this] { return listening(); }, kHangGuard, std::chrono::milliseconds(50));
}

bool SessionBus::listening() const { return fs::exists(socket_); }

}  // namespace quorvane::testing
