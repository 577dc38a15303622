/*
 * Starts the built service as a child process and judges it from outside: by its exit code, its
 * replies, its logs, the files it leaves and its entries under /proc. Each start gets a temp
 * folder as project root and a settings folder inside it, so runs share no state. Tests of a
 * running service wait until it is up, send requests, then stop it with SIGTERM and look at what
 * remains. The last two tests call the argument and setting parsers directly, without a process.
 */
#include <signal.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

#include "backend/api/service.h"
#include "backend/shared/core/json.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace quorvane::api {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Vars = std::map<std::string, std::string>;

TEST(ServiceProcess, RuntimeFileTokenAndCleanStop) {
  testing::TempDir tmp;
  const int port = testing::free_loopback_port();
  // The spaces around the port and the capitals in TRUE are deliberate: both settings must still
  // be understood, as the port in the runtime file and reload=True in the log show.
  Vars env = {{"QUORVANE_PROJECT_ROOT", tmp.path().string()},
              {"QUORVANE_API_TOKEN", "t"},
              {"QUORVANE_INSTANCE_ID", "i"},
              {"QUORVANE_API_RELOAD", "TRUE"},
              {"QUORVANE_API_PORT", " " + std::to_string(port) + " "},
              {"XDG_CONFIG_HOME", (tmp / "xdg").string()}};
  testing::ChildProcess child(testing::built_program("quorvane_api"), env, tmp / "out.txt");
  const fs::path runtime = tmp / "output/runtime/backend.json";
  // The runtime file is the sign that the start got this far; on a timeout the child's output
  // tells why.
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(runtime); })) << tmp.read("out.txt");

  const std::string text = tmp.read("output/runtime/backend.json");
  Json record = Json::parse(text);
  std::vector<std::string> keys;
  for (auto it = record.begin(); it != record.end(); ++it) keys.push_back(it.key());
  // The vectors compare in order, so this also fixes the order of the keys in the file.
  EXPECT_EQ(keys, (std::vector<std::string>{"base_url", "host", "port", "pid", "started_at", "instance_id"}));
  EXPECT_EQ(record["base_url"], "http://127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(record["port"], port);
  EXPECT_EQ(record["pid"], child.pid());
  EXPECT_EQ(record["instance_id"], "i");
  EXPECT_TRUE(std::regex_match(record["started_at"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+00:00)")));
  EXPECT_EQ(text.back(), '}');
  EXPECT_NE(text.find("\n  \"host\": \"127.0.0.1\",\n"), std::string::npos);

  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(testing::kHangGuard);
  auto health = client.Get("/api/health");
  // A failed request is repeated until one succeeds; the first success is kept in health and not
  // asked for again.
  ASSERT_TRUE(testing::eventually([&] { return health || (health = client.Get("/api/health")); }));
  EXPECT_EQ(health->body, R"({"status":"ok","instance_id":"i"})");
  // Health answered without a token, while this route must not.
  auto refused = client.Get("/api/sessions");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  EXPECT_EQ(refused->body, R"({"detail":"UNAUTHORIZED"})");
  // Past the token check a GET on the collection reaches routing: only
  // POST is a route there.
  EXPECT_EQ(client.Get("/api/sessions", {{"x-quorvane-token", "t"}})->status, 405);
  // The token is accepted in three places: its own header, a bearer header and the query. A 405
  // instead of 401 shows that the check was passed.
  EXPECT_EQ(client.Get("/api/sessions", {{"Authorization", "Bearer t"}})->status, 405);
  EXPECT_EQ(client.Get("/api/sessions?access_token=t")->status, 405);

  child.signal(SIGTERM);
  // Waiting for the exit comes before the checks below: only then is the runtime file's removal
  // done and the log complete.
  EXPECT_EQ(child.wait_exit(), 0);
  EXPECT_FALSE(fs::exists(runtime));

  std::istringstream lines(tmp.read("logs/backend/runtime.log"));
  std::string line;
  std::vector<std::string> messages;
  const std::regex format(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[(INFO|WARNING|ERROR)\] quorvane\.api\.main: (.*))");
  while (std::getline(lines, line)) {
    std::smatch m;
    // One line in another form fails the test, so each message has to stay on a single line.
    ASSERT_TRUE(std::regex_match(line, m, format)) << line;
    messages.push_back(m[2]);
  }
  // Two lines at the start, one on reload and one at the stop: the requests above, even the
  // refused one, add none.
  ASSERT_EQ(messages.size(), 4u) << tmp.read("logs/backend/runtime.log");
  EXPECT_EQ(messages[0], "backend.starting host=127.0.0.1 port=" + std::to_string(port) +
                             " reload=True runtime_log=" + (tmp / "logs/backend/runtime.log").string());
  EXPECT_TRUE(messages[1].starts_with("backend.reload_enabled cwd="));
  EXPECT_TRUE(messages[2].starts_with("backend.reload_unsupported"));
  EXPECT_EQ(messages[3], "backend.stopping host=127.0.0.1 port=" + std::to_string(port));
}

// What a start costs: an idle service has loaded none of the libraries that
// only previews, image checks and model requests need (they are opened on
// first use), and holds one request worker (workers start with requests).
TEST(ServiceProcess, AnIdleServiceHoldsNoReaderModelOrDesktopLibrariesAndOneWorker) {
  testing::TempDir tmp;
  const int port = testing::free_loopback_port();
  Vars env = {{"QUORVANE_PROJECT_ROOT", tmp.path().string()},
              {"QUORVANE_API_RELOAD", "false"},
              {"QUORVANE_API_PORT", std::to_string(port)},
              {"XDG_CONFIG_HOME", (tmp / "xdg").string()}};
  testing::ChildProcess child(testing::built_program("quorvane_api"), env, tmp / "out.txt");
  httplib::Client client("127.0.0.1", port);
  // The libraries and threads are looked at only once health answers, so the start is over by
  // then.
  ASSERT_TRUE(testing::eventually([&] { return static_cast<bool>(client.Get("/api/health")); })) << tmp.read("out.txt");
  const fs::path proc = "/proc/" + std::to_string(child.pid());
  const std::string maps = testing::read_whole_file(proc / "maps");
  // An empty text would let every search below pass without having checked anything.
  ASSERT_FALSE(maps.empty());
  for (const char* lib : {"quorvane_readers.so", "libpoppler", "libvips", "libtag.so", "libexif", "libfreexl", "libzip",
                          "libpugixml", "libcsv", "libcurl", "quorvane_desktop_session.so", "libgio", "libglib"})
    EXPECT_EQ(maps.find(lib), std::string::npos) << lib << " is loaded at start";
  int threads = 0;
  // Linux keeps one folder per thread under task, so counting entries counts threads.
  for ([[maybe_unused]] const auto& task : fs::directory_iterator(proc / "task")) ++threads;
  // The main thread, the signal watcher, the connection poller, one worker,
  // and the allocator's thread that hands freed pages back.
  EXPECT_LE(threads, 5);
  child.signal(SIGTERM);
  EXPECT_EQ(child.wait_exit(), 0);
}

TEST(ServiceProcess, RefusedStartsWriteNoRuntimeFile) {
  const int busy_port = testing::free_loopback_port();
  httplib::Server holder;
  // The port is taken before any child starts and stays held until the test ends, so the last case
  // finds it busy.
  ASSERT_TRUE(holder.bind_to_port("127.0.0.1", busy_port));
  struct Case {
    const char* name;
    Vars extra;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"public host without token", {{"QUORVANE_API_HOST", "0.0.0.0"}}, "without QUORVANE_API_TOKEN"},
      {"port not a number", {{"QUORVANE_API_PORT", "80a"}}, "not a whole number"},
      {"port out of range", {{"QUORVANE_API_PORT", "70000"}}, "between 1 and 65535"},
      {"port zero", {{"QUORVANE_API_PORT", "0"}}, "between 1 and 65535"},
      {"fixed busy port", {{"QUORVANE_API_PORT", std::to_string(busy_port)}}, "cannot bind"},
  };
  for (const auto& c : cases) {
    // A new root for each case: a runtime file found below can only come from this case's child.
    testing::TempDir tmp;
    Vars env = c.extra;
    env["QUORVANE_PROJECT_ROOT"] = tmp.path().string();
    env["QUORVANE_API_RELOAD"] = "false";
    env["XDG_CONFIG_HOME"] = (tmp / "xdg").string();
    testing::ChildProcess child(testing::built_program("quorvane_api"), env, tmp / "out.txt");
    // A child that starts after all never exits by itself, so this also catches a setting wrongly
    // accepted.
    EXPECT_EQ(child.wait_exit(), 1) << c.name;
    EXPECT_NE(tmp.read("out.txt").find(c.message), std::string::npos) << c.name << ": " << tmp.read("out.txt");
    EXPECT_FALSE(fs::exists(tmp / "output/runtime/backend.json")) << c.name;
  }
}

// The route table comes from the service as it would serve, yet neither the
// project root nor the temp folder keeps a trace of it.
TEST(ServiceProcess, PrintRoutesLeavesTheRootAlone) {
  testing::TempDir tmp;
  // Both folders must exist and start empty for the check at the end. The xdg folder is not made,
  // so its absence there shows that nothing was written to it. The output goes beside them, not
  // into them.
  fs::create_directories(tmp / "root");
  fs::create_directories(tmp / "temp");
  testing::ChildProcess child(testing::built_program("quorvane_api"),
                              {{"QUORVANE_PROJECT_ROOT", (tmp / "root").string()},
                               {"TMPDIR", (tmp / "temp").string()},
                               {"XDG_CONFIG_HOME", (tmp / "xdg").string()}},
                              tmp / "routes.json", {"--print-routes"});
  ASSERT_EQ(child.wait_exit(), 0) << tmp.read("routes.json");
  // Log lines may stand beside the table (standard error goes to the same file).
  std::istringstream lines(tmp.read("routes.json"));
  std::string out;
  // Skips lines until one opens the table, which therefore has to stand on one line; out keeps
  // that line for the checks below.
  while (std::getline(lines, out) && !out.starts_with("[{")) {}
  // With exceptions turned off, text that does not parse gives a value that is no array, and the
  // next check fails instead of a throw ending the test.
  const Json table = Json::parse(out, nullptr, false);
  ASSERT_TRUE(table.is_array());
  EXPECT_GT(table.size(), 50u);
  EXPECT_NE(out.find(R"({"method":"POST","path":"/api/sessions/{session_id}/abandon"})"), std::string::npos);
  for (const char* dir : {"root", "temp"})
    EXPECT_TRUE(fs::is_empty(tmp / dir)) << dir << " holds " << fs::directory_iterator(tmp / dir)->path();
  EXPECT_FALSE(fs::exists(tmp / "xdg"));
}

TEST(ServiceSettings, ProgramArguments) {
  auto parse = [](std::vector<const char*> args) {
    // The program name goes first, as in main. No null pointer closes the list here, so the parser
    // has to go by the count.
    args.insert(args.begin(), "quorvane_api");
    return parse_service_arguments(static_cast<int>(args.size()), args.data());
  };
  EXPECT_FALSE(parse({}).print_routes);
  EXPECT_TRUE(parse({"--print-routes"}).print_routes);
  // The option must match exactly: a shortened, undashed, upper-case or empty argument is refused,
  // not ignored.
  for (const char* bad : {"--print-route", "print-routes", "--PRINT-ROUTES", ""})
    EXPECT_THROW(parse({bad}), std::invalid_argument) << bad;
}

TEST(ServiceSettings, PortAndReloadRules) {
  // Blank text counts as no port set, which differs from a wrong port: the first gives no value,
  // the second throws.
  EXPECT_EQ(parse_port_setting(""), std::nullopt);
  EXPECT_EQ(parse_port_setting("  "), std::nullopt);
  EXPECT_EQ(parse_port_setting(" 8766 "), 8766);
  EXPECT_EQ(parse_port_setting("+8000"), 8000);
  // "-1", "65536" and "0" are whole numbers outside 1 to 65535; the others are not whole numbers,
  // and "+" has a sign but no digit.
  for (const char* bad : {"abc", "8765.0", "-1", "65536", "0", "1e3", "+"})
    EXPECT_THROW(parse_port_setting(bad), std::invalid_argument) << bad;
  struct Case {
    std::optional<std::string> value;
    bool on;
  };
  // Reload is on when unset or when the value is "true" in any case. Every other value turns it
  // off, even "1" and the empty text, so empty and unset are not the same.
  for (const auto& c : std::vector<Case>{
           {std::nullopt, true}, {"TrUe", true}, {"false", false}, {"1", false}, {"yes", false}, {"", false}}) {
    Vars vars;
    // The unset case leaves the name out of the map altogether; storing an empty text would test
    // the last case twice.
    if (c.value) vars["QUORVANE_API_RELOAD"] = *c.value;
    ProcessEnvironment env(vars);
    EXPECT_EQ(reload_enabled(env), c.on) << c.value.value_or("(unset)");
  }
}

}  // namespace
}  // namespace quorvane::api
