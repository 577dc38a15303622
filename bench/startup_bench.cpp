// Start-up of the service beside a FastAPI + uvicorn twin (Debian's
// python3-fastapi and python3-uvicorn) that answers the same health body:
// wall time from exec to the first 200 on GET /api/health, and the idle
// service's resident memory (VmRSS from /proc), threads and loaded shared
// libraries. Each contestant has a project root of its own, set up by one
// start that is not counted (an installed application's start: settings
// written, caches warm); then they take turns (ours, twin, ours, twin, ...);
// min / median / max over the rounds and the ratio of ours to the twin's in
// each round.
// With --sessions-from DIR every project of ours starts with DIR's session
// files (a project kept by session_memory_bench --keep: output/sessions),
// the start the desktop host makes once a user has large sessions; with
// --get ID each start is also timed to the end of its first reply to GET
// /api/sessions/ID (the first read of that session after the restart).
// Run: build/bench/startup_bench [--rounds N] [--program PATH]
//        [--also LABEL=PATH ...]   (other builds of the service, e.g. main's,
//                                   interleaved as further contestants)
//        [--sessions-from DIR] [--get ID]
// (after a full build). Without the Python packages only our side is shown.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quorvane::testing::ChildProcess;

constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kHealthBody = R"({"status":"ok","instance_id":"bench"})";

constexpr const char* kTwinApp = R"(#!/usr/bin/python3
import os, uvicorn
from fastapi import FastAPI, Response
app = FastAPI(title="Quorvane API")
health = os.environ["HEALTH_BODY"].encode()

@app.get("/api/health")
def get_health():
    return Response(content=health, media_type="application/json")

uvicorn.run(app, host="127.0.0.1", port=int(os.environ["PORT"]), log_level="warning")
)";

bool twin_available() {
  return std::system((std::string(kPython) + " -c 'import fastapi, uvicorn' 2>/dev/null").c_str()) == 0;
}

// One raw GET /api/health on a fresh connection; true on a 200.
bool health_ok(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string request = "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      timeval limit{2, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      char buf[512];
      ssize_t n = ::recv(fd, buf, sizeof buf - 1, 0);
      if (n > 12) {
        buf[n] = '\0';
        ok = std::strncmp(buf + 9, "200", 3) == 0;
      }
    }
  }
  ::close(fd);
  return ok;
}

struct ProcFacts {
  long rss_kib = -1;
  int threads = -1;
  int libraries = -1;
};

ProcFacts proc_facts(pid_t pid) {
  ProcFacts facts;
  const std::string dir = "/proc/" + std::to_string(pid);
  std::ifstream status(dir + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) facts.rss_kib = std::stol(line.substr(6));
    if (line.starts_with("Threads:")) facts.threads = std::stoi(line.substr(8));
  }
  std::ifstream maps(dir + "/maps");
  std::set<std::string> libs;
  while (std::getline(maps, line)) {
    auto slash = line.find('/');
    if (slash == std::string::npos) continue;
    std::string path = line.substr(slash);
    if (path.find(".so") != std::string::npos) libs.insert(path);
  }
  facts.libraries = static_cast<int>(libs.size());
  return facts;
}

// The time to the end of one GET of `path` on a fresh connection; negative
// unless it answered 200.
double timed_get_ms(int port, const std::string& path) {
  const auto start = std::chrono::steady_clock::now();
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(600, 0);
  const auto reply = client.Get(path);
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  return reply && reply->status == 200 ? ms : -1;
}

struct Contestant {
  std::string label;
  fs::path program;
  bool twin = false;
  std::shared_ptr<quorvane::testing::TempDir> root = std::make_shared<quorvane::testing::TempDir>();
  std::vector<double> start_ms, get_ms;
  std::vector<ProcFacts> idle;
};

// One start: exec, poll health every millisecond, then read /proc once the
// service has been idle for a moment, and stop it. `counted` false: the
// set-up start.
bool run_once(Contestant& c, const fs::path& scratch, const std::string& get_id, bool counted = true) {
  const quorvane::testing::TempDir& root = *c.root;
  const int port = quorvane::testing::free_loopback_port();
  std::map<std::string, std::string> env;
  if (c.twin) {
    env = {{"PORT", std::to_string(port)}, {"HEALTH_BODY", kHealthBody}, {"PATH", "/usr/bin:/bin"}};
  } else {
    env = {{"QUORVANE_PROJECT_ROOT", root.path().string()},
           {"QUORVANE_API_PORT", std::to_string(port)},
           {"QUORVANE_API_RELOAD", "false"},
           {"QUORVANE_INSTANCE_ID", "bench"},
           {"HOME", root.path().string()},
           {"XDG_CONFIG_HOME", (root / "xdg").string()}};
  }
  const auto start = std::chrono::steady_clock::now();
  ChildProcess child(c.program, env, scratch / (c.label + ".out"));
  bool healthy = false;
  while (!healthy && std::chrono::steady_clock::now() - start < 20s) {
    healthy = health_ok(port);
    if (!healthy) std::this_thread::sleep_for(1ms);
  }
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  if (!healthy) {
    std::fprintf(stderr, "%s did not answer its health probe (see %s)\n", c.label.c_str(),
                 (scratch / (c.label + ".out")).c_str());
    return false;
  }
  if (!c.twin && !get_id.empty()) {
    const double get_ms = timed_get_ms(port, "/api/sessions/" + get_id);
    if (get_ms < 0) {
      std::fprintf(stderr, "%s did not answer GET of session %s\n", c.label.c_str(), get_id.c_str());
      return false;
    }
    if (counted) c.get_ms.push_back(ms + get_ms);
  }
  std::this_thread::sleep_for(500ms);  // idle
  if (counted) {
    c.start_ms.push_back(ms);
    c.idle.push_back(proc_facts(child.pid()));
  }
  child.signal(SIGTERM);
  if (!child.wait_exit(10s)) child.signal(SIGKILL);
  return true;
}

