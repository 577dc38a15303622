// The two entry points over the scripted analyst: the split into batches
// and its events, the order in which batches end, the retry batch, the
// abort ratio with the first failure's cause, placeholders, merging by name
// and by id, empty inputs, and cancellation while batches run.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "backend/analysis/loop/analysis_errors.h"
#include "backend/analysis/loop/batch_plan.h"
#include "tests/backend/analysis/loop_fixture.h"
#include "tests/support/wait.h"

namespace quorvane::analysis {
namespace {

using quorvane::testing::analyst_rule;
using quorvane::testing::eventually;
using quorvane::testing::read_analyst_view;
using quorvane::testing::RecordedRequest;
using quorvane::testing::ScriptedRule;
using testing_support::EventLog;
using testing_support::file_name;
using testing_support::LoopRig;
using testing_support::records_context;
using testing_support::split_lines;
using testing_support::Vars;

// A folder of n small files file_000.txt ...
std::string make_folder(const LoopRig& rig, std::size_t n, const std::string& sub = "scan") {
  // With n of 0 nothing is written, so the directory is then created explicitly; for other counts
  // that call finds it in place and does nothing.
  for (std::size_t i = 0; i < n; ++i) rig.dir.write(sub + "/" + file_name(i), "x");
  std::filesystem::create_directories(rig.dir / sub);
  return (rig.dir / sub).string();
}

// Entries of every request's catalogue, requests ordered by their first entry.
std::vector<std::vector<std::string>> catalogues(const LoopRig& rig) {
  std::vector<std::vector<std::string>> out;
  for (const RecordedRequest& r : rig.server.requests_to("/chat/completions")) {
    std::vector<std::string> names;
    for (const auto& e : read_analyst_view(r).entries) names.push_back(e.display_name);
    out.push_back(names);
  }
  // Parallel batches reach the server in no fixed order. Vectors compare element by element, and
  // batches share no entry, so sorting them orders the requests by first name.
  std::sort(out.begin(), out.end());
  return out;
}

// Linux lists one directory per live thread under /proc/self/task, so counting the entries counts
// the threads, including those of the scripted server.
std::size_t threads_of_process() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Checks the planning arithmetic by itself, without a server, so that a wrong split shows here
// before it upsets the cycle tests.
TEST(BatchPlan, SizesWorkersAndTheAbortMessage) {
  struct Case {
    std::size_t entries;
    long long target;
    std::vector<std::size_t> sizes;
  };
  // The batch count is the entries divided by the target, rounded up, and the entries are then
  // spread evenly with the remainder going to the first batches. For 250 and 100 that is 3
  // batches: 83 each with 1 left over, so 84, 83, 83. For 61 and 30 it is also 3, giving 21, 20,
  // 20 and not 30, 30, 1.
  for (const Case& c : std::vector<Case>{{0, 100, {}},
                                         {31, 100, {31}},
                                         {100, 100, {100}},
                                         {150, 100, {75, 75}},
                                         {250, 100, {84, 83, 83}},
                                         {61, 30, {21, 20, 20}}}) {
    std::vector<std::string> entries(c.entries, "e");
    std::vector<std::size_t> sizes;
    for (const auto& b : _split_batches(entries, _compute_batch_count(c.entries, c.target))) sizes.push_back(b.size());
    EXPECT_EQ(sizes, c.sizes) << c.entries;
  }
  // The result is the smaller of the two arguments but at least 1, so an empty plan still gets a
  // valid pool size.
  EXPECT_EQ(_scan_worker_count(3, 5), 3u);
  EXPECT_EQ(_scan_worker_count(3, 2), 2u);
  EXPECT_EQ(_scan_worker_count(0, 5), 1u);
  // The limit is inclusive: 75/150 is exactly 0.5 and aborts, while 100/300 is about 0.333 and
  // leaves room for a retry.
  EXPECT_TRUE(_should_abort_failed_retry(75, 150, 0.5));
  EXPECT_FALSE(_should_abort_failed_retry(100, 300, 0.5));
  // The ratio is rounded to three places and printed without padding: 0.667 and 0.5, but 1.0 keeps
  // its one decimal. The cause is appended only when it is not empty.
  EXPECT_EQ(too_many_failures_message(200, 300, ""), "扫描失败批次过多（失败 200/300，比例 0.667），已停止自动重试。");
  EXPECT_EQ(too_many_failures_message(50, 100, ""), "扫描失败批次过多（失败 50/100，比例 0.5），已停止自动重试。");
  EXPECT_EQ(too_many_failures_message(31, 31, "模型服务请求失败（HTTP 401）"),
            "扫描失败批次过多（失败 31/31，比例 1.0），已停止自动重试。 首个失败原因：模型服务请求失败（HTTP 401）");
}

TEST(AnalysisCycle, SplitsTheFolderIntoBatchesOnABoundedPool) {
  struct Case {
    std::size_t entries;
    std::string workers;
    Json split;  // null: one unbatched run
    std::vector<std::size_t> sizes;
  };
  // The sizes 30 and 31 sit on either side of the batching threshold. At 31 the scan already goes
  // through the batch path, with its split event, although it makes one batch only. The last two
  // cases differ only in the worker setting, which must change the pool and not the split.
  const std::vector<Case> cases = {
      {30, "5", nullptr, {30}},
      {31, "5", {{"total_entries", 31}, {"batch_count", 1}, {"worker_count", 1}}, {31}},
      {150, "5", {{"total_entries", 150}, {"batch_count", 2}, {"worker_count", 2}}, {75, 75}},
      {250, "5", {{"total_entries", 250}, {"batch_count", 3}, {"worker_count", 3}}, {84, 83, 83}},
      {250, "2", {{"total_entries", 250}, {"batch_count", 3}, {"worker_count", 2}}, {84, 83, 83}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.entries) + " entries, " + c.workers + " workers");
    LoopRig rig(Vars{{"QUORVANE_SCAN_WORKERS", c.workers}});
    // The short delay keeps requests open long enough to overlap, which gives the in-flight limit
    // below something to measure.
    rig.server.add_rule(analyst_rule({{"delay_ms", 20}}));
    const std::string folder = make_folder(rig, c.entries);
    EventLog events;
    auto lines = rig.cycle().run_analysis_cycle(folder, {events.handler(), "m", "s1", nullptr});
    ASSERT_TRUE(lines);
    const auto got = split_lines(*lines);
    // A fatal check, because the loop below indexes got up to c.entries.
    ASSERT_EQ(got.size(), c.entries);
    for (std::size_t i = 0; i < c.entries; ++i)
      ASSERT_EQ(got[i], file_name(i) + " | file | 资料 | " + file_name(i) + " 的内容摘要");

    std::vector<std::size_t> sizes;
    for (const auto& names : catalogues(rig)) sizes.push_back(names.size());
    // Reverse iterators sort in descending order, to match the expected sizes with the larger
    // batches first.
    std::sort(sizes.rbegin(), sizes.rend());
    EXPECT_EQ(sizes, c.sizes);
    EXPECT_LE(rig.server.max_in_flight(), std::stoul(c.workers));
    EXPECT_FALSE(events.overlapped()) << "handler calls are serialised";

    const auto progress = events.of("batch_progress");
    if (c.split.is_null()) {
      EXPECT_TRUE(events.of("batch_split").empty());
      EXPECT_TRUE(progress.empty());
      // A single run may try three times. A batch gets two attempts, as checked below, since a
      // failed batch has the retry batch to fall back on.
      EXPECT_EQ(events.of("cycle_start")[0]["max_attempts"], 3);
      EXPECT_EQ(events.of("model_wait_start")[0]["message"], "正在分析目录内容");
      continue;
    }
    EXPECT_EQ(events.of("batch_split"), std::vector<Json>{c.split});
    EXPECT_EQ(events.types()[0], "batch_split");
    EXPECT_EQ(events.of("cycle_start")[0]["max_attempts"], 2);
    ASSERT_EQ(progress.size(), c.sizes.size());
    // Events are numbered by order of ending, so both counters rise by one each time whichever
    // batch comes first. The batch index is not checked here because that order is not fixed.
    for (std::size_t k = 0; k < progress.size(); ++k) {
      EXPECT_EQ(progress[k]["status"], "completed");
      EXPECT_EQ(progress[k]["completed_batches"], k + 1);
      EXPECT_EQ(progress[k]["finished_batches"], k + 1);
      EXPECT_EQ(progress[k]["total_batches"], c.sizes.size());
      EXPECT_EQ(progress[k]["items"].size(), progress[k]["batch_size"]);
    }
    // For a folder the last event carries the attempt alone; the entry-context entry point adds
    // the merged items, as the next test shows.
    EXPECT_EQ(events.of("validation_pass").back(), (Json{{"attempt", 1}}));
    // Workers may announce their batches in any order. The set sorts the messages, so the first
    // one is batch 1 regardless of timing.
    std::set<std::string> waits;
    for (const Json& w : events.of("model_wait_start")) waits.insert(w["message"]);
    EXPECT_EQ(*waits.begin(), "正在分析批次 1/" + std::to_string(c.sizes.size()));
    const auto kinds = rig.debug_kinds();
    EXPECT_EQ(kinds.front(), "analysis.started");
    EXPECT_EQ(kinds.back(), "analysis.completed");
  }
}

// Batch 0 is answered only after batch 1's end was reported, so the events
// follow the order of ending while the result keeps catalogue order.
TEST(AnalysisCycle, BatchesAreTakenInTheOrderTheyEnd) {
  LoopRig rig;
  std::mutex m;
  std::condition_variable cv;
  bool second_reported = false;
  // Keeps the ordinary analyst's responder, so the gated rule delays the answer without changing
  // it.
  auto inner = analyst_rule({}).responder;
  rig.server.add_rule(ScriptedRule::chat("gated").respond([&, inner](const RecordedRequest& r) {
    // doc1000.txt is the first record and so belongs to batch 0. The test needs both batches in
    // flight together, since batch 0 waits for batch 1. The wait is bounded: if batch 1 never
    // ends, batch 0 answers anyway and the order checks fail rather than the test hanging.
    if (read_analyst_view(r).names("doc1000.txt")) {
      std::unique_lock lock(m);
      cv.wait_for(lock, quorvane::testing::kHangGuard, [&] { return second_reported; });
    }
    return inner(r);
  }));
  EventLog events;
  events.on_event = [&](const std::string& type, const Json& data) {
    // Some progress events, such as "retrying", have no batch_index; the default of -1 keeps them
    // from matching.
    if (type == "batch_progress" && data.value("batch_index", -1) == 1) {
      std::lock_guard lock(m);
      second_reported = true;
      cv.notify_all();
    }
  };
  const EntryContext context = records_context((rig.dir / "c").string(), 150);
  const std::string lines =
      rig.cycle().run_analysis_cycle_for_entry_context(rig.dir / "c", context, {events.handler(), "m"});
  const auto progress = events.of("batch_progress");
  ASSERT_EQ(progress.size(), 2u);
  EXPECT_EQ(progress[0]["batch_index"], 1);
  EXPECT_EQ(progress[0]["completed_batches"], 1);
  EXPECT_EQ(progress[1]["batch_index"], 0);
  EXPECT_EQ(progress[1]["finished_batches"], 2);
  const auto got = split_lines(lines);
  ASSERT_EQ(got.size(), 150u);
  EXPECT_EQ(got[0], "doc1000.txt | file | 资料 | doc1000.txt 的内容摘要");
  EXPECT_EQ(got[149], "doc1149.txt | file | 资料 | doc1149.txt 的内容摘要");
  const Json pass = events.of("validation_pass").back();
  EXPECT_EQ(pass["items"].size(), 150u);
  // Ids count from F001, so index 75, the first entry of batch 1, is F076. Batch 1 ended first,
  // yet its items still follow the 75 of batch 0.
  EXPECT_EQ(pass["items"][75]["entry_id"], "F076");
}

TEST(AnalysisCycle, AFailedBatchIsRetriedOnceAsOneBatch) {
  LoopRig rig;
  // 300 records make three batches of 100, and doc1100.txt falls in batch 1. The fault fires once,
  // so the retry succeeds. One failed batch is 100/300 of the entries, below the abort ratio of
  // 0.5.
  rig.server.add_rule(
      analyst_rule({{"fail", Json::array({{{"contains", "doc1100.txt"}, {"status", 400}, {"times", 1}}})}}));
  const EntryContext context = records_context((rig.dir / "c").string(), 300);
  EventLog events;
  const std::string lines =
      rig.cycle().run_analysis_cycle_for_entry_context(rig.dir / "c", context, {events.handler(), "m"});
  const auto got = split_lines(lines);
  ASSERT_EQ(got.size(), 300u);
  EXPECT_EQ(got[100], "doc1100.txt | file | 资料 | doc1100.txt 的内容摘要");

  const auto progress = events.of("batch_progress");
  ASSERT_EQ(progress.size(), 5u);
  // The failed batch may end first, second or third, so only the first three events are searched.
  // The "retrying" event and the retry's own result always come after them.
  const auto failed =
      std::find_if(progress.begin(), progress.begin() + 3, [](const Json& p) { return p["status"] == "failed"; });
  ASSERT_NE(failed, progress.begin() + 3);
  EXPECT_EQ((*failed)["batch_index"], 1);
  EXPECT_EQ((*failed)["items"], Json::array());
  EXPECT_EQ((*failed)["error"], "模型服务请求失败（HTTP 400）");
  // Comparing the whole object also proves that this event has no batch_index: it speaks for the
  // set of failed entries, not for one batch.
  EXPECT_EQ(progress[3], (Json{{"total_batches", 3},
                               {"batch_size", 100},
                               {"status", "retrying"},
                               {"completed_batches", 2},
                               {"finished_batches", 3},
                               {"items", Json::array()}}));
  // The retry batch takes the next free index, 3 after 0 to 2. The total stays at the three
  // planned batches while finished_batches goes on to 4, so a reader of these events must not
  // expect finished to stay within total. The wait message does count the retry, as 4/4.
  EXPECT_EQ(progress[4]["batch_index"], 3);
  EXPECT_EQ(progress[4]["total_batches"], 3);
  EXPECT_EQ(progress[4]["status"], "completed");
  EXPECT_EQ(progress[4]["completed_batches"], 3);
  EXPECT_EQ(progress[4]["finished_batches"], 4);
  EXPECT_EQ(progress[4]["items"].size(), 100u);
  EXPECT_EQ(events.of("model_wait_start").back()["message"], "正在分析批次 4/4");
  // Three batches, one of them failed at its first request, then the retry batch.
  EXPECT_EQ(rig.server.requests_to("/chat/completions").size(), 4u);
}

// The retry batch swallows its own failures; a cancellation must still
// reach the scan instead of a result full of placeholders.
TEST(AnalysisCycle, CancellingBeforeTheRetryBatchCancelsTheScan) {
  LoopRig rig;
  rig.server.add_rule(
      analyst_rule({{"fail", Json::array({{{"contains", "doc1100.txt"}, {"status", 400}, {"times", 1}}})}}));
  const EntryContext context = records_context((rig.dir / "c").string(), 300);
  auto cancel = std::make_shared<ai::CancelToken>();
  EventLog events;
  events.on_event = [&](const std::string& type, const Json& data) {
    // Cancels at the last event before the retry batch, when the three planned batches have
    // already ended.
    if (type == "batch_progress" && data["status"] == "retrying") cancel->cancel();
  };
  try {
    rig.cycle().run_analysis_cycle_for_entry_context(rig.dir / "c", context, {events.handler(), "m", "", cancel});
    ADD_FAILURE() << "not cancelled";
  } catch (const AnalysisError& e) {
    EXPECT_EQ(e.kind(), AnalysisError::Kind::Cancelled);
  }
  // Only the planned batches asked the model; the retry sent no request.
  EXPECT_EQ(rig.server.requests_to("/chat/completions").size(), 3u);
}

TEST(AnalysisCycle, EntriesNoBatchCoveredGetPlaceholders) {
  {
    SCOPED_TRACE("source collection: the record's type");
    LoopRig rig;
    // Without a "times" limit the fault also hits the retry batch, so entries 100 to 199 are never
    // covered.
    const Json knobs = {{"fail", Json::array({{{"contains", "doc1100.txt"}, {"status", 400}}})}};
    rig.server.add_rule(analyst_rule(knobs));
    const EntryContext context = records_context((rig.dir / "c").string(), 300);
    const auto got = split_lines(rig.cycle().run_analysis_cycle_for_entry_context(rig.dir / "c", context, {}));
    ASSERT_EQ(got.size(), 300u);
    // The indexes 99, 100, 199 and 200 are the edges of the failed batch: placeholders must fill
    // exactly that range and leave its neighbours alone.
    EXPECT_EQ(got[99], "doc1099.txt | file | 资料 | doc1099.txt 的内容摘要");
    EXPECT_EQ(got[100], "doc1100.txt | file | 待判断 | 分析未覆盖，需手动确认");
    EXPECT_EQ(got[199], "doc1199.txt | file | 待判断 | 分析未覆盖，需手动确认");
    EXPECT_EQ(got[200], "doc1200.txt | file | 资料 | doc1200.txt 的内容摘要");
  }
  {
    SCOPED_TRACE("single directory: no type");
    // With a batch size of 30, 90 files make three batches, and file 30 opens the second. A third
    // of the entries failing stays below the abort ratio, so the scan ends with placeholders
    // instead of an error.
    LoopRig rig(Vars{{"QUORVANE_SCAN_BATCH_SIZE", "30"}});
    rig.server.add_rule(analyst_rule({{"fail", Json::array({{{"contains", file_name(30)}, {"status", 400}}})}}));
    const std::string folder = make_folder(rig, 90);
    auto lines = rig.cycle().run_analysis_cycle(folder, {});
    ASSERT_TRUE(lines);
    const auto got = split_lines(*lines);
    ASSERT_EQ(got.size(), 90u);
    // A folder placeholder leaves the type column empty, whereas a record's placeholder above
    // keeps the type the record brought.
    EXPECT_EQ(got[30], file_name(30) + " |  | 待判断 | 分析未覆盖，需手动确认");
    EXPECT_EQ(got[60], file_name(60) + " | file | 资料 | " + file_name(60) + " 的内容摘要");
  }
}

TEST(AnalysisCycle, TooManyFailedEntriesStopTheScanWithTheFirstCause) {
  LoopRig rig;
  // The two faults hit batches 0 and 1, so 200 of 300 entries fail. That is about 0.667, over the
  // limit of 0.5, and the scan stops without trying a retry batch.
  rig.server.add_rule(analyst_rule({{"fail", Json::array({{{"contains", "doc1000.txt"}, {"status", 401}},
                                                          {{"contains", "doc1100.txt"}, {"status", 401}}})}}));
  const EntryContext context = records_context((rig.dir / "c").string(), 300);
  EventLog events;
  try {
    rig.cycle().run_analysis_cycle_for_entry_context(rig.dir / "c", context, {events.handler(), "m"});
    ADD_FAILURE() << "no abort";
  } catch (const AnalysisError& e) {
    EXPECT_EQ(e.kind(), AnalysisError::Kind::TooManyFailedBatches);
    EXPECT_STREQ(
        e.what(),
        "扫描失败批次过多（失败 200/300，比例 0.667），已停止自动重试。 首个失败原因：模型服务请求失败（HTTP 401）");
  }
  const auto progress = events.of("batch_progress");
  ASSERT_EQ(progress.size(), 4u);
  // Here batch_size is the sum of the failed entries, 200, and not the size of one batch. The
  // ratio is rounded just as in the error message.
  EXPECT_EQ(progress[3], (Json{{"total_batches", 3},
                               {"batch_size", 200},
                               {"status", "failed_too_many"},
                               {"completed_batches", 1},
                               {"finished_batches", 3},
                               {"failed_ratio", 0.667},
                               {"items", Json::array()}}));
  EXPECT_EQ(rig.server.requests_to("/chat/completions").size(), 3u) << "no retry batch";
}

TEST(AnalysisCycle, AWrongKeyIsNamedWhateverTheSize) {
  // 10 entries take the single run and 31 the batch path, where the only batch fails and the ratio
  // is 31/31. The exception type differs between the two, so callers have to handle both.
  for (std::size_t n : {10u, 31u}) {
    SCOPED_TRACE(n);
    LoopRig rig;
    rig.server.add_rule(ScriptedRule::status(401, "invalid api key"));
    const std::string folder = make_folder(rig, n);
    const EntryContext context = records_context(folder, n);
    if (n <= BATCH_THRESHOLD) {
      // One run: the failure itself reaches the scan.
      EXPECT_THROW(rig.cycle().run_analysis_cycle(folder, {}), ai::ModelRequestError);
      EXPECT_THROW(rig.cycle().run_analysis_cycle_for_entry_context(folder, context, {}), ai::ModelRequestError);
    } else {
      for (int entry_point = 0; entry_point < 2; ++entry_point) {
        try {
          if (entry_point == 0)
            rig.cycle().run_analysis_cycle(folder, {});
          else
            rig.cycle().run_analysis_cycle_for_entry_context(folder, context, {});
          ADD_FAILURE() << "no failure";
        } catch (const AnalysisError& e) {
          // Only the cause is searched for, because the counts in front of it are covered by the
          // message tests above.
          EXPECT_NE(std::string(e.what()).find("首个失败原因：模型服务请求失败（HTTP 401）"), std::string::npos)
              << e.what();
        }
      }
    }
  }
}

TEST(AnalysisCycle, ASingleRunThatNeverPassesGivesNoResult) {
  LoopRig rig;
  // With this knob no answer passes validation, so the single run uses up its three attempts, one
  // request each.
  rig.server.add_rule(analyst_rule({{"drop", 1}}));
  const std::string folder = make_folder(rig, 10);
  // The folder entry point reports a run without a result as nullopt, which differs from the empty
  // string it gives for an empty folder. The entry-context one returns an empty string in both
  // cases, so only the debug record tells them apart.
  EXPECT_EQ(rig.cycle().run_analysis_cycle(folder, {}), std::nullopt);
  EXPECT_EQ(rig.server.requests_to("/chat/completions").size(), 3u);
  EXPECT_EQ(rig.cycle().run_analysis_cycle_for_entry_context(folder, records_context(folder, 10), {}), "");
  EXPECT_EQ(rig.debug_kinds().back(), "analysis.empty_result");
}

TEST(AnalysisCycle, SourceCollectionBatchesKeepTheRecordsIds) {
  LoopRig rig(Vars{{"QUORVANE_SCAN_BATCH_SIZE", "30"}});
  rig.server.add_rule(analyst_rule({}));
  // The ids start at 101 so that renumbering from 1, within a batch or in the merge, would show.
  // 40 records with a batch size of 30 make two batches of 20: F101 to F120 and F121 to F140.
  const EntryContext context = records_context((rig.dir / "c").string(), 40, "doc", 101);
  EventLog events;
  rig.cycle().run_analysis_cycle_for_entry_context(rig.dir / "c", context, {events.handler(), "m"});
  std::vector<std::vector<std::string>> ids;
  for (const RecordedRequest& r : rig.server.requests_to("/chat/completions")) {
    std::vector<std::string> batch;
    for (const auto& e : read_analyst_view(r).entries) batch.push_back(e.id);
    ids.push_back(batch);
  }
  // The two requests may arrive in either order; sorting by id puts the lower batch first.
  std::sort(ids.begin(), ids.end());
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[0].front(), "F101");
  EXPECT_EQ(ids[0].back(), "F120");
  EXPECT_EQ(ids[1].front(), "F121");
  EXPECT_EQ(ids[1].back(), "F140");
  const Json merged = events.of("validation_pass").back()["items"];
  ASSERT_EQ(merged.size(), 40u);
  for (std::size_t i = 0; i < 40; ++i) EXPECT_EQ(merged[i]["entry_id"], numbered_entry_id(101 + i));
}

