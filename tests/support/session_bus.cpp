#include "tests/support/session_bus.h"

#include <chrono>
#include <fstream>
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

// The daemon's arguments; a bus without services gets a configuration of
// its own in `dir` that names no service folders.
std::vector<std::string> daemon_args(const fs::path& dir, const std::string& address, SessionBus::Services services) {
  if (services == SessionBus::Services::Standard)
    return {"--session", "--nofork", "--nopidfile", "--address=" + address};
  const fs::path config = dir / "bus.conf";
  std::ofstream(config) << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>session</type><keep_umask/><listen>)"
                        << address << R"(</listen>
<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy>
</busconfig>
)";
  return {"--config-file=" + config.string(), "--nofork", "--nopidfile"};
}

}  // namespace

bool SessionBus::installed() { return fs::exists("/usr/bin/dbus-daemon") && fs::exists("/usr/libexec/gvfsd-metadata"); }

SessionBus::SessionBus(const fs::path& dir, std::map<std::string, std::string> env, Services services)
    : socket_(dir / "bus"),
      address_("unix:path=" + socket_.string()),
      daemon_("/usr/bin/dbus-daemon", with_path(std::move(env)), dir / "bus.log", daemon_args(dir, address_, services)) {
  // The socket appears as soon as the bus listens.
  eventually([this] { return listening(); }, kHangGuard, std::chrono::milliseconds(50));
}

bool SessionBus::listening() const { return fs::exists(socket_); }

}  // namespace quorvane::testing
