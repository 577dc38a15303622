// Session snapshot of a planned session with 10,000 items, over the real
// session hub with its planning state and a store in a temporary folder:
// - the full build (what every reply and most events carry);
// - one streamed typing chunk of a running planner (which shares the
//   snapshot of the chunk before it);
// - a GET as the route serves it: load with repairs, snapshot, reply text
//   (after the first, the repairs find the unchanged record sound and skip
//   the plan rebuild);
// - parsing and dumping that same reply text with nlohmann ordered_json,
//   the floor a GET is measured against (their ratio in rounds, last);
// - the memory the store holds to answer a GET of the unchanged session
//   without parsing its file again (with the ratio).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/app/planning/planning_state.h"
#include "backend/app/planning/planning_wiring.h"
#include "backend/app/sessions/organizer_session_service.h"
#include "backend/app/sessions/record_cache.h"
#include "backend/app/sessions/session_store.h"
#include "backend/app/sources/source_payloads.h"
#include "backend/organize/plan_records.h"
#include "backend/organize/strategy_templates.h"
#include "backend/shared/core/json_dump.h"

namespace quorvane {
namespace {

constexpr int kItems = 10'000;

// The reply body of GET /api/sessions/{id}, as the route writes it.
std::string reply_text(const std::string& id, Json snapshot) {
  Json body = Json::object();
  body["session_id"] = id;
  body["session_snapshot"] = std::move(snapshot);
  return compact_json(body);
}

struct World {
  World()
      : root(std::filesystem::temp_directory_path() /
             ("quorvane-snapshot-bench-" + std::to_string(std::random_device{}()))),
        store(root / "sessions", fs, clock),
        hub(store, fs, clock, wiring(), options()) {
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
    planning().forms().apply_pending_plan_state(session, plan, Json::object(), false);
    planning().build_snapshot(session);  // settle the in-memory repairs once
    store.save(session);
    reply = reply_text(session.session_id, hub.load_snapshot(session.session_id));
  }
  ~World() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  // Wired as main wires it; the planning state is the one the hub built.
  HubWiring wiring() {
    HubWiring w;
    w.planning = planning_state_factory(organize::StrategyCatalog::embedded(), clock);
    return w;
  }
  HubOptions options() {
    HubOptions o;
    o.project_root = root / "project";
    return o;
  }
  PlanningState& planning() { return static_cast<PlanningState&>(hub.planning()); }

  std::filesystem::path root;
  RealFileSystem fs;
  SystemClock clock;
  SessionStore store;
  OrganizerSessionService hub;
  OrganizerSession session;
  std::string reply;
};

World& world() {
  static World w;
  return w;
}

void BM_SessionSnapshot10k(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) benchmark::DoNotOptimize(w.planning().build_snapshot(w.session));
}
BENCHMARK(BM_SessionSnapshot10k)->Unit(benchmark::kMillisecond);

void BM_TypingChunk10k(benchmark::State& state) {
  World& w = world();
  w.planning().progress().begin(w.session);
  w.planning().forward_planner_event(w.session, "ai_chunk", {{"content", "首"}});
  for (auto _ : state) w.planning().forward_planner_event(w.session, "ai_chunk", {{"content", "字"}});
  w.planning().progress().complete(w.session);
}
BENCHMARK(BM_TypingChunk10k)->Unit(benchmark::kMillisecond);

void BM_GetSession10k(benchmark::State& state) {
  World& w = world();
  const std::string id = w.session.session_id;
  for (auto _ : state) benchmark::DoNotOptimize(reply_text(id, w.hub.load_snapshot(id)));
  state.counters["reply_MB"] = static_cast<double>(w.reply.size()) / 1e6;
}
BENCHMARK(BM_GetSession10k)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5);

void BM_ParseDumpReply10k(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    Json parsed = Json::parse(w.reply);
    benchmark::DoNotOptimize(parsed.dump(-1, ' ', false, Json::error_handler_t::replace));
  }
}
BENCHMARK(BM_ParseDumpReply10k)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5);

// The parts of a GET, to see where its time goes.
void BM_GetPart_ReadStoredFile(benchmark::State& state) {
  World& w = world();
  const auto path = w.store.session_path(w.session.session_id);
  for (auto _ : state) benchmark::DoNotOptimize(w.fs.read_file(path));
  state.counters["stored_MB"] = static_cast<double>(std::filesystem::file_size(path)) / 1e6;
}
BENCHMARK(BM_GetPart_ReadStoredFile)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GetPart_ParseStoredFile(benchmark::State& state) {
  World& w = world();
  const std::string text = w.fs.read_file(w.store.session_path(w.session.session_id));
  for (auto _ : state) benchmark::DoNotOptimize(Json::parse(text));
}
BENCHMARK(BM_GetPart_ParseStoredFile)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GetPart_ReadRecord(benchmark::State& state) {
  World& w = world();
  const Json stored = Json::parse(w.fs.read_file(w.store.session_path(w.session.session_id)));
  for (auto _ : state) benchmark::DoNotOptimize(OrganizerSession::from_dict(stored, "2025-03-01T08:15:30+00:00"));
}
BENCHMARK(BM_GetPart_ReadRecord)->Unit(benchmark::kMillisecond)->UseRealTime();

