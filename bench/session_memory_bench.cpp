// The service's memory over 10,000-item sessions, and a cold GET after a
// restart, through build/bin/quorvane_api with the scripted analyst and
// planner (in this process). Each round starts a fresh service and, for S
// sessions (--sessions, default 2) over S folders of N small text files one
// after the other: POST scan, wait for the automatic plan (all items into
// Docs), then five GETs of the session. Then the service is restarted and
// the last session is read once (the cold GET).
// From /proc: peak resident memory (VmHWM) after the first session (goal:
// at most 300 MB) and the resident memory (VmRSS) after each session (goal:
// no growth from the first to the last). With more than two sessions a
// steady growth (a leak, or a cache that keeps every session) shows as a
// step per session, a one-off (allocator arenas, a library loaded on first
// use, thread stacks) as one step after the first. Prints per round and
// min / median / max, with the stored record's size and the machine's load.
// Also from /proc, sampled every 20 ms: in which step the resident memory
// was highest (scan, plan, or one of the five GETs), and the time of those
// five warm GETs, which the service's allocator settings trade against
// the memory it keeps, and the resident memory 3 s after each session's
// last GET (the service hands freed memory back once idle) and once that
// release is done (the memory has stopped falling).
// With --keep DIR the rounds run under DIR/round<N> and stay there (for a
// profile of the service over the stored sessions afterwards).
// With --wrap "PROGRAM ARGS" every service runs under that program (a heap
// profiler, or a script that execs another build's service); the memory
// figures are then those of the wrapper's process.
// Usage: session_memory_bench [--count N] [--rounds R] [--sessions S] [--keep DIR] [--wrap "PROGRAM ARGS"]
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "bench/support/service_rounds.h"
#include "tests/backend/http/service_fixture.h"
#include "tests/support/scripted_analyst.h"
#include "tests/support/scripted_model_server.h"
#include "tests/support/scripted_planner.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using namespace quorvane;
using namespace quorvane::testing;

namespace {

double status_mb(pid_t pid, const char* key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const std::size_t n = std::strlen(key);
  while (std::getline(in, line))
    if (line.starts_with(key)) return std::stod(line.substr(n)) / 1024.0;
  return 0;
}

// Samples the service's resident memory and remembers the step it was
// highest in (the step names are set by the driving thread).
class RssSampler {
 public:
  explicit RssSampler(pid_t pid) : pid_(pid), thread_([this] { run(); }) {}
  ~RssSampler() {
    stop_ = true;
    thread_.join();
  }
  void step(std::string name) {
    std::lock_guard lock(mutex_);
    step_ = std::move(name);
  }
  // The highest sample so far and its step.
  std::pair<double, std::string> highest() {
    std::lock_guard lock(mutex_);
    return {highest_, highest_step_};
  }

