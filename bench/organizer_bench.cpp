// One organiser turn over 10,000 planner items against the scripted model
// server with no delay: the model answers with a submit_plan_diff that
// places every item. Reported: the whole turn, and the time spent outside
// the model call (from model_wait_start to model_wait_end), which is the
// organiser's own work: preparing the request, reading the reply's
// arguments, applying the diff and building the result. The prompt build
// and a final-plan validation over the same items are measured on their own.
#include <benchmark/benchmark.h>

#include <chrono>
#include <map>

#include <nlohmann/json.hpp>

#include "backend/ai/model_clients.h"
#include "backend/organize/conversation/model_round.h"
#include "backend/organize/conversation/organizer_cycle.h"
#include "backend/organize/plan/plan_validation.h"
#include "backend/organize/prompt/organizer_prompt.h"
#include "backend/organize/strategy_templates.h"
#include "backend/shared/clock.h"
#include "backend/shared/config.h"
#include "backend/shared/core/environment.h"
#include "tests/support/scripted_model_server.h"
#include "tests/support/scripted_planner.h"

namespace quorvane {
namespace {

// Shared by the fixture and by the check in the turn benchmark that compares the number of moves
// with it, so changing it here keeps both in step.
constexpr int kItems = 10'000;
using Steady = std::chrono::steady_clock;

// The input the benchmarks here share: each file is described twice, as a JSON planner item and as
// a text scan line, in the same order and with the same name, purpose and summary. The final-plan
// validation receives both forms, so a change to one has to be made in the other.
struct Items {
  Json planner_items = Json::array();
  std::string scan_lines;
  Json context = Json::parse(R"({"organize_mode": "initial",
    "target_slots": [{"slot_id": "D001", "relpath": "Docs", "display_name": "Docs"},
                     {"slot_id": "D002", "relpath": "Media", "display_name": "Media"}]})");
  Items() {
    char id[16];
    for (int i = 0; i < kItems; ++i) {
      // The width of three is a minimum, not a limit: the first item is F001 and the last is
      // F10000, which with its terminator takes 7 of the 16 bytes.
      std::snprintf(id, sizeof id, "F%03d", i + 1);
      const std::string name = "file" + std::to_string(i) + ".txt";
      planner_items.push_back({{"planner_id", id},
                               {"source_relpath", name},
                               {"display_name", name},
                               {"entry_type", "file"},
                               {"suggested_purpose", "资料"},
                               {"summary", "一段内容摘要"}});
      scan_lines += name + " | file | 资料 | 一段内容摘要\n";
    }
  }
};

// Built on the first call and kept until the program ends; later calls return the same object, so
// every benchmark works on identical data and nobody may modify it.
const Items& items() {
  static const Items value;
  return value;
}

// Answers a content read without opening a file, so no disk access can enter the measured turn.
class NoReader final : public organize::ItemContentReader {
 public:
  std::string read(const std::string&, std::size_t, const std::string&) override { return ""; }
};

void BM_OrganizerTurn(benchmark::State& state) {
  // The argument registered below: 0 runs the turn with ORGANIZER_CHAT_STREAM off, 1 with it on.
  const bool stream = state.range(0) != 0;
  testing::ScriptedModelServer server;
  server.add_rule(testing::planner_rule(Json::array({{{"content", "已按用途整理。"}, {"diff", "all"}}})));
  ProcessEnvironment env(std::map<std::string, std::string>{{"ORGANIZER_CHAT_STREAM", stream ? "on" : "off"}});
  Configuration config(env, nullptr);
  SystemClock clock;
  // The lambda holds the server by reference, and the round and cycle below are built on objects
  // declared before them. Locals are destroyed in reverse order, so keep this sequence: the server
  // has to outlive the clients that are given its address.
  ai::ModelClientFactory clients(
      [&](const std::string&) {
        return Json{{"base_url", server.base_url()}, {"api_key", "k"}};
      },
      config, env);
  organize::OrganizerModelRound round({&clients, &config, &env, &clock, nullptr, nullptr});
  NoReader reader;
  organize::OrganizerCycle cycle(round, reader);
  const auto& catalog = organize::StrategyCatalog::embedded();
  double outside_ms = 0, total_ms = 0;
  for (auto _ : state) {
    // Fresh for each turn, and both start at the clock's epoch. If neither event arrived, the wait
    // would come out as zero and the whole turn would count as outside time.
    Steady::time_point wait_start, wait_end;
    const auto begin = Steady::now();
    OrganizerCycleInput in;
    in.messages = organize::build_initial_messages(catalog, items().scan_lines, Json::object(), {},
                                                   items().planner_items, items().context);
    in.scan_lines = items().scan_lines;
    in.planner_items = items().planner_items;
    in.planning_context = items().context;
    // Copies only the moment of the two wait events into this iteration's locals. Should a type
    // arrive more than once in a turn, the last one counts.
    in.event_handler = [&](const std::string& type, const Json&) {
      if (type == "model_wait_start") wait_start = Steady::now();
      if (type == "model_wait_end") wait_end = Steady::now();
    };
    OrganizerCycleOutput out = cycle.run(in);
    const auto end = Steady::now();
    benchmark::DoNotOptimize(out);
    // A turn that places fewer moves does less work and would give a misleadingly good time, so it
    // ends the run with an error instead.
    if (out.result["pending_plan"]["moves"].size() != static_cast<std::size_t>(kItems))
      state.SkipWithError("the turn did not place every item");
    total_ms += std::chrono::duration<double, std::milli>(end - begin).count();
    // The model wait is subtracted from the turn: a turn of 120 ms with 30 ms between the two
    // events adds 90 ms here and 120 ms to the total.
    outside_ms += std::chrono::duration<double, std::milli>((end - begin) - (wait_end - wait_start)).count();
  }
  // Both sums become averages per turn, so the two counters can be compared directly whatever the
  // iteration count.
  state.counters["turn_ms"] = total_ms / static_cast<double>(state.iterations());
  state.counters["outside_model_ms"] = outside_ms / static_cast<double>(state.iterations());
}
// Registers two runs, one per argument. The fixed count of five turns replaces the library's own
// choice of how often to repeat.
BENCHMARK(BM_OrganizerTurn)->Arg(0)->Arg(1)->ArgName("stream")->Unit(benchmark::kMillisecond)->Iterations(5);

// Makes the same call, with the same arguments, as the start of the organiser turn, so its time
// can be set against that turn's outside time.
void BM_InitialMessages(benchmark::State& state) {
  const auto& catalog = organize::StrategyCatalog::embedded();
  for (auto _ : state)
    benchmark::DoNotOptimize(organize::build_initial_messages(catalog, items().scan_lines, Json::object(), {},
                                                              items().planner_items, items().context));
}
BENCHMARK(BM_InitialMessages)->Unit(benchmark::kMillisecond);

void BM_ValidateFinalPlan(benchmark::State& state) {
  FinalPlan plan;
  // The plan is filled before the timed loop, so only the validation is measured. Each file keeps
  // its name and moves into the single directory: file0.txt goes to Docs/file0.txt.
  plan.directories = {"Docs"};
  for (const auto& item : items().planner_items) {
    const std::string source = item["source_relpath"].get<std::string>();
    plan.moves.push_back({source, "Docs/" + source, ""});
  }
  for (auto _ : state) {
    Json v = organize::validate_final_plan(items().scan_lines, plan, items().planner_items, items().context);
    // Times are only meaningful for a plan that is accepted, so a rejected one ends the run with
    // an error.
    if (!v["is_valid"].get<bool>()) state.SkipWithError("plan not valid");
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_ValidateFinalPlan)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quorvane

BENCHMARK_MAIN();
