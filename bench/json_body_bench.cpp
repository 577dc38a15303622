// Request bodies of many keys. First the parse alone: the service's
// parse_json beside the JSON library's own parse of the ordered type, for
// objects of 10,000 to 400,000 keys (the library's only up to 50,000: it is
// quadratic, 100,000 keys take about half a minute). Then over HTTP: the
// running service answering bodies of 100,000 keys (about 1.7 MB; the 4 MiB
// cap allows about 400,000) on a few routes, each in a few shapes: flat, the
// keys inside a field the route reads, one key repeated. The goal: every
// one answered within 0.5 s. Beside the wall times, the CPU time spent (the
// bench's own for a parse, the service's for a request), which a busy machine
// does not inflate. Last, two hostile bodies: 1.5 million numbers in
// `sources` (3 MB, within the cap; the refusal names the first few, goal
// under 0.5 s), and a chunked body of 512 MiB, far over the cap, with the
// peak resident memory of a fresh service before and after it (VmHWM; goal:
// a few MB above its start, the cap's worth).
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
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/shared/core/json.h"
#include "backend/shared/core/json_parse.h"
#include "tests/backend/http/service_fixture.h"
#include "tests/support/raw_http.h"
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

// A line of /proc/PID/status in kB ("VmHWM", "VmRSS").
long long status_kb(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(key + ":")) return std::atoll(line.c_str() + key.size() + 1);
  return -1;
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

  std::string numbers = "{\"sources\":[";
  for (int i = 0; i < 1500000; ++i) numbers += i ? ",1" : "1";
  numbers += "]}";
  std::printf("\n1.5 million numbers in sources (%.1f MB), %d tries, milliseconds\n",
              static_cast<double>(numbers.size()) / 1e6, repeats);
  int status = 0;
  std::size_t reply_bytes = 0;
  const double cpu_before = cpu_ms(service.process().pid());
  const double refused = best_ms(repeats, [&] {
    auto r = client.Post("/api/sessions", token, numbers, "application/json");
    status = r ? r->status : 0;
    reply_bytes = r ? r->body.size() : 0;
  });
  std::printf("%7s %9s %12s %12s\n", "status", "best", "cpu/try", "reply bytes");
  std::printf("%7d %9.1f %12.1f %12zu\n", status, refused, (cpu_ms(service.process().pid()) - cpu_before) / repeats,
              reply_bytes);

  // A fresh service, so that no earlier body set its peak.
  quorvane::testing::TempDir chunked_root;
  quorvane::testing::RunningService fresh(chunked_root.path());
  if (fresh.call("GET", "/api/health").status != 200) return 1;
  const pid_t pid = fresh.process().pid();
  const long long start_hwm = status_kb(pid, "VmHWM");
  quorvane::testing::RawConnection c(fresh.port());
  c.send(
      "POST /api/sessions HTTP/1.1\r\nHost: 127.0.0.1\r\nx-quorvane-token: tok\r\n"
      "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n");
  const std::string piece(1 << 20, ' ');
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
  const std::string chunk = size + piece + "\r\n";
  // Sent until the service answers (or the whole body is out).
  std::size_t sent_mib = 0;
  std::optional<quorvane::testing::RawReply> reply;
  while (sent_mib < 512 && !(reply = c.read_reply(std::chrono::milliseconds(5))) && c.send(chunk)) ++sent_mib;
  if (!reply && sent_mib == 512 && c.send("0\r\n\r\n")) reply = c.read_reply();
  std::printf("\na chunked body of 512 MiB: %zu MiB sent before the answer, status %d\n", sent_mib,
              reply ? reply->status : 0);
  std::printf("service peak resident memory (VmHWM): %lld kB at start, %lld kB after\n", start_hwm,
              status_kb(pid, "VmHWM"));
  return 0;
}