// What a GET of the unchanged session loads instead of the three parts above.
void BM_GetPart_LoadUnchanged(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) benchmark::DoNotOptimize(w.store.load(w.session.session_id));
  state.counters["parsed"] = static_cast<double>(w.store.parsed_files());
}
BENCHMARK(BM_GetPart_LoadUnchanged)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GetPart_LoadRepairs(benchmark::State& state) {
  World& w = world();
  const OrganizerSession loaded = *w.store.load(w.session.session_id);
  for (auto _ : state) {
    state.PauseTiming();
    OrganizerSession s = loaded;
    state.ResumeTiming();
    benchmark::DoNotOptimize(w.planning().repairs().repair_on_load(s));
  }
}
BENCHMARK(BM_GetPart_LoadRepairs)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same repairs on a record an earlier load found sound: its folders are
// resolved again instead of the plan snapshot being rebuilt.
void BM_GetPart_LoadRepairsOfASoundRecord(benchmark::State& state) {
  World& w = world();
  const OrganizerSession loaded = *w.store.load(w.session.session_id);
  OrganizerSession first = loaded;
  const auto note = w.planning().repairs().repair_on_load(first).note;
  if (!note) {
    state.SkipWithError("the record was not found sound");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    OrganizerSession s = loaded;
    state.ResumeTiming();
    benchmark::DoNotOptimize(w.planning().repairs().repair_on_load(s, note.get()));
  }
}
BENCHMARK(BM_GetPart_LoadRepairsOfASoundRecord)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GetPart_LoadedSnapshot(benchmark::State& state) {
  World& w = world();
  OrganizerSession s = *w.store.load(w.session.session_id);
  w.planning().repairs().repair_on_load(s);
  for (auto _ : state) benchmark::DoNotOptimize(w.planning().build_loaded_snapshot(s));
}
BENCHMARK(BM_GetPart_LoadedSnapshot)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GetPart_DumpReply(benchmark::State& state) {
  World& w = world();
  const Json snapshot = w.hub.load_snapshot(w.session.session_id);
  for (auto _ : state) benchmark::DoNotOptimize(reply_text(w.session.session_id, snapshot));
}
BENCHMARK(BM_GetPart_DumpReply)->Unit(benchmark::kMillisecond)->UseRealTime();

// Heap bytes a fresh store keeps after loading the session once (the
// loaded copy itself is dropped).
double cached_record_megabytes() {
  World& w = world();
  const auto in_use = [] { return static_cast<double>(mallinfo2().uordblks); };
  const double before = in_use();
  double after = before;
  {
    SessionStore store(w.root / "sessions", w.fs, w.clock);
    store.load(w.session.session_id).reset();
    after = in_use();
  }
  return (after - before) / 1e6;
}

// The goal's ratio, GET against parse and dump of its reply, taken in turn
// in each round (side by side, so load hits both alike), and the memory the
// store keeps between GETs; shown as this benchmark's counters.
void BM_GetOverParseDumpRatio(benchmark::State& state) {
  World& w = world();
  const std::string id = w.session.session_id;
  const auto seconds = [](auto&& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  std::vector<double> ratios;
  for (auto _ : state) {
    const double get = seconds([&] { benchmark::DoNotOptimize(reply_text(id, w.hub.load_snapshot(id))); });
    const double floor = seconds([&] {
      Json parsed = Json::parse(w.reply);
      benchmark::DoNotOptimize(parsed.dump(-1, ' ', false, Json::error_handler_t::replace));
    });
    ratios.push_back(get / floor);
  }
  std::sort(ratios.begin(), ratios.end());
  state.counters["ratio_min"] = ratios.front();
  state.counters["ratio_median"] = ratios[ratios.size() / 2];  // goal at most 1.5
  state.counters["ratio_max"] = ratios.back();
  state.counters["kept_MB"] = cached_record_megabytes();
  state.counters["stored_MB"] = static_cast<double>(std::filesystem::file_size(w.store.session_path(id))) / 1e6;
}
BENCHMARK(BM_GetOverParseDumpRatio)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(7);

}  // namespace
}  // namespace quorvane

BENCHMARK_MAIN();
