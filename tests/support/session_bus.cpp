#include "tests/support/session_bus.h"

#include <signal.h>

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

// The services the bus started: the daemon double-forks them (their parent
// is init), and hands each the bus's address as DBUS_STARTER_ADDRESS.
std::vector<pid_t> started_by(const std::string& address) {
  const std::string mark = "DBUS_STARTER_ADDRESS=" + address;
  std::vector<pid_t> out;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "environ", std::ios::binary);
    for (std::string var; std::getline(in, var, '\0');)
      // The daemon adds its guid: "unix:path=…,guid=…".
      if (var.starts_with(mark) && (var.size() == mark.size() || var[mark.size()] == ',')) {
        out.push_back(static_cast<pid_t>(std::stol(name)));
        break;
      }
  }
  return out;
}

// Gone, or a zombie its parent has not reaped yet: it writes nothing more.
bool ended(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return true;
  const auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'Z' || line[close + 2] == 'X';
}

}  // namespace

SessionBus::~SessionBus() {
  const std::vector<pid_t> started = started_by(address_);
  for (pid_t pid : started) ::kill(pid, SIGTERM);
  eventually([&] {
    for (pid_t pid : started)
      if (!ended(pid)) return false;
    return true;
  });
}

bool SessionBus::installed() { return fs::exists("/usr/bin/dbus-daemon") && fs::exists("/usr/libexec/gvfsd-metadata"); }

SessionBus::SessionBus(const fs::path& dir, std::map<std::string, std::string> env, Services services)
    : socket_(dir / "bus"),
      address_("unix:path=" + socket_.string()),
      daemon_("/usr/bin/dbus-daemon", with_path(std::move(env)), dir / "bus.log",
              daemon_args(dir, address_, services)) {
  // The socket appears as soon as the bus listens.
  eventually([this] { return listening(); }, kHangGuard, std::chrono::milliseconds(50));
}

bool SessionBus::listening() const { return fs::exists(socket_); }

}  // namespace quorvane::testing
