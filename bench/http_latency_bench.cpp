// Request latency of the service on kept-alive connections, beside a
// minimal FastAPI + uvicorn service (Debian's python3-fastapi and
// python3-uvicorn) answering the same routes with the same bodies in the
// same run: GET /api/health and GET of a small session, on 1 and 16
// connections, p50 and p99 of each, and the ratio ours / Python.
// Run: build/bench/http_latency_bench [requests per connection, default 2000]
// [--wrap "PROGRAM ARGS"] (after a full build). With --wrap our service runs
// under that program (a profiler, or a script that execs another build's
// service), which gets the service's path as its last argument. Without the
// Python packages only our side is shown.
#include <httplib.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using quorvane::testing::ChildProcess;

// The same interpreter as in the first line of kPythonApp, so the import check below tests the one
// that will run the app.
constexpr const char* kPython = "/usr/bin/python3";

// Serves the two routes with the bodies our service gave, read once.
constexpr const char* kPythonApp = R"(#!/usr/bin/python3
import os, uvicorn
from fastapi import FastAPI, Response
app = FastAPI()
here = os.path.dirname(os.path.abspath(__file__))
health = open(os.path.join(here, "health.json"), "rb").read()
session = open(os.path.join(here, "session.json"), "rb").read()
session_id = os.environ["SESSION_ID"]

@app.get("/api/health")
def get_health():
    return Response(content=health, media_type="application/json")

@app.get("/api/sessions/{sid}")
def get_session(sid: str):
    if sid != session_id:
        return Response(status_code=404)
    return Response(content=session, media_type="application/json")

uvicorn.run(app, host="127.0.0.1", port=int(os.environ["PORT"]), log_level="warning")
)";

// The exit status of the shell command is the answer: a failed import makes Python exit non-zero.
// Its traceback goes to /dev/null so that it does not land among the results.
bool python_side_available() {
  return std::system((std::string(kPython) + " -c 'import fastapi, uvicorn' 2>/dev/null").c_str()) == 0;
}

// Polls until the first 200. Up to 1,000 tries with a 10 ms pause after each failure give a
// starting service about ten seconds when connections are refused at once, longer when tries run
// into the 200 ms connection timeout.
bool wait_healthy(int port, const httplib::Headers& headers) {
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(0, 200000);
  for (int i = 0; i < 1000; ++i) {
    if (auto r = client.Get("/api/health", headers); r && r->status == 200) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

struct Latency {
  double p50_ms = 0, p99_ms = 0;
};

// `connections` threads, each with one kept-alive connection, each sending
// `requests` GETs of `path` one after the other.
Latency measure(int port, const std::string& path, const httplib::Headers& headers, int connections, int requests) {
  // One vector per thread, all created before the first thread starts, so samples are stored
  // without a lock and the references into it stay valid. Only the failure count is shared, hence
  // atomic.
  std::vector<std::vector<double>> per_thread(static_cast<std::size_t>(connections));
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < connections; ++c) {
    // `c` is captured by value because the loop goes on changing it while the thread runs; the
    // rest may be captured by reference because the threads are joined before this function
    // returns.
    threads.emplace_back([&, c] {
      httplib::Client client("127.0.0.1", port);
      client.set_keep_alive(true);
      auto& out = per_thread[static_cast<std::size_t>(c)];
      out.reserve(static_cast<std::size_t>(requests));
      // 20 requests more than asked for, so that exactly `requests` samples remain once the
      // warm-up is dropped. Failures during the warm-up are still counted.
      for (int i = 0; i < requests + 20; ++i) {
        const auto start = std::chrono::steady_clock::now();
        auto r = client.Get(path, headers);
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        if (!r || r->status != 200) ++failures;
        if (i >= 20) out.push_back(ms);  // the first ones warm the connection up
      }
    });
  }
  for (auto& t : threads) t.join();
  std::vector<double> all;
  for (auto& v : per_thread) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  if (failures > 0) std::fprintf(stderr, "  %d failed requests on %s\n", failures.load(), path.c_str());
  if (all.empty()) return {};
  // Takes the sorted sample at index q * size, rounded down. With 2,000 samples p50 is index 1000
  // and p99 index 1980; the min keeps the index inside the vector.
  auto at = [&all](double q) { return all[std::min(all.size() - 1, static_cast<std::size_t>(q * all.size()))]; };
  return {at(0.50), at(0.99)};
}

}  // namespace

