// Request bodies of many keys. First the parse alone: the service's
// parse_json beside the JSON library's own parse of the ordered type, for
// objects of 10,000 to 400,000 keys (the library's only up to 50,000: it is
// quadratic, 100,000 keys take about half a minute). Then over HTTP: the
// running service answering bodies of 100,000 keys (about 1.7 MB; the 4 MiB
// cap allows about 400,000) on a few routes, each in a few shapes: flat, the
// keys inside a field the route reads, one key repeated. The goal: every
// one answered within 0.5 s. Beside the wall times, the CPU time spent (the
// bench's own for a parse, the service's for a request), which a busy machine
// does not inflate.
// Run: build/bench/json_body_bench [repeats, default 3] (after a full build).
#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/shared/core/json.h"
#include "backend/shared/core/json_parse.h"
#include "tests/backend/http/service_fixture.h"
#include "tests/support/temp_dir.h"

namespace {

std::string object_of(std::size_t keys, bool repeated = false) {
  std::string text = "{";
  for (std::size_t i = 0; i < keys; ++i) {
    if (i) text += ',';
    text += "\"k" + (repeated ? std::string("0") : std::to_string(i)) + "\":" + std::to_string(i);
  }
  return text + "}";
}

// CPU time of a process so far (user and system), in milliseconds.
double cpu_ms(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  std::istringstream fields(text.substr(text.rfind(')') + 2));  // after the program name
  std::string field;
  unsigned long long user = 0, system = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) user = std::stoull(field);
    if (i == 15) system = std::stoull(field);
  }
  return 1000.0 * static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double best_ms(int repeats, const std::function<void()>& run) {
  double best = 1e18;
  for (int r = 0; r < repeats; ++r) {
    const auto start = std::chrono::steady_clock::now();
    run();
    best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;

  std::printf("parse of one object, best of %d, milliseconds\n", repeats);
  std::printf("%9s %12s %12s %12s\n", "keys", "parse_json", "cpu/parse", "library");
  for (std::size_t keys : {10000, 50000, 100000, 400000}) {
    const std::string text = object_of(keys);
    std::size_t members = 0;  // keeps the parses from being dropped
    const double cpu_before = cpu_ms(::getpid());
    const double ours = best_ms(repeats, [&] { members += quorvane::parse_json(text).size(); });
    const double cpu = (cpu_ms(::getpid()) - cpu_before) / repeats;
    std::string theirs = "-";
    if (keys <= 50000) {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%.1f", best_ms(1, [&] { members += quorvane::Json::parse(text).size(); }));
      theirs = buf;
    }
    std::printf("%9zu %12.1f %12.1f %12s\n", keys, ours, cpu, theirs.c_str());
  }

  quorvane::testing::TempDir root;
  std::filesystem::create_directories(root / "project");
  std::filesystem::create_directories(root / "work/a");
  std::ofstream(root / "work/a/note.txt") << "x";
  quorvane::testing::RunningService service(root / "project");
  const int port = service.port();
  const httplib::Headers token{{"x-quorvane-token", "tok"}};
  if (service.call("GET", "/api/health").status != 200) {
    std::fprintf(stderr, "the service did not start\n");
    return 1;
  }
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(120, 0);
  const auto created = client.Post(
      "/api/sessions", token, nlohmann::json{{"target_dir", (root / "work/a").string()}}.dump(), "application/json");
  if (!created || created->status != 200) {
    std::fprintf(stderr, "could not create a session\n");
    return 1;
  }
  const std::string id = nlohmann::json::parse(created->body)["session_id"];

  const std::string flat = object_of(100000);
  const std::string repeated = object_of(100000, true);
  const std::string sources = "[{\"source_type\":\"directory\",\"path\":\"" + (root / "work/a").string() + "\"}]";
  struct Case {
    const char* label;
    const char* method;
    std::string path;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"sessions, flat", "POST", "/api/sessions", flat},
      {"sessions, repeated key", "POST", "/api/sessions", repeated},
      {"sessions, strategy", "POST", "/api/sessions",
       "{\"sources\":" + sources + ",\"strategy\":" + flat + ",\"resume_if_exists\":true}"},
      {"messages, flat", "POST", "/api/sessions/" + id + "/messages", flat},
      {"settings, flat", "PATCH", "/api/settings", flat},
      {"settings, families", "PATCH", "/api/settings", "{\"families\":" + flat + "}"},
      {"target profile, flat", "POST", "/api/target-profiles", flat},
      {"icon session, flat", "POST", "/api/icon-workbench/sessions", flat},
  };
  std::printf("\nbodies of 100,000 keys (%.1f MB) over HTTP, %d tries, milliseconds (goal: every one under 500)\n",
              static_cast<double>(flat.size()) / 1e6, repeats);
  std::printf("%-26s %7s %9s %9s %12s\n", "route", "status", "best", "worst", "cpu/try");
  for (const Case& c : cases) {
    int status = 0;
    double worst = 0;
    const double cpu_before = cpu_ms(service.process().pid());
    const double best = best_ms(repeats, [&] {
      const auto start = std::chrono::steady_clock::now();
      auto r = std::string(c.method) == "PATCH" ? client.Patch(c.path, token, c.body, "application/json")
                                                : client.Post(c.path, token, c.body, "application/json");
      status = r ? r->status : 0;
      worst =
          std::max(worst, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    });
    const double cpu = (cpu_ms(service.process().pid()) - cpu_before) / repeats;
    std::printf("%-26s %7d %9.1f %9.1f %12.1f\n", c.label, status, best, worst, cpu);
  }
  return 0;
}