struct Spread {
  double min = 0, median = 0, max = 0;
};

Spread spread(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  const double median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  return {v.front(), median, v.back()};
}

void print_row(const char* what, const std::string& label, const Spread& s, const char* unit) {
  std::printf("  %-14s %-16s %10.1f %10.1f %10.1f  %s\n", what, label.c_str(), s.min, s.median, s.max, unit);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 10;
  fs::path sessions_from;
  std::string get_id;
  std::vector<Contestant> contestants;
  contestants.push_back({"quorvane_api", quorvane::testing::built_program("quorvane_api")});
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--program" && i + 1 < argc) {
      contestants[0].program = argv[++i];
    } else if (a == "--also" && i + 1 < argc) {
      const std::string named = argv[++i];
      const auto eq = named.find('=');
      if (eq == std::string::npos) return std::fprintf(stderr, "--also LABEL=PATH\n"), 2;
      contestants.push_back({named.substr(0, eq), named.substr(eq + 1)});
    } else if (a == "--sessions-from" && i + 1 < argc) {
      sessions_from = argv[++i];
    } else if (a == "--get" && i + 1 < argc) {
      get_id = argv[++i];
    } else {
      std::fprintf(stderr,
                   "usage: startup_bench [--rounds N] [--program PATH] [--also LABEL=PATH ...] "
                   "[--sessions-from DIR] [--get ID]\n");
      return 2;
    }
  }
  quorvane::testing::TempDir scratch;
  const bool with_twin = twin_available();
  if (with_twin) {
    Contestant twin{"fastapi_twin", scratch / "twin.py"};
    twin.twin = true;
    std::ofstream(twin.program) << kTwinApp;
    ::chmod(twin.program.c_str(), 0755);
    contestants.push_back(std::move(twin));
  } else {
    std::printf("twin skipped: python3-fastapi or python3-uvicorn is not installed\n");
  }

  if (!sessions_from.empty()) {
    for (auto& c : contestants)
      if (!c.twin) {
        fs::create_directories(*c.root / "output");
        fs::copy(sessions_from, *c.root / "output" / "sessions", fs::copy_options::recursive);
        // With their times: a start tells the newest sessions by them.
        for (const auto& e : fs::recursive_directory_iterator(sessions_from))
          fs::last_write_time(*c.root / "output" / "sessions" / fs::relative(e.path(), sessions_from),
                              e.last_write_time());
      }
  }
  double load[3] = {0, 0, 0};
  ::getloadavg(load, 3);
  std::printf("start-up: exec -> first 200 on GET /api/health, %d rounds, contestants in turn; load %.1f %.1f %.1f\n",
              rounds, load[0], load[1], load[2]);
  if (!sessions_from.empty()) std::printf("sessions stored: those of %s\n", sessions_from.c_str());
  for (auto& c : contestants)
    if (!run_once(c, scratch.path(), get_id, false)) return 1;
  for (int r = 0; r < rounds; ++r)
    for (auto& c : contestants)
      if (!run_once(c, scratch.path(), get_id)) return 1;

  std::printf("\n  %-14s %-16s %10s %10s %10s\n", "", "", "min", "median", "max");
  for (const auto& c : contestants) print_row("start", c.label, spread(c.start_ms), "ms");
  if (!get_id.empty())
    for (const auto& c : contestants)
      if (!c.twin) print_row("start + GET", c.label, spread(c.get_ms), "ms (exec -> first GET's reply in)");
  for (const auto& c : contestants) {
    std::vector<double> rss, threads, libs;
    for (const auto& f : c.idle) {
      rss.push_back(static_cast<double>(f.rss_kib) / 1024.0);
      threads.push_back(f.threads);
      libs.push_back(f.libraries);
    }
    print_row("idle RSS", c.label, spread(rss), "MB (VmRSS)");
    print_row("threads", c.label, spread(threads), "");
    print_row("shared libs", c.label, spread(libs), "");
  }
  if (with_twin) {
    const Contestant& twin = contestants.back();
    std::printf("\n  ratio to the twin, per round (goal for quorvane_api: at most 0.10)\n");
    for (std::size_t k = 0; k + 1 < contestants.size(); ++k) {
      std::vector<double> ratios;
      for (std::size_t r = 0; r < twin.start_ms.size(); ++r)
        ratios.push_back(contestants[k].start_ms[r] / twin.start_ms[r]);
      const Spread s = spread(ratios);
      std::printf("  %-14s %-16s %10.3f %10.3f %10.3f\n", "start ratio", contestants[k].label.c_str(), s.min, s.median,
                  s.max);
    }
  }
  std::vector<double> rss;
  for (const auto& f : contestants[0].idle) rss.push_back(static_cast<double>(f.rss_kib) / 1024.0);
  std::printf("\n  idle RSS goal for quorvane_api: at most 20 MB (median %.1f MB)\n", spread(rss).median);
  ::getloadavg(load, 3);
  std::printf("load at the end %.1f %.1f %.1f\n", load[0], load[1], load[2]);
  return 0;
}
