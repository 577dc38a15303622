// Saving and loading one session that plans 10,000 items: the planner items,
// the pending plan, the plan snapshot with its mappings and the task view
// are all full, as after planning a large download folder.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>

#include "backend/app/sessions/session_store.h"
#include "backend/app/sources/source_payloads.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;

constexpr int kItems = 10000;

// Builds the session in memory around a record from store.create. The filled fields reach the disk
// only when a benchmark saves the session.
OrganizerSession large_session(SessionStore& store, const fs::path& folder) {
  OrganizerSession s = store.create(folder.string());
  s.stage = "ready_for_precheck";
  std::string lines;
  PendingPlanPayload plan;
  PlanSnapshotPayload snap;
  TaskState task;
  for (int i = 1; i <= 10; ++i) {
    // Adding 1000 and dropping the first digit pads the number to three places: i = 1 gives "1001"
    // and so D001, i = 10 gives D010.
    std::string d = "D" + std::to_string(1000 + i).substr(1);
    snap.target_slots.push_back({d, "分类" + std::to_string(i), "分类" + std::to_string(i), 0, true});
    task.targets.push_back({d, "分类" + std::to_string(i), (folder / ("分类" + std::to_string(i))).string()});
  }
  for (int i = 1; i <= kItems; ++i) {
    const std::string id = format_id('F', i);
    const std::string name = "文件_" + std::to_string(i) + ".pdf";
    // Folder and slot must use the same number, since the moves name the folder while the mappings
    // name the slot. Item 1 goes to 分类2 and D002, item 10 wraps to 分类1 and D001, which leaves
    // 1,000 items in each.
    const std::string dir = "分类" + std::to_string(i % 10 + 1);
    const std::string slot = "D" + std::to_string(1000 + i % 10 + 1).substr(1);
    lines += name + " | file | 工作文档 | 第 " + std::to_string(i) + " 份季度报告，包含预算与进度说明\n";
    plan.moves.push_back({name, dir + "/" + name, ""});
    PlanSnapshotItem item;
    item.item_id = id;
    item.display_name = name;
    item.source_relpath = name;
    item.entry_type = "file";
    item.suggested_purpose = "工作文档";
    item.content_summary = "季度报告";
    item.reason = "工作文档";
    item.confidence = 0.8;
    item.target_slot_id = slot;
    item.mapping_status = "assigned";
    snap.items.push_back(item);
    snap.mappings.push_back(
        {{.source_ref_id = id, .target_slot_id = slot, .status = "assigned", .reason = "工作文档", .confidence = 0.8},
         id});
    task.mappings.push_back({id, slot, "assigned", "工作文档", 0.8});
  }
  s.scan_lines = lines;
  // Has to come before the task sources, which are derived from these planner items.
  s.planner_items = build_planner_items_from_scan_lines(lines, Json());
  task.sources = source_refs_from_planner_items(s.planner_items, folder.string());
  plan.summary = "已规划 10000 项";
  plan.directories = derive_directories_from_moves(plan.moves);
  snap.summary = plan.summary;
  s.pending_plan = plan;
  s.plan_snapshot = snap;
  s.task_state = task;
  return s;
}

// Members are initialised in declaration order, and each later one uses those above it: the store
// takes root, files and clock, and the session is created through the store. The random suffix
// keeps separate runs out of each other's folder.
struct Fixture {
  fs::path root = fs::temp_directory_path() / ("qv-bench-" + std::to_string(std::random_device{}()));
  RealFileSystem files;
  SystemClock clock;
  SessionStore store{root / "sessions", files, clock};
  OrganizerSession session = large_session(store, root / "inbox");
  ~Fixture() { fs::remove_all(root); }
};

void BM_SaveLargeSession(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) f.store.save(f.session);
  // Read after the loop, because the size is that of the file the saves wrote.
  state.counters["file_bytes"] = static_cast<double>(fs::file_size(f.store.session_path(f.session.session_id)));
}
BENCHMARK(BM_SaveLargeSession)->Unit(benchmark::kMillisecond);

// One store serves every iteration over an unchanged file, so the time includes the benefit of
// anything the store keeps between loads. session_load_bench makes a new store each round instead.
void BM_LoadLargeSession(benchmark::State& state) {
  Fixture f;
  f.store.save(f.session);
  for (auto _ : state) benchmark::DoNotOptimize(f.store.load(f.session.session_id));
  state.counters["file_bytes"] = static_cast<double>(fs::file_size(f.store.session_path(f.session.session_id)));
}
BENCHMARK(BM_LoadLargeSession)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quorvane

BENCHMARK_MAIN();