 private:
  void run() {
    while (!stop_) {
      const double rss = status_mb(pid_, "VmRSS:");
      {
        std::lock_guard lock(mutex_);
        if (rss > highest_) {
          highest_ = rss;
          highest_step_ = step_;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  pid_t pid_;
  std::mutex mutex_;
  std::string step_ = "start", highest_step_;
  double highest_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The resident memory once it has stopped falling after the idle release
// (a release of a large heap takes seconds on a busy machine, so a sample
// at a fixed time may fall within it): three samples a second apart within
// 1 MB, at most 30 s.
double released_mb(pid_t pid) {
  double before = status_mb(pid, "VmRSS:");
  int steady = 0;
  for (int i = 0; i < 30 && steady < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double now = status_mb(pid, "VmRSS:");
    steady = before - now < 1 ? steady + 1 : 0;
    before = now;
  }
  return before;
}

void set_models(RunningService& service, const ScriptedModelServer& models) {
  const Json settings{{"families",
                       {{"text",
                         {{"preset", {{"OPENAI_BASE_URL", models.base_url()}, {"OPENAI_MODEL", "bench-m"}}},
                          {"secret", {{"action", "replace"}, {"value", "bench-key"}}}}}}}};
  service.call("PATCH", "/api/settings", &settings);
}

// Scans and plans one folder; the session id, or "" on failure.
std::string scan_and_plan(RunningService& service, const fs::path& work, RssSampler& sampler) {
  const Reply created = bench::call_long(service, "POST", "/api/sessions", Json{{"target_dir", work.string()}});
  if (created.status != 200) {
    std::fprintf(stderr, "create: %s\n", created.text.c_str());
    return {};
  }
  const std::string id = created.body.value("session_id", "");
  sampler.step("scan");
  bench::call_long(service, "POST", "/api/sessions/" + id + "/scan", Json::object());
  // Polled slowly: every GET is part of what is measured.
  for (;;) {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const Reply r = bench::call_long(service, "GET", "/api/sessions/" + id);
    const Json snap = r.body.value("session_snapshot", Json::object());
    const std::string stage = snap.value("stage", "");
    const std::string planner = snap.value("planner_progress", Json::object()).value("status", "");
    if (stage == "planning") sampler.step("plan");
    if (stage == "ready_for_precheck") return id;
    if (r.status != 200 || stage == "interrupted" || stage == "completed" || planner == "failed" ||
        (stage == "planning" && planner != "running" &&
         snap.value("scanner_progress", Json::object()).value("status", "") != "running" &&
         snap.value("plan_snapshot", Json()).is_object() &&
         !snap["plan_snapshot"].value("items", Json::array()).empty())) {
      std::fprintf(stderr, "scan/plan ended in %s (%s): %.300s %.300s\n", stage.c_str(), planner.c_str(),
                   snap.value("last_error", Json()).dump().c_str(),
                   snap.value("scanner_progress", Json()).dump().c_str());
      return stage == "planning" ? id : std::string();
    }
  }
}

struct Round {
  std::string peak_step;
  double warm_get = 0, peak_first = 0, cold_get = 0, cold_get_with_parse = 0, stored_mb = 0;
  // Per session, in order: right after its five GETs, 3 s later, and once
  // the memory handed back is gone.
  std::vector<double> rss, idle, released;
};

bool run_round(const fs::path& root, int count, int sessions, const std::vector<std::string>& wrap, Round& out) {
  std::vector<fs::path> folders;
  for (int s = 0; s < sessions; ++s) {
    folders.push_back(root / ("w" + std::to_string(s + 1)));
    fs::create_directories(folders.back());
    for (int i = 0; i < count; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "file_%05d.txt", i);
      std::ofstream(folders.back() / name) << "第 " << i << " 号文件，季度报告草稿";
    }
  }
  const fs::path project = root / "project";
  fs::create_directories(project);
  ScriptedModelServer models;
  models.add_rule(analyst_rule({}));
  models.add_rule(planner_rule(Json::array({{{"content", "全部放入 Docs。"}, {"diff", "all"}, {"target_dir", "Docs"}}}))
                      .when_tool("submit_plan_diff"));
  std::string last;
  {
    RunningService service(project, {}, wrap);
    set_models(service, models);
    const pid_t pid = service.process().pid();
    RssSampler sampler(pid);
    for (const fs::path& folder : folders) {
      const std::string id = scan_and_plan(service, folder, sampler);
      if (id.empty()) return false;
      std::vector<double> gets;
      for (int i = 0; i < 5; ++i) {
        sampler.step("GET " + std::to_string(i + 1));
        httplib::Client client("127.0.0.1", service.port());
        client.set_read_timeout(1800, 0);
        const auto start = std::chrono::steady_clock::now();
        const auto r = client.Get("/api/sessions/" + id, httplib::Headers{{"x-quorvane-token", "tok"}});
        gets.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        if (!r || r->status != 200) return false;
      }
      out.rss.push_back(status_mb(pid, "VmRSS:"));
      std::this_thread::sleep_for(std::chrono::seconds(3));
      out.idle.push_back(status_mb(pid, "VmRSS:"));
      out.released.push_back(released_mb(pid));
      if (last.empty()) {
        out.peak_step = sampler.highest().second;
        out.warm_get = bench::spread(gets).median;
        out.peak_first = status_mb(pid, "VmHWM:");
        out.stored_mb = static_cast<double>(fs::file_size(project / "output/sessions" / (id + ".json"))) / 1e6;
      }
      last = id;
    }
  }
  RunningService service(project, {}, wrap);
  // Timed until the whole reply is in: reading it into a tree here is this
  // program's work, not the service's (it took most of the figure before).
  httplib::Client client("127.0.0.1", service.port());
  client.set_read_timeout(1800, 0);
  const auto start = std::chrono::steady_clock::now();
  const auto cold = client.Get("/api/sessions/" + last, httplib::Headers{{"x-quorvane-token", "tok"}});
  out.cold_get = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!cold || cold->status != 200) return false;
  const Json body = Json::parse(cold->body, nullptr, false);
  out.cold_get_with_parse = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return body.is_object() && body.contains("session_snapshot");
}

// "a / b / c" of the figures, whole MB.
std::string joined(const std::vector<double>& values) {
  std::string out;
  for (double v : values) out += (out.empty() ? "" : " / ") + std::to_string(static_cast<long>(v + 0.5));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int count = 10000;
  int rounds = 3;
  int sessions = 2;
  std::string keep;
  std::vector<std::string> wrap;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--count") == 0)
      count = std::atoi(argv[i + 1]);
    else if (std::strcmp(argv[i], "--rounds") == 0)
      rounds = std::max(1, std::atoi(argv[i + 1]));
    else if (std::strcmp(argv[i], "--sessions") == 0)
      sessions = std::max(2, std::atoi(argv[i + 1]));
    else if (std::strcmp(argv[i], "--keep") == 0)
      keep = argv[i + 1];
    else if (std::strcmp(argv[i], "--wrap") == 0) {
      std::istringstream words(argv[i + 1]);
      for (std::string word; words >> word;) wrap.push_back(word);
    }
  }
  double load[3] = {0, 0, 0};
  ::getloadavg(load, 3);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::printf("session_memory_bench: %d sessions of %d files per service, %d rounds; load %.1f %.1f %.1f\n", sessions,
              count, rounds, load[0], load[1], load[2]);
  std::printf("%5s %10s %12s %10s %12s %10s  %-16s %-24s %-24s\n", "round", "stored MB", "peak 1st MB", "growth MB",
              "cold GET s", "+ parse s", "warm GET s", "rss after each MB", "idle after each MB");
  std::vector<double> peak, growth, cold, cold_parsed, rss, warm, idle_growth, released_growth, step;
  for (int r = 0; r < rounds; ++r) {
    TempDir dir;
    const fs::path root = keep.empty() ? dir.path() : fs::path(keep) / ("round" + std::to_string(r + 1));
    Round round;
    if (!run_round(root, count, sessions, wrap, round)) {
      std::fprintf(stderr, "round %d failed\n", r + 1);
      return 1;
    }
    peak.push_back(round.peak_first);
    rss.push_back(round.rss.front());
    growth.push_back(round.rss.back() - round.rss.front());
    // From the second session on: a one-off is in the first step only.
    if (sessions > 2) step.push_back((round.rss.back() - round.rss[1]) / (sessions - 2));
    cold.push_back(round.cold_get);
    cold_parsed.push_back(round.cold_get_with_parse);
    warm.push_back(round.warm_get);
    idle_growth.push_back(round.idle.back() - round.idle.front());
    released_growth.push_back(round.released.back() - round.released.front());
    std::printf("%5d %10.1f %12.0f %10.0f %12.2f %10.2f  %-16.2f %-24s %-24s  highest in %s; released: %s\n", r + 1,
                round.stored_mb, round.peak_first, growth.back(), round.cold_get, round.cold_get_with_parse,
                round.warm_get, joined(round.rss).c_str(), joined(round.idle).c_str(), round.peak_step.c_str(),
                joined(round.released).c_str());
    std::fflush(stdout);
  }
  auto line = [](const char* what, const std::vector<double>& v, const char* goal) {
    const bench::Spread s = bench::spread(v);
    std::printf("%-44s min %7.2f  median %7.2f  max %7.2f  (%s)\n", what, s.min, s.median, s.max, goal);
  };
  line("peak RSS over scan, plan, five GETs (MB)", peak, "goal <= 300");
  line("RSS after the first session (MB)", rss, "");
  line("RSS growth, last session over first (MB)", growth, "goal <= 0");
  if (!step.empty()) line("per session after the second (MB)", step, "a leak: > 0");
  line("the same 3 s after the last GETs (MB)", idle_growth, "goal <= 0");
  line("the same once the release is done (MB)", released_growth, "");
  line("warm GET, median of five (s, reply in)", warm, "");
  line("cold GET after a restart (s)", cold, "goal <= 1");
  line("the same with this program's parse of it (s)", cold_parsed, "");
  ::getloadavg(load, 3);
  std::printf("load at the end %.1f %.1f %.1f\n", load[0], load[1], load[2]);
  return 0;
}
