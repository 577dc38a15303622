// The analysis loop's own cost per batch against the scripted analyst with
// no delay: a source collection of 1,000 entries (ten batches of 100), each
// batch answered by one valid submission.
//   own_ms_per_batch    wall time minus the model requests (model_wait_start
//                       to model_wait_end), one worker, so nothing overlaps:
//                       the split, contexts, prompts, events, submission
//                       checks and the merge. Goal: under 10 ms, 1 % of a
//                       1 s model round.
//   whole_ms_per_batch  the same including the loopback request and the
//                       scripted server's own work (an upper bound).
//   pool_ms_per_batch   the whole call on five workers, per batch.
#include <benchmark/benchmark.h>

#include <chrono>
#include <map>

#include <nlohmann/json.hpp>

#include "backend/ai/model_clients.h"
#include "backend/analysis/catalogue/entry_context.h"
#include "backend/analysis/loop/analysis_cycle.h"
#include "backend/analysis/loop/request_retry.h"
#include "backend/analysis/readers/file_reader.h"
#include "backend/analysis/readers/media_types.h"
#include "backend/analysis/readers/video_probe.h"
#include "backend/analysis/tools/tool_dispatch.h"
#include "backend/analysis/vision/image_description.h"
#include "backend/shared/config.h"
#include "backend/shared/core/environment.h"
#include "tests/support/scripted_analyst.h"
#include "tests/support/scripted_model_server.h"

namespace quorvane {
namespace {

using Steady = std::chrono::steady_clock;
constexpr std::size_t kEntries = 1000;
constexpr std::size_t kBatches = 10;

// The analyst never reads an entry here; the reader only has to exist.
class NoImages final : public analysis::ImageDescriber {
 public:
  analysis::ImageDescriptionResult describe_image(const std::filesystem::path&) const override {
    return {"disabled", "", "vision_disabled", ""};
  }
};

analysis::EntryContext collection() {
  Json records = Json::array();
  for (std::size_t i = 0; i < kEntries; ++i) {
    const std::string name = "资料/report_" + std::to_string(i) + ".pdf";
    records.push_back({{"entry_id", analysis::numbered_entry_id(i + 1)},
                       {"entry_name", name},
                       {"display_name", "report_" + std::to_string(i) + ".pdf"},
                       {"entry_type", "file"},
                       {"absolute_path", "/data/" + name},
                       {"allowed_base_dir", "/data"}});
  }
  return analysis::build_entry_context_from_records(records);
}

void run_cycle(benchmark::State& state, const std::string& workers, bool report_own) {
  testing::ScriptedModelServer server;
  server.add_rule(testing::analyst_rule(Json::object()));
  ProcessEnvironment env(std::map<std::string, std::string>{{"QUORVANE_SCAN_WORKERS", workers}});
  Configuration config(env, nullptr);
  ai::ModelClientFactory clients(
      [&](const std::string& family) {
        if (family == "vision") return Json{{"enabled", false}};
        return Json{{"base_url", server.base_url()}, {"api_key", "k"}};
      },
      config, env);
  analysis::MediaTypeTable media_types;
  NoImages images;
  analysis::VideoProbe video(env);
  analysis::FileReader reader({&media_types, &images, &video});
  analysis::AnalysisToolDispatcher tools(reader);
  analysis::RealRetryWait wait;
  analysis::AnalysisCycle cycle({&clients, &config, &tools, &wait, nullptr});
  const analysis::EntryContext context = collection();

  double whole_ms = 0, model_ms = 0;
  for (auto _ : state) {
    Steady::time_point wait_start;
    double waited = 0;
    analysis::CycleOptions options;
    options.model = "m";
    if (report_own)
      options.on_event = [&](const std::string& type, const Json&) {
        if (type == "model_wait_start") wait_start = Steady::now();
        if (type == "model_wait_end")
          waited += std::chrono::duration<double, std::milli>(Steady::now() - wait_start).count();
      };
    const auto begin = Steady::now();
    const std::string lines = cycle.run_analysis_cycle_for_entry_context("/data", context, options);
    whole_ms += std::chrono::duration<double, std::milli>(Steady::now() - begin).count();
    model_ms += waited;
    if (std::count(lines.begin(), lines.end(), '\n') != static_cast<long>(kEntries - 1) ||
        lines.find("分析未覆盖") != std::string::npos)
      state.SkipWithError("not every entry was analysed");
    benchmark::DoNotOptimize(lines);
  }
  const double per_batch = static_cast<double>(state.iterations() * kBatches);
  if (report_own) {
    state.counters["own_ms_per_batch"] = (whole_ms - model_ms) / per_batch;
    state.counters["whole_ms_per_batch"] = whole_ms / per_batch;
    state.counters["own_pct_of_1s_round"] = (whole_ms - model_ms) / per_batch / 1000.0 * 100.0;
  } else {
    state.counters["pool_ms_per_batch"] = whole_ms / per_batch;
  }
}

void BM_AnalysisLoopOneWorker(benchmark::State& state) { run_cycle(state, "1", true); }
BENCHMARK(BM_AnalysisLoopOneWorker)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_AnalysisLoopFiveWorkers(benchmark::State& state) { run_cycle(state, "5", false); }
BENCHMARK(BM_AnalysisLoopFiveWorkers)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
}  // namespace quorvane

BENCHMARK_MAIN();