TEST(AnalysisCycle, TheMergedFolderResultFollowsTheFolderAsItIsAtTheEnd) {
  LoopRig rig(Vars{{"QUORVANE_SCAN_BATCH_SIZE", "30"}});
  rig.server.add_rule(analyst_rule({}));
  const std::string folder = make_folder(rig, 40);
  EventLog events;
  events.on_event = [&](const std::string& type, const Json&) {
    // The split event comes once, after the batches are planned and before they are merged, so the
    // folder changes exactly once, between those two steps.
    if (type != "batch_split") return;
    rig.dir.write("scan/zz_new.txt", "new");
    std::filesystem::remove(rig.dir / ("scan/" + file_name(0)));
  };
  auto lines = rig.cycle().run_analysis_cycle(folder, {events.handler(), "m"});
  ASSERT_TRUE(lines);
  const auto got = split_lines(*lines);
  // One file is removed and one added, so the count is again 40. The removed file's line is
  // dropped even though it was in a batch, and the new file, which no batch saw, gets a
  // placeholder. Its name begins with "zz" so that it sorts last.
  ASSERT_EQ(got.size(), 40u);
  EXPECT_EQ(got[0], file_name(1) + " | file | 资料 | " + file_name(1) + " 的内容摘要");
  EXPECT_EQ(got[39], "zz_new.txt |  | 待判断 | 分析未覆盖，需手动确认");
}

