#pragma once
// One run of the test build of the host under a virtual X server, for the
// page tests here: a temporary root with the host's data, runtime, resource
// (the real service linked in) and config folders, a page script with the
// helpers every script uses, the command line that starts the host on it,
// and the results the script hands to test_finish.
// Thread-safe: one per test, used by that test's thread only.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "backend/shared/core/environment.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace quorvane::testing {

// What a page script starts with: the bridge (`host`), the fixture (`F`),
// `finish(out)`, the service through the runtime object (`api`), `sleep`,
// `until(what, check, ms)` (polls a condition; `ms` is only a hang guard,
// generous for a loaded machine)
// and `frames()` (two animation frames: laid out and drawn).
inline constexpr const char* kHostPagePrelude = R"JS(
  const host = window.__QUORVANE_HOST__;
  const F = FIXTURE;
  const finish = (out) => host.invoke('test_finish', { results: JSON.stringify(out) });
  const runtime = () => window.__QUORVANE_RUNTIME__;
  const api = async (method, path, body) => {
    const r = await fetch(runtime().base_url + path, { method,
      headers: { Authorization: 'Bearer ' + runtime().api_token, 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body) });
    if (!r.ok) throw new Error(method + ' ' + path + ': ' + r.status + ' ' + await r.text());
    return r.json();
  };
  const sleep = (ms) => new Promise((done) => setTimeout(done, ms));
  const until = async (what, check, ms = 120000) => {
    const end = Date.now() + ms;
    for (;;) {
      const v = await check();
      if (v) return v;
      if (Date.now() > end) throw new Error('timed out waiting for ' + what);
      await sleep(50);
    }
  };
  const frames = () => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
)JS";

// The parent of a process (from /proc), -1 when it cannot be read: the
// host is the service's parent.
inline pid_t parent_of(pid_t pid) {
  std::string stat = read_whole_file("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(stat.substr(close + 2));
  std::string state;
  pid_t ppid = -1;
  fields >> state >> ppid;
  return ppid;
}

class HostRun {
 public:
  // `name` tells the temporary roots of several tests apart.
  explicit HostRun(const std::string& name) {
    ProcessEnvironment env;
    source_ = std::filesystem::absolute(std::filesystem::path(env.get_or("QUORVANE_SOURCE_DIR", ".")));
    root_ = std::filesystem::temp_directory_path() / ("qd-" + name + "-" + std::to_string(::getpid()));
    std::filesystem::remove_all(root_);
    for (const char* d : {"data", "run", "res", "config"}) std::filesystem::create_directories(root_ / d);
    if (std::filesystem::exists(service())) std::filesystem::create_symlink(service(), root_ / "res" / "quorvane_api");
  }
  ~HostRun() { std::filesystem::remove_all(root_); }
  HostRun(const HostRun&) = delete;
  HostRun& operator=(const HostRun&) = delete;

  // Why the run cannot happen here (empty when it can).
  std::string missing() const {
    if (std::system("command -v xvfb-run > /dev/null 2>&1") != 0) return "xvfb-run is not installed";
    if (!std::filesystem::exists(service())) return "quorvane_api is not built";
    return "";
  }

  const std::filesystem::path& root() const { return root_; }
  const std::filesystem::path& source() const { return source_; }
  std::filesystem::path service() const { return built_program("quorvane_api"); }
  // Where pictures of the window go, to be looked at after the run.
  std::filesystem::path artifacts() const {
    std::filesystem::path dir = build_output_dir() / "host-artifacts";
    std::filesystem::create_directories(dir);
    return dir;
  }

  // `body` runs in an async function after the prelude, with FIXTURE as `fixture`.
  void write_page_script(const std::string& body, const nlohmann::json& fixture) const {
    std::string script = std::string("(async () => {\n") + kHostPagePrelude + body + "\n})();\n";
    script.replace(script.find("FIXTURE"), 7, fixture.dump());
    std::ofstream(root_ / "page.js") << script;
  }

  // The host under xvfb-run with the page script; `env` adds variables (QUORVANE_TEST_DIALOGS...).
  // The screen is wider than the widest window a test asks for, so the whole window is drawn.
  std::string command(const std::map<std::string, std::string>& env = {}) const {
    std::string line =
        "env -u QUORVANE_API_PORT -u QUORVANE_API_HOST -u APPDATA XDG_DATA_HOME=" + (root_ / "data").string() +
        " XDG_RUNTIME_DIR=" + (root_ / "run").string() + " XDG_CONFIG_HOME=" + (root_ / "config").string() +
        " QUORVANE_TEST_RESOURCE_DIR=" + (root_ / "res").string() +
        " QUORVANE_TEST_PAGE_SCRIPT=" + (root_ / "page.js").string() +
        " QUORVANE_TEST_RESULTS=" + (root_ / "results.json").string();
    for (const auto& [key, value] : env) line += " " + key + "=" + value;
    return line + " DBUS_SESSION_BUS_ADDRESS=disabled: timeout 900 xvfb-run -a -s '-screen 0 1600x1000x24' " +
           built_test_program("quorvane-desktop-testhost").string() + " 2> " + (root_ / "host.err").string();
  }

  // Runs the host to its end; the script's results, or {"error": why} when there are none.
  nlohmann::json run(const std::map<std::string, std::string>& env = {}) const {
    const int status = std::system(command(env).c_str());
    const std::string log = read_whole_file(root_ / "host.err");
    if (status != 0) return {{"error", "the host ended with " + std::to_string(status)}, {"page", log}};
    if (!std::filesystem::exists(root_ / "results.json")) return {{"error", "no results"}, {"page", log}};
    nlohmann::json r = nlohmann::json::parse(read_whole_file(root_ / "results.json"));
    if (r.contains("error")) r["page"] = r.value("page", "") + "\n" + log;
    return r;
  }

 private:
  std::filesystem::path source_, root_;
};

}  // namespace quorvane::testing