int main(int argc, char** argv) {
  int requests = 2000;
  std::vector<std::string> wrap;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--wrap") == 0 && i + 1 < argc) {
      std::istringstream words(argv[++i]);
      for (std::string word; words >> word;) wrap.push_back(word);
    } else {
      // atoi gives 0 for text that is not a number, which the max raises to 10.
      requests = std::max(10, std::atoi(argv[i]));
    }
  }
  // Declared before the child processes, so it is destroyed after them: their project root, work
  // folder and output files lie under it.
  quorvane::testing::TempDir root;
  std::filesystem::create_directories(root / "project");
  std::filesystem::create_directories(root / "work/a");
  std::ofstream(root / "work/a/note.txt") << "x";

  const int ours_port = quorvane::testing::free_loopback_port();
  const std::string service = quorvane::testing::built_program("quorvane_api").string();
  std::vector<std::string> service_args;
  // The first word becomes the program and the rest its arguments, with the service's path added
  // last: "perf stat" runs perf with "stat" and that path.
  if (!wrap.empty()) {
    service_args.assign(wrap.begin() + 1, wrap.end());
    service_args.push_back(service);
  }
  ChildProcess ours(wrap.empty() ? service : wrap.front(),
                    {{"QUORVANE_PROJECT_ROOT", (root / "project").string()},
                     {"QUORVANE_API_TOKEN", "tok"},
                     {"QUORVANE_API_PORT", std::to_string(ours_port)},
                     {"QUORVANE_API_RELOAD", "false"},
                     {"HOME", (root / "project").string()}},
                    root / "ours.txt", service_args);
  // Must carry the same value as QUORVANE_API_TOKEN above.
  const httplib::Headers token{{"x-quorvane-token", "tok"}};
  if (!wait_healthy(ours_port, token)) {
    std::fprintf(stderr, "our service did not start\n");
    return 1;
  }
  httplib::Client setup("127.0.0.1", ours_port);
  auto created = setup.Post("/api/sessions", token, nlohmann::json{{"target_dir", (root / "work/a").string()}}.dump(),
                            "application/json");
  if (!created || created->status != 200) {
    std::fprintf(stderr, "could not create the session\n");
    return 1;
  }
  const std::string id = nlohmann::json::parse(created->body)["session_id"];
  const std::string session_path = "/api/sessions/" + id;

  std::unique_ptr<ChildProcess> python;
  int python_port = 0;
  if (!python_side_available()) {
    std::printf("python side skipped: python3-fastapi or python3-uvicorn is not installed\n");
  } else {
    std::filesystem::create_directories(root / "py");
    // Both bodies must be on disk before the Python process starts, as the app reads them once
    // while loading.
    std::ofstream(root / "py/health.json") << setup.Get("/api/health", token)->body;
    std::ofstream(root / "py/session.json") << setup.Get(session_path, token)->body;
    const auto app = root / "py/app.py";
    // The unnamed stream is closed at the end of this statement, so the script is complete before
    // it is made executable and started.
    std::ofstream(app) << kPythonApp;
    ::chmod(app.c_str(), 0755);
    python_port = quorvane::testing::free_loopback_port();
    python = std::make_unique<ChildProcess>(
        app,
        std::map<std::string, std::string>{
            {"PORT", std::to_string(python_port)}, {"SESSION_ID", id}, {"PATH", "/usr/bin:/bin"}},
        root / "python.txt");
    // Not fatal, unlike a failed start of our own service: the empty pointer makes the loops below
    // skip the Python side and print dashes.
    if (!wait_healthy(python_port, {})) {
      std::printf("python side skipped: the FastAPI service did not start (see its output)\n");
      python.reset();
    }
  }

  std::printf("%d requests per connection, kept alive; milliseconds\n", requests);
  std::printf("%-22s %5s %9s %9s %9s %9s %8s %8s\n", "route", "conns", "ours p50", "ours p99", "py p50", "py p99",
              "p50 x", "p99 x");
  for (const auto& [label, path] : {std::pair<std::string, std::string>{"GET /api/health", "/api/health"},
                                    {"GET /api/sessions/{id}", session_path}}) {
    for (int connections : {1, 16}) {
      // Interleaved: ours, Python, ours, Python; the better of each pair.
      Latency mine{1e9, 1e9}, theirs{1e9, 1e9};
      for (int round = 0; round < 2; ++round) {
        const Latency m = measure(ours_port, path, token, connections, requests);
        // p50 and p99 are minimised separately and may come from different rounds: (0.30, 0.90)
        // and (0.32, 0.80) give (0.30, 0.80). The 1e9 start values lose to any real measurement.
        mine = {std::min(mine.p50_ms, m.p50_ms), std::min(mine.p99_ms, m.p99_ms)};
        if (python) {
          const Latency t = measure(python_port, path, {}, connections, requests);
          theirs = {std::min(theirs.p50_ms, t.p50_ms), std::min(theirs.p99_ms, t.p99_ms)};
        }
      }
      if (python) {
        // The last two columns are ours divided by Python's, so below 1 means ours is faster: 0.2
        // ms against 0.8 ms prints 0.25.
        std::printf("%-22s %5d %9.3f %9.3f %9.3f %9.3f %8.2f %8.2f\n", label.c_str(), connections, mine.p50_ms,
                    mine.p99_ms, theirs.p50_ms, theirs.p99_ms, mine.p50_ms / theirs.p50_ms,
                    mine.p99_ms / theirs.p99_ms);
      } else {
        std::printf("%-22s %5d %9.3f %9.3f %9s %9s %8s %8s\n", label.c_str(), connections, mine.p50_ms, mine.p99_ms,
                    "-", "-", "-", "-");
      }
    }
  }
  return 0;
}