TEST(AnalysisCycle, NothingToAnalyseAsksNoModel) {
  LoopRig rig;
  // A folder holding nothing but a hidden file counts as empty.
  rig.dir.write("empty/.hidden", "h");
  EventLog events;
  // The comparison with a filled optional matters: an empty folder is a valid empty result, not
  // the nullopt of a run that failed.
  EXPECT_EQ(rig.cycle().run_analysis_cycle(rig.dir / "empty", {events.handler(), "m"}), std::optional<std::string>(""));
  EXPECT_EQ(
      rig.cycle().run_analysis_cycle_for_entry_context(rig.dir / "empty", EntryContext{}, {events.handler(), "m"}), "");
  EXPECT_EQ(rig.server.request_count(), 0u);
  EXPECT_TRUE(events.events().empty());
  EXPECT_TRUE(rig.debug_kinds().empty());
}

TEST(AnalysisCycle, CancellationWhileBatchesRunWaitsForThemAndLeavesNoThread) {
  LoopRig rig(Vars{{"QUORVANE_SCAN_WORKERS", "2"}});
  // The delay is far longer than the test should take, so the requests end through the
  // cancellation and not through an answer.
  rig.server.add_rule(analyst_rule({{"delay_ms", 60000}}));
  // 250 records make three batches. With two workers, the third is still queued when the scan is
  // cancelled.
  const EntryContext context = records_context((rig.dir / "c").string(), 250);
  auto cancel = std::make_shared<ai::CancelToken>();
  EventLog events;
  // Taken once the rig and its server exist but before the canceller starts, so the later
  // comparison counts neither as a leak.
  const std::size_t threads_before = threads_of_process();
  std::thread canceller([&] {
    // Waits until both workers have a request open; cancelling earlier could stop a batch before
    // it reached the model, and the counts below would vary.
    rig.server.wait_for_requests(2);
    cancel->cancel();
  });
  try {
    rig.cycle().run_analysis_cycle_for_entry_context(rig.dir / "c", context, {events.handler(), "m", "s1", cancel});
    ADD_FAILURE() << "not cancelled";
  } catch (const AnalysisError& e) {
    EXPECT_EQ(e.kind(), AnalysisError::Kind::Cancelled);
  }
  // Joined before the threads are counted, as the canceller would otherwise be one of them.
  canceller.join();
  // The scripted server runs in this process: its threads for the two cut
  // requests end once they see the client gone.
  EXPECT_TRUE(eventually([&] { return threads_of_process() == threads_before; })) << threads_of_process();
  EXPECT_EQ(rig.server.requests_to("/chat/completions").size(), 2u) << "the third batch never started";
  EXPECT_EQ(events.of("model_wait_end").size(), 2u) << "both running batches ended before the call returned";
  // Batches cut short by a cancellation are not reported as failed, so a listener sees no progress
  // event for them.
  EXPECT_TRUE(events.of("batch_progress").empty());
}

}  // namespace
}  // namespace quorvane::analysis
