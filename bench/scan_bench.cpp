// A whole background scan through the service: a folder of 10,000 small
// text files, scanned over HTTP by build/bin/quorvane_api against the
// scripted analyst with no delay (in this process), default batches and
// workers. The automatic plan after the scan is refused by the model at
// once, so it costs nothing measurable.
//   wall_s                 POST scan until the progress leaves "running"
//   service_cpu_s          the service's own CPU time over the scan (user +
//                          system from /proc): the time spent outside model
//                          calls, the scripted model's work being in this
//                          process
//   cpu_s_per_1000_files   the same per 1,000 files (goal: under 1 s)
//   peak_rss_mb            the service's peak resident memory (VmHWM)
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/backend/http/service_fixture.h"
#include "tests/support/scripted_analyst.h"
#include "tests/support/scripted_model_server.h"
#include "tests/support/temp_dir.h"

namespace quorvane {
namespace {

using namespace quorvane::testing;
constexpr std::size_t kFiles = 10000;

double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  const auto close = text.rfind(')');
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; rest >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);
    if (i == 15) break;
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double peak_rss_mb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

void BM_ScanOfTenThousandFiles(benchmark::State& state) {
  for (auto _ : state) {
    TempDir dir;
    for (std::size_t i = 0; i < kFiles; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "w/file_%05zu.txt", i);
      dir.write(name, "第 " + std::to_string(i) + " 号文件，季度报告草稿");
    }
    ScriptedModelServer models;
    models.add_rule(analyst_rule({}));
    models.add_rule(ScriptedRule::status(400).when_tool("submit_plan_diff"));
    std::filesystem::create_directories(dir / "project");
    RunningService service(dir / "project");
    const Json settings{{"families",
                         {{"text",
                           {{"preset", {{"OPENAI_BASE_URL", models.base_url()}, {"OPENAI_MODEL", "bench-m"}}},
                            {"secret", {{"action", "replace"}, {"value", "bench-key"}}}}}}}};
    service.call("PATCH", "/api/settings", &settings);
    const std::string id = service.post("/api/sessions", Json{{"target_dir", (dir / "w").string()}}).body["session_id"];

    const pid_t pid = service.process().pid();
    const double cpu_before = cpu_seconds(pid);
    const auto start = std::chrono::steady_clock::now();
    service.post("/api/sessions/" + id + "/scan", Json::object());
    Json progress;
    do {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      progress = service.call("GET", "/api/sessions/" + id).body["session_snapshot"]["scanner_progress"];
    } while (progress.value("status", "") == "running");
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = cpu_seconds(pid) - cpu_before;
    state.SetIterationTime(wall);
    state.counters["wall_s"] = wall;
    state.counters["service_cpu_s"] = cpu;
    state.counters["cpu_s_per_1000_files"] = cpu / (kFiles / 1000.0);
    state.counters["peak_rss_mb"] = peak_rss_mb(pid);
    state.counters["processed"] = progress.value("processed_count", 0);
    if (progress.value("status", "") != "completed")
      state.SkipWithError(progress.value("message", "scan failed").c_str());
  }
}
BENCHMARK(BM_ScanOfTenThousandFiles)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace quorvane

BENCHMARK_MAIN();
