// Start-up cost of the service: wall time from exec to the first healthy
// GET /api/health, and the resident memory of the idle service after that.
// Run: build/bench/startup_bench (after a full build).
#include <benchmark/benchmark.h>
#include <signal.h>

#include <httplib.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

long resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

void BM_StartToHealthy(benchmark::State& state) {
  const auto program = quorvane::testing::built_program("quorvane_api");
  double total_ms = 0;
  long rss = 0;
  for (auto _ : state) {
    quorvane::testing::TempDir root;
    const int port = quorvane::testing::free_loopback_port();
    auto start = std::chrono::steady_clock::now();
    quorvane::testing::ChildProcess child(
        program,
        {{"QUORVANE_PROJECT_ROOT", root.path().string()}, {"QUORVANE_API_PORT", std::to_string(port)},
         {"QUORVANE_API_RELOAD", "false"}, {"QUORVANE_INSTANCE_ID", "bench"},
         {"XDG_CONFIG_HOME", (root / "xdg").string()}},
        root / "out.txt");
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(0, 200000);
    bool healthy = false;
    while (!healthy && std::chrono::steady_clock::now() - start < 10s) {
      auto res = client.Get("/api/health");
      healthy = res && res->status == 200;
      if (!healthy) std::this_thread::sleep_for(1ms);
    }
    auto elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (!healthy) {
      state.SkipWithError("service did not become healthy");
      break;
    }
    state.SetIterationTime(elapsed / 1000.0);
    total_ms += elapsed;
    state.PauseTiming();
    std::this_thread::sleep_for(500ms);  // idle
    rss = resident_kib(child.pid());
    child.signal(SIGTERM);
    child.wait_exit(10s);
    state.ResumeTiming();
  }
  state.counters["healthy_ms"] = total_ms / static_cast<double>(state.iterations());
  state.counters["idle_rss_kib"] = static_cast<double>(rss);
}
BENCHMARK(BM_StartToHealthy)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
