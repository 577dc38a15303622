// Session snapshot of a planned session with 10,000 items, built over the
// real session hub and a store in a temporary folder: the full build (what
// every reply and most events carry) and one streamed typing chunk of a
// running planner (which shares the snapshot of the chunk before it).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>

#include <nlohmann/json.hpp>

#include "backend/app/planning/planning_state.h"
#include "backend/app/sessions/organizer_session_service.h"
#include "backend/app/sessions/session_store.h"
#include "backend/app/sources/source_payloads.h"
#include "backend/organize/models.h"
#include "backend/organize/strategy_templates.h"

namespace quorvane {
namespace {

constexpr int kItems = 10'000;

struct World {
  World()
      : root(std::filesystem::temp_directory_path() / ("quorvane-snapshot-bench-" + std::to_string(std::random_device{}()))),
        store(root / "sessions", fs, clock),
        hub(store, fs, clock, HubWiring{}, options()),
        planning(hub, organize::StrategyCatalog::embedded(), clock) {
    std::filesystem::create_directories(root / "Downloads");
    session = store.create((root / "Downloads").string());
    session.stage = "planning";
    std::string lines;
    Json tree = Json::array();
    PendingPlan plan;
    const char* dirs[] = {"Finance", "Docs", "Media", "Projects/Web", "Archives"};
    for (int i = 0; i < kItems; ++i) {
      std::string name = "file" + std::to_string(i) + ".txt";
      lines += name + " | file | 用途说明 | 一段内容摘要\n";
      tree.push_back({{"source_relpath", name}, {"display_name", name}, {"entry_type", "file"}});
      if (i % 17 == 0) plan.unresolved_items.push_back(name);
      plan.moves.push_back({name, std::string(i % 23 == 0 ? "Review" : dirs[i % 5]) + "/" + name, ""});
    }
    session.scan_lines = lines;
    session.planner_items = build_planner_items_from_scan_lines(lines, Json::array());
    session.source_tree_entries = tree;
    planning.apply_pending_plan_state(session, plan, Json::object(), false);
    planning.build_snapshot(session);  // settle the in-memory repairs once
  }
  ~World() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  HubOptions options() {
    HubOptions o;
    o.project_root = root / "project";
    return o;
  }

  std::filesystem::path root;
  RealFileSystem fs;
  SystemClock clock;
  SessionStore store;
  OrganizerSessionService hub;
  PlanningState planning;
  OrganizerSession session;
};

World& world() {
  static World w;
  return w;
}

void BM_SessionSnapshot10k(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) benchmark::DoNotOptimize(w.planning.build_snapshot(w.session));
}
BENCHMARK(BM_SessionSnapshot10k)->Unit(benchmark::kMillisecond);

void BM_TypingChunk10k(benchmark::State& state) {
  World& w = world();
  w.planning.progress().begin(w.session);
  w.planning.forward_planner_event(w.session, "ai_chunk", {{"content", "首"}});
  for (auto _ : state) w.planning.forward_planner_event(w.session, "ai_chunk", {{"content", "字"}});
  w.planning.progress().complete(w.session);
}
BENCHMARK(BM_TypingChunk10k)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quorvane

BENCHMARK_MAIN();
