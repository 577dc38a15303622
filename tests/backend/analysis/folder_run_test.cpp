// A whole folder analysis against the standalone scripted model server (a
// process of its own, as end-to-end runs use it): 120 files in four batches
// of 30 on three workers; every file gets its line, each batch covers the
// expected files, and the server never answers more than three at once.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <thread>

#include "tests/backend/analysis/loop_fixture.h"
#include "tests/support/child_process.h"

namespace quorvane::analysis {
namespace {

using testing_support::EventLog;
using testing_support::file_name;
using testing_support::LoopRig;
using testing_support::split_lines;
using testing_support::Vars;

// A status other than 200 is recorded as a failure but does not stop here, so the body is still
// parsed and one that is not JSON throws and ends the calling test.
Json get_json(const std::string& url) {
  ai::ClientOptions options;
  ai::RawReply reply = ai::send_request(options, "GET", url, nullptr);
  EXPECT_EQ(reply.status, 200) << url;
  return Json::parse(reply.body);
}

TEST(FolderRun, OneHundredTwentyFilesAgainstTheStandaloneServer) {
  // 120 files at 30 to a batch give four batches for three workers, so one batch has to wait until
  // a worker is free.
  LoopRig rig(Vars{{"QUORVANE_SCAN_BATCH_SIZE", "30"}, {"QUORVANE_SCAN_WORKERS", "3"}});
  for (std::size_t i = 0; i < 120; ++i) rig.dir.write("scan/" + file_name(i), "第 " + std::to_string(i) + " 号文件");
  // The 40 ms delay keeps each answer open long enough for batches to meet at the server, which
  // gives the in-flight peak read below something to measure.
  rig.dir.write("script.json", R"({"rules": [{"name": "analyst", "analyst": {"delay_ms": 40}}]})");

  const auto port_file = rig.dir / "port";
  quorvane::testing::ChildProcess server(
      quorvane::testing::built_program("scripted_model_server"), {}, rig.dir / "server.out",
      {"--script", (rig.dir / "script.json").string(), "--port-file", port_file.string()});
  std::string port;
  // The file is reopened on each attempt, because the server process writes it at a time of its
  // own; an empty line counts as not ready.
  quorvane::testing::eventually([&] {
    std::ifstream in(port_file);
    std::getline(in, port);
    return !port.empty();
  });
  ASSERT_FALSE(port.empty()) << "the server did not start";
  const std::string root = "http://127.0.0.1:" + port;
  // This must be set before the cycle runs: the rig's client callback uses its in-process server
  // as long as base_url is empty.
  rig.base_url = root + "/v1";

  EventLog events;
  auto lines = rig.cycle().run_analysis_cycle(rig.dir / "scan", {events.handler(), "analysis-m", "s120"});
  ASSERT_TRUE(lines);
  const auto got = split_lines(*lines);
  ASSERT_EQ(got.size(), 120u);
  for (std::size_t i = 0; i < 120; ++i)
    EXPECT_EQ(got[i], file_name(i) + " | file | 资料 | " + file_name(i) + " 的内容摘要");

  EXPECT_EQ(events.of("batch_split").at(0), (Json{{"total_entries", 120}, {"batch_count", 4}, {"worker_count", 3}}));
  const auto progress = events.of("batch_progress");
  ASSERT_EQ(progress.size(), 4u);
  // Batches may finish in any order, so the indexes are collected in a set and each event is
  // checked by its own index.
  std::set<std::size_t> seen;
  for (const Json& p : progress) {
    const std::size_t b = p["batch_index"];
    seen.insert(b);
    EXPECT_EQ(p["status"], "completed");
    ASSERT_EQ(p["items"].size(), 30u);
    // Batches are consecutive slices of the sorted names: item 5 of batch 2 is 2 * 30 + 5,
    // file_065.txt.
    for (std::size_t k = 0; k < 30; ++k) EXPECT_EQ(p["items"][k]["entry_name"], file_name(b * 30 + k));
  }
  EXPECT_EQ(seen, (std::set<std::size_t>{0, 1, 2, 3}));

  const Json stats = get_json(root + "/_scripted/stats");
  // Exactly one request per batch, so a retry or a second round would show here.
  EXPECT_EQ(stats["requests"], 4);
  EXPECT_LE(stats["max_in_flight"].get<int>(), 3);
  EXPECT_GE(stats["max_in_flight"].get<int>(), 1);
  for (const Json& request : get_json(root + "/_scripted/requests")) EXPECT_EQ(request["rule"], "analyst");
}

}  // namespace
}  // namespace quorvane::analysis
