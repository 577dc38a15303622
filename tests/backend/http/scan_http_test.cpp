// Scans over HTTP against the standalone scripted model server: the route,
// its events on the session stream, the automatic plan after it, a second
// start while the thread runs, and the ways a scan can end.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/backend/http/scan_fixture.h"
#include "tests/support/event_stream_reader.h"
#include "backend/shared/built_from.h"

namespace quorvane::testing {
namespace {

bool contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

TEST(ScanHttp, AScanStreamsItsProgressAndEndsWithAPlan) {
  ScanProject p;
  // Held answers keep the scan running while the second start is tried.
  p.models.use(Json::array({planner(), analyst({{"hold", "scan"}})}));
  const fs::path folder = p.folder("work", 5);
  const std::string id = p.session(folder);
  StreamReader stream(p.service->port(), "/api/sessions/" + id + "/events", false);
  ASSERT_TRUE(stream.wait_for("event: session.snapshot\n"));

  const Reply started = p.post("/api/sessions/" + id + "/scan");
  ASSERT_EQ(started.status, 200) << started.text;
  EXPECT_EQ(started.body["session_id"], id);
  EXPECT_EQ(started.body["session_snapshot"]["stage"], "scanning");
  EXPECT_EQ(started.body["session_snapshot"]["scanner_progress"]["total_count"], 5);
  // The scan's thread may already be past the listing when the reply is built.
  const std::string message = started.body["session_snapshot"]["scanner_progress"]["message"].get<std::string>();
  EXPECT_TRUE(message == "正在读取目录结构" || message == "正在分析目录内容") << message;

  const Reply again = p.post("/api/sessions/" + id + "/scan");
  EXPECT_EQ(again.status, 409) << again.text;
  EXPECT_EQ(again.body["error_code"], "SESSION_STAGE_CONFLICT");
  EXPECT_EQ(again.body["session_snapshot"]["stage"], "scanning");
  p.models.release("scan");

  ASSERT_TRUE(stream.wait_for("event: plan.updated\n")) << stream.text();
  const auto types = stream.event_types();
  for (const char* t : {"scan.started", "scan.action", "scan.progress", "scan.completed", "plan.updated"})
    EXPECT_TRUE(contains(types, t)) << t << " in " << stream.text().substr(0, 2000);
  const auto at = [&](const char* t) { return std::find(types.begin(), types.end(), t) - types.begin(); };
  EXPECT_LT(at("scan.started"), at("scan.progress"));
  EXPECT_LT(at("scan.progress"), at("scan.completed"));
  EXPECT_LT(at("scan.completed"), at("plan.updated"));

  const Json s = p.wait_settled(id);
  EXPECT_TRUE(s["stage"] == "planning" || s["stage"] == "ready_for_precheck") << s["stage"];
  EXPECT_EQ(s["scanner_progress"]["status"], "completed");
  EXPECT_EQ(s["scanner_progress"]["processed_count"], 5);
  EXPECT_EQ(s["scanner_progress"]["message"], "已完成单线程扫描分析");
  EXPECT_EQ(s["scanner_progress"]["recent_analysis_items"].size(), 5u);
  EXPECT_TRUE(s["last_error"].is_null()) << s["last_error"];
  std::string lines;
  for (std::size_t i = 0; i < 5; ++i)
    lines +=
        (i ? "\n" : "") + ScanProject::file_name(i) + " | file | 资料 | " + ScanProject::file_name(i) + " 的内容摘要";
  EXPECT_EQ(p.stored(id)["scan_lines"], lines);
  ASSERT_EQ(s["plan_snapshot"]["items"].size(), 5u) << s["plan_snapshot"].dump();
  EXPECT_EQ(s["plan_snapshot"]["items"][0]["source_relpath"], "file_000.txt");
  EXPECT_FALSE(s["messages"].empty());
  EXPECT_FALSE(p.service->call("GET", "/api/sessions/" + id).body["session_snapshot"]["assistant_message"].is_null());
}

// Folders above 30 entries are scanned in batches (of 30 here).
TEST(ScanHttp, HowAScanEnds) {
  ScanProject p(Env{{"QUORVANE_SCAN_BATCH_SIZE", "30"}, {"QUORVANE_SCAN_WORKERS", "4"}});
  struct Case {
    const char* name;
    std::size_t files;
    Json rules;
    std::string stage;
    std::function<void(const Json&)> check;
    // Runs while the batches are answered (slowly).
    std::function<void(ScanProject&, const fs::path&)> during = [](ScanProject&, const fs::path&) {};
  };
  const Case cases[] = {
      {"an empty folder", 0, Json::array({analyst()}), "completed",
       [](const Json& s) {
         EXPECT_EQ(s["integrity_flags"]["empty_scan_result"], true);
         EXPECT_EQ(s["assistant_message"]["content"], "当前目录为空，没有可整理的文件。");
         EXPECT_EQ(s["summary"], "当前目录为空，无需整理");
         EXPECT_EQ(s["scanner_progress"]["message"], "目录为空，无需整理");
         EXPECT_EQ(s["scanner_progress"]["total_count"], 0);
       }},
      {"every batch refused", 40,
       Json::array({analyst({{"fail", Json::array({{{"contains", ""}, {"status", 401}, {"times", -1}}})}})}),
       "interrupted",
       [](const Json& s) {
         const std::string error = s["last_error"];
         EXPECT_TRUE(error.starts_with("扫描失败批次过多")) << error;
         EXPECT_NE(error.find("模型服务请求失败（HTTP 401）"), std::string::npos) << error;
         EXPECT_EQ(s["scanner_progress"]["status"], "failed");
         EXPECT_EQ(s["scanner_progress"]["message"], error);
         EXPECT_TRUE(s["plan_snapshot"]["items"].empty());
       }},
      // One run (up to 30 entries): the model service's own failure.
      {"a small folder with a refused key", 5,
       Json::array({analyst({{"fail", Json::array({{{"contains", ""}, {"status", 401}, {"times", -1}}})}})}),
       "interrupted",
       [](const Json& s) {
         EXPECT_EQ(s["last_error"], "模型服务请求失败（HTTP 401）");
         EXPECT_EQ(s["scanner_progress"]["status"], "failed");
       }},
      // Entries that appear while the batches run are covered by none.
      {"two entries no batch covered", 40, Json::array({analyst({{"hold", "batches"}})}), "interrupted",
       [](const Json& s) {
         EXPECT_EQ(s["last_error"], "扫描结果不完整：2 项未成功分析。请稍后重试或降低并发后重新扫描。");
         EXPECT_EQ(s["integrity_flags"]["scan_incomplete"], true);
         EXPECT_EQ(s["integrity_flags"]["scan_placeholder_count"], 2);
         EXPECT_EQ(s["integrity_flags"]["scan_unrecovered_failed_batches"], false);
         EXPECT_EQ(s["scanner_progress"]["placeholder_count"], 2);
         EXPECT_EQ(s["scanner_progress"]["processed_count"], 42);
         EXPECT_TRUE(s["plan_snapshot"]["items"].empty());
       },
       [](ScanProject& p, const fs::path& folder) {
         // Once the batches are asked for, the folder's entries are fixed.
         eventually([&] { return p.models.get("/_scripted/stats")["requests"] != 0; });
         std::ofstream(folder / "zz_a.txt") << "a";
         std::ofstream(folder / "zz_b.txt") << "b";
         p.models.release("batches");
       }},
  };
  int k = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    p.models.use(c.rules);
    const fs::path folder = p.folder("case-" + std::to_string(++k), c.files);
    const std::string id = p.session(folder);
    ASSERT_EQ(p.post("/api/sessions/" + id + "/scan").status, 200);
    c.during(p, folder);
    const Json s = p.wait_until(id, [](const Json& s) { return s["stage"] != "scanning"; });
    EXPECT_EQ(s["stage"], c.stage);
    c.check(s);
  }
}

// The page's bar follows `processed_count`: over a scan of three batches it
// never goes back (each batch's own validation pass used to set it to one
// short of the total, the batch's completion then to its share).
TEST(ScanHttp, ABatchedScansProcessedCountNeverGoesBack) {
  ScanProject p(Env{{"QUORVANE_SCAN_BATCH_SIZE", "30"}, {"QUORVANE_SCAN_WORKERS", "2"}});
  p.models.use(Json::array({planner(), analyst()}));
  const fs::path folder = p.folder("batches", 75);
  const std::string id = p.session(folder);
  StreamReader stream(p.service->port(), "/api/sessions/" + id + "/events", false);
  ASSERT_TRUE(stream.wait_for("event: session.snapshot\n"));
  ASSERT_EQ(p.post("/api/sessions/" + id + "/scan").status, 200);
  ASSERT_TRUE(stream.wait_for_event("scan.completed")) << stream.text().substr(0, 2000);

  std::vector<long long> counts;
  const std::string all = stream.text();
  for (std::size_t at = all.find("\ndata: "); at != std::string::npos; at = all.find("\ndata: ", at + 1)) {
    const std::size_t start = at + 7;
    const std::size_t end = all.find('\n', start);
    if (end == std::string::npos) break;  // an event still arriving after scan.completed
    const Json event = Json::parse(all.substr(start, end - start));
    if (event.value("event_type", "") == "session.snapshot") continue;
    const Json* progress =
        event.contains("session_snapshot") ? &event["session_snapshot"]["scanner_progress"] : nullptr;
    if (progress && progress->is_object() && progress->contains("processed_count"))
      counts.push_back((*progress)["processed_count"].get<long long>());
  }
  ASSERT_GE(counts.size(), 4u) << all.substr(0, 2000);
  EXPECT_TRUE(std::is_sorted(counts.begin(), counts.end())) << Json(counts).dump();
  EXPECT_EQ(counts.back(), 75);
  const Json s = p.wait_settled(id);
  EXPECT_EQ(s["scanner_progress"]["batch_count"], 3) << s["scanner_progress"].dump();
  EXPECT_EQ(s["scanner_progress"]["processed_count"], 75);
}

// The stop button: abandoning a scanning session while the model holds its
// request (one run, and batches on several workers) cancels the scan, waits
// for its thread and abandons; the folder takes a new session at once. The
// abandon call's own read time-out is the hang guard.
TEST(ScanHttp, AbandonStopsAScanWhoseModelRequestHangs) {
  ScanProject p(Env{{"QUORVANE_SCAN_BATCH_SIZE", "30"}, {"QUORVANE_SCAN_WORKERS", "4"}});
  // The analyst answers after ten minutes: for this test, never.
  p.models.use(Json::array({planner(), analyst({{"delay_ms", 600000}})}));
  const struct {
    const char* name;
    std::size_t files;
  } cases[] = {{"one run", 5}, {"batches", 40}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = p.folder(std::string("stop-") + c.name, c.files);
    const std::string id = p.session(folder);
    StreamReader stream(p.service->port(), "/api/sessions/" + id + "/events", false);
    ASSERT_TRUE(stream.wait_for("event: session.snapshot\n"));
    const std::size_t seen = p.models.answered_by("analyst");
    ASSERT_EQ(p.post("/api/sessions/" + id + "/scan").status, 200);
    ASSERT_TRUE(p.models.wait_for_request("analyst", seen)) << "the scan never asked the model";

    const auto asked = std::chrono::steady_clock::now();
    const Reply abandoned = p.post("/api/sessions/" + id + "/abandon");
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
    std::printf("# abandon of a scan with a hanging model request (%s) answered in %lld ms\n", c.name,
                static_cast<long long>(took.count()));
    ASSERT_EQ(abandoned.status, 200) << abandoned.text;
    const Json& s = abandoned.body["session_snapshot"];
    EXPECT_EQ(s["stage"], "abandoned");
    EXPECT_TRUE(s["last_error"].is_null()) << "a stop the user asked for is no failure: " << s["last_error"];
    EXPECT_EQ(s["scanner_progress"]["status"], "cancelled");
    EXPECT_EQ(p.stored(id)["stage"], "abandoned");
    EXPECT_EQ(p.stored(id)["scanner_progress"]["status"], "cancelled") << "the scan thread saved nothing after";
    // The page sees one change: no interrupted or failed scan on the way.
    ASSERT_TRUE(stream.wait_for("event: session.abandoned\n"));
    for (const char* t : {"session.error", "session.interrupted", "scan.completed"})
      EXPECT_FALSE(contains(stream.event_types(), t)) << t;

    const std::string next = p.session(folder);
    EXPECT_FALSE(next.empty());
    EXPECT_NE(next, id);
  }
}

// The preview the analysis hands the model for a PDF that only names the
// standard Chinese font (as office tools write them) holds its text, not
// boxes: the PDF library reads it with its encoding data.
TEST(ScanHttp, APdfWhoseChineseFontIsNotEmbeddedIsReadInItsPreview) {
  ScanProject p;
  // The analyst first reads every entry, then submits.
  p.models.use(Json::array({planner(), analyst({{"read", 1}})}));
  const fs::path folder = p.folder("report", 1);
  fs::copy_file(std::string(quorvane::built_source_dir()) + "/tests/backend/analysis/data/cjk_fonts_not_embedded.pdf",
                folder / "季度报告.pdf");
  const std::string id = p.session(folder);
  ASSERT_EQ(p.post("/api/sessions/" + id + "/scan").status, 200);
  const Json s = p.wait_settled(id);
  EXPECT_EQ(s["scanner_progress"]["status"], "completed") << s["last_error"];

  std::string previews;
  for (const Json& r : p.models.get("/_scripted/requests")) {
    if (r.value("rule", "") != "analyst") continue;
    for (const Json& m : r["json"].value("messages", Json::array()))
      if (m.value("role", "") == "tool") previews += m.value("content", "") + "\n";
  }
  ASSERT_NE(previews.find("季度报告.pdf"), std::string::npos) << "the model read no preview of the PDF:\n" << previews;
  EXPECT_NE(previews.find("季度报告 2024"), std::string::npos) << previews;
  EXPECT_EQ(previews.find("■"), std::string::npos) << previews;
}

TEST(ScanHttp, StartRefusals) {
  ScanProject p;
  p.models.use(Json::array({planner(), analyst()}));
  const std::string id = p.session(p.folder("work", 2));
  struct Case {
    const char* name;
    std::string stage;
    std::string stale_reason;
    int status;
    std::string code;
  };
  const Case cases[] = {
      {"ready for precheck", "ready_for_precheck", "", 409, "SESSION_STAGE_CONFLICT"},
      {"abandoned", "abandoned", "", 409, "SESSION_STAGE_CONFLICT"},
      {"an incompatible plan", "stale", "planning_schema_incompatible", 409, "SESSION_STAGE_CONFLICT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json record = p.stored(id);
    record["stage"] = c.stage;
    record["stale_reason"] = c.stale_reason.empty() ? Json(nullptr) : Json(c.stale_reason);
    write_json(p.project / "output/sessions" / (id + ".json"), record);
    const Reply r = p.post("/api/sessions/" + id + "/scan");
    EXPECT_EQ(r.status, c.status) << r.text;
    EXPECT_EQ(r.body["error_code"], c.code);
    EXPECT_EQ(p.stored(id)["stage"], c.stage) << "nothing changed";
  }
  const Reply missing = p.post("/api/sessions/ffffffffffffffffffffffffffffffff/scan");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, (Json{{"detail", "SESSION_NOT_FOUND"}}));
}

}  // namespace
}  // namespace quorvane::testing
