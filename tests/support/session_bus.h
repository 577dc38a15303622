#pragma once
// A session bus of a test's own: dbus-daemon with the standard session
// configuration, so services such as the desktop's metadata daemon are
// started on demand, with the bus's environment (give it the HOME and XDG
// folders the test's programs use). It listens on `dir`/bus; the daemon
// and what it started end with it. A bus without services starts nothing
// on demand: a session where the desktop's metadata daemon is missing.
#include <filesystem>
#include <map>
#include <string>

#include "tests/support/child_process.h"

namespace quorvane::testing {

class SessionBus {
 public:
  // Whether dbus-daemon and the metadata daemon (gvfs-daemons) are installed.
  static bool installed();

  enum class Services { Standard, None };
  SessionBus(const std::filesystem::path& dir, std::map<std::string, std::string> env,
             Services services = Services::Standard);
  // Ends the services the bus started (and waits for them), then the bus:
  // a service left running writes into the test's folders while they are removed.
  ~SessionBus();
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;
  // DBUS_SESSION_BUS_ADDRESS for the test's programs.
  const std::string& address() const { return address_; }
  // Whether the bus listens (waited for at construction).
  bool listening() const;

 private:
  std::filesystem::path socket_;
  std::string address_;
  ChildProcess daemon_;
};

}  // namespace quorvane::testing
