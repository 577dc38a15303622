// The scans that run on the request thread (the root discovery of an
// incremental session, the target confirmation, refresh) and a scan cut off
// by the service's death.
#include <gtest/gtest.h>

#include <signal.h>

#include "backend/shared/clock.h"
#include "tests/backend/http/scan_fixture.h"
#include "tests/support/wait.h"

namespace quorvane::testing {
namespace {

std::vector<std::string> item_paths(const Json& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.value("source_relpath", ""));
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<Json> debug_records(const ScanProject& p, const std::string& kind) {
  std::vector<Json> out;
  std::ifstream in(p.project / "logs/backend/debug.jsonl");
  std::string line;
  while (std::getline(in, line)) {
    Json r = Json::parse(line, nullptr, false);
    if (r.is_object() && r.value("kind", "") == kind) out.push_back(r);
  }
  return out;
}

// An incremental session whose targets were never chosen (as sessions of
// older versions are stored): the scan lists the top level, the pick scans
// the rest, and a refresh after a chosen folder vanished asks again.
TEST(ScanFlows, IncrementalDiscoveryConfirmationAndRefresh) {
  ScanProject p(Env{{"DEBUG_MODE", "true"}});
  p.models.use(Json::array({planner(Json::array({{{"content", "已归入。"}, {"diff", "all"}}})), analyst()}));
  const fs::path w = p.dir / "w";
  p.dir.write("w/Photos/p.jpg", "x");
  p.dir.write("w/Music/m.mp3", "x");
  p.dir.write("w/a.txt", "a");
  p.dir.write("w/b.txt", "b");
  const std::string id = p.session(
      w, {{"organize_method", "assign_into_existing_categories"}, {"target_directories", {(w / "Photos").string()}}});
  p.edit_stored(id, [](Json& r) {
    r["selected_target_directories"] = Json::array();
    r["selected_target_directory_details"] = Json::array();
    r["incremental_selection"] = Json::object();
  });

  const Reply scanned = p.post("/api/sessions/" + id + "/scan");
  ASSERT_EQ(scanned.status, 200) << scanned.text;
  Json s = scanned.body["session_snapshot"];
  EXPECT_EQ(s["stage"], "selecting_incremental_scope");
  EXPECT_EQ(s["incremental_selection"]["root_directory_options"], (Json{"Music", "Photos"}));
  EXPECT_EQ(s["incremental_selection"]["status"], "pending");
  EXPECT_EQ(s["scanner_progress"]["message"], "已发现 4 个根目录条目，请先选择目标目录。");
  EXPECT_EQ(p.models.get("/_scripted/stats")["requests"], 0) << "the top level is listed without the model";

  const std::string confirm = "/api/sessions/" + id + "/confirm-targets";
  const struct {
    Json picked;
    std::string code;
  } refusals[] = {{Json::array(), "INCREMENTAL_TARGETS_EMPTY"},
                  {Json{"  ", "/"}, "INCREMENTAL_TARGETS_EMPTY"},
                  {Json{"Videos"}, "INCREMENTAL_TARGET_DIR_NOT_FOUND"}};
  for (const auto& r : refusals) {
    const Reply refused = p.post(confirm, {{"selected_target_dirs", r.picked}});
    EXPECT_EQ(refused.status, 409) << refused.text;
    EXPECT_EQ(refused.body["error_code"], r.code) << r.picked;
    EXPECT_EQ(refused.body["session_snapshot"]["stage"], "selecting_incremental_scope");
  }

  const Reply picked =
      p.post("/api/sessions/" + id + "/incremental-selection", {{"selected_target_dirs", {" Photos/ ", "Photos"}}});
  ASSERT_EQ(picked.status, 200) << picked.text;
  s = picked.body["session_snapshot"];
  EXPECT_FALSE(picked.body["assistant_message"].is_null());
  EXPECT_TRUE(s["stage"] == "planning" || s["stage"] == "ready_for_precheck") << s["stage"];
  EXPECT_EQ(s["incremental_selection"]["target_directories"], (Json{"Photos"}));
  EXPECT_EQ(s["incremental_selection"]["pending_items_count"], 3);
  EXPECT_EQ(s["incremental_selection"]["source_scan_completed"], true);
  EXPECT_EQ(item_paths(s["plan_snapshot"]["items"]), (std::vector<std::string>{"Music", "a.txt", "b.txt"}));
  const std::string lines = p.stored(id)["scan_lines"];
  EXPECT_EQ(lines.find("Photos"), std::string::npos) << lines;

  // Not refreshable while planning; not confirmable once confirmed.
  EXPECT_EQ(p.post("/api/sessions/" + id + "/refresh").body["error_code"], "SESSION_STAGE_CONFLICT");
  EXPECT_EQ(p.post(confirm, {{"selected_target_dirs", {"Photos"}}}).body["error_code"], "SESSION_STAGE_CONFLICT");

  p.edit_stored(id, [](Json& r) { r["stage"] = "interrupted"; });
  fs::remove_all(w / "Photos");
  const Reply refreshed = p.post("/api/sessions/" + id + "/refresh");
  ASSERT_EQ(refreshed.status, 200) << refreshed.text;
  s = refreshed.body["session_snapshot"];
  EXPECT_EQ(s["stage"], "selecting_incremental_scope");
  EXPECT_TRUE(s["messages"].empty());
  EXPECT_TRUE(s["plan_snapshot"]["items"].empty());
  EXPECT_EQ(s["incremental_selection"]["status"], "pending");
  EXPECT_EQ(s["incremental_selection"]["root_directory_options"], (Json{"Music"}));
  const auto refreshed_debug = debug_records(p, "session.refreshed");
  ASSERT_FALSE(refreshed_debug.empty());
  EXPECT_EQ(refreshed_debug.back()["payload"]["reason"], "target_dirs_changed");

  // A folder with nothing left to place once its only folder is the target.
  fs::remove(w / "a.txt");
  fs::remove(w / "b.txt");
  const Reply only_target = p.post(confirm, {{"selected_target_dirs", {"Music"}}});
  EXPECT_EQ(only_target.status, 409);
  EXPECT_EQ(only_target.body["error_code"], "INCREMENTAL_SOURCE_EMPTY");
  EXPECT_EQ(only_target.body["session_snapshot"]["stage"], "selecting_incremental_scope");
}

// A refresh keeps the moves whose items still exist and lists the vanished
// ones; what the planner says afterwards does not bring them back.
TEST(ScanFlows, RefreshKeepsWhatStillExists) {
  ScanProject p;
  p.models.use(Json::array({planner(), analyst()}));
  const fs::path w = p.folder("w", 3);
  const std::string id = p.session(w);
  ASSERT_EQ(p.post("/api/sessions/" + id + "/scan").status, 200);
  Json s = p.wait_settled(id);
  ASSERT_EQ(s["plan_snapshot"]["items"].size(), 3u) << s.dump();

  const Reply refused = p.post("/api/sessions/" + id + "/refresh");
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body["error_code"], "SESSION_STAGE_CONFLICT");

  p.edit_stored(id, [](Json& r) { r["stage"] = "interrupted"; });
  fs::remove(w / ScanProject::file_name(1));
  const Reply r = p.post("/api/sessions/" + id + "/refresh");
  ASSERT_EQ(r.status, 200) << r.text;
  s = r.body["session_snapshot"];
  EXPECT_TRUE(s["stage"] == "planning" || s["stage"] == "ready_for_precheck") << s["stage"];
  ASSERT_EQ(s["plan_snapshot"]["invalidated_items"].size(), 1u);
  EXPECT_EQ(s["plan_snapshot"]["invalidated_items"][0]["source_relpath"], ScanProject::file_name(1));
  EXPECT_EQ(s["plan_snapshot"]["invalidated_items"][0]["status"], "invalidated");
  EXPECT_EQ(s["integrity_flags"]["has_invalidated_items"], true);
  EXPECT_EQ(s["integrity_flags"]["is_stale"], false);
  EXPECT_EQ(item_paths(s["plan_snapshot"]["items"]),
            (std::vector<std::string>{ScanProject::file_name(0), ScanProject::file_name(2)}));
  Json moves = Json::array();
  const Json stored = p.stored(id);
  for (const auto& m : stored["pending_plan"]["moves"]) moves.push_back(m["source"]);
  EXPECT_EQ(moves, (Json{ScanProject::file_name(0), ScanProject::file_name(2)}));

  // An analysis that fails entirely is a failure: the plan stays as it was.
  p.edit_stored(id, [](Json& r) { r["stage"] = "stale"; });
  const Json plan_before = p.stored(id)["pending_plan"];
  p.models.use(Json::array({analyst({{"fail", Json::array({{{"contains", ""}, {"status", 401}, {"times", -1}}})}})}));
  const Reply failed = p.post("/api/sessions/" + id + "/refresh");
  EXPECT_EQ(failed.status, 500) << failed.text;
  const Json after = p.stored(id);
  EXPECT_EQ(after["stage"], "interrupted");
  EXPECT_EQ(after["last_error"], "模型服务请求失败（HTTP 401）");
  EXPECT_EQ(after["pending_plan"], plan_before);
}

// An unattended session is prechecked and executed after its background
// scan; a refresh plans again but runs no
// precheck or execution inside its scan, so what it saves afterwards cannot
// be an older copy written over an execution.
TEST(ScanFlows, UnattendedSessionsAdvanceAfterTheScanButNotInARefresh) {
  ScanProject p;
  p.models.use(Json::array({planner(Json::array({{{"content", "已归入。"}, {"diff", "all"}}})), analyst()}));
  const fs::path w = p.dir / "w";
  p.dir.write("w/Docs/old.txt", "o");
  p.dir.write("w/a.txt", "a");
  const std::string docs = (w / "Docs").string();
  const std::string id =
      p.session(w, {{"organize_method", "assign_into_existing_categories"},
                    {"unattended", true},
                    {"target_directories", {docs}},
                    {"target_directory_details", {{{"path", docs}, {"label", "文档"}, {"description", "各类文档"}}}}});
  ASSERT_FALSE(id.empty());
  ASSERT_EQ(p.post("/api/sessions/" + id + "/scan").status, 200);
  Json s = p.wait_until(id, [](const Json& s) { return s["stage"] == "completed" || s["stage"] == "interrupted"; });
  ASSERT_EQ(s["stage"], "completed") << s["last_error"] << s["precheck_summary"].dump();
  EXPECT_TRUE(fs::exists(w / "Docs/a.txt"));

  p.edit_stored(id, [](Json& r) {
    r["stage"] = "interrupted";
    r["precheck_summary"] = nullptr;
  });
  p.dir.write("w/b.txt", "b");
  const Reply r = p.post("/api/sessions/" + id + "/refresh");
  ASSERT_EQ(r.status, 200) << r.text;
  s = r.body["session_snapshot"];
  EXPECT_TRUE(s["stage"] == "planning" || s["stage"] == "ready_for_precheck") << s["stage"];
  EXPECT_TRUE(s["precheck_summary"].is_null()) << "no precheck inside the refresh";
  EXPECT_TRUE(fs::exists(w / "b.txt")) << "nothing was executed";
  EXPECT_EQ(p.stored(id)["stage"], s["stage"]);
}

// The service killed in the middle of a scan: the next run finds the
// session interrupted (once the scan's grace has passed), resumable, still
// owning its folder lock, and it scans again to a plan.
TEST(ScanFlows, AScanCutOffByAKilledService) {
  ScanProject p;
  p.models.use(Json::array({planner(), analyst({{"hold", "never"}})}));  // the service is killed first
  const fs::path w = p.folder("w", 3);
  const std::string id = p.session(w);
  ASSERT_EQ(p.post("/api/sessions/" + id + "/scan").status, 200);
  ASSERT_TRUE(eventually([&] { return p.models.get("/_scripted/stats")["requests"] != 0; }));
  p.service->process().signal(SIGKILL);
  ASSERT_TRUE(p.service->process().wait_exit().has_value());
  EXPECT_EQ(p.stored(id)["stage"], "scanning");
  // A minute later, as far as the record tells.
  p.edit_stored(
      id, [](Json& r) { r["updated_at"] = utc_timestamp(std::chrono::system_clock::now() - std::chrono::minutes(1)); });

  p.models.use(Json::array({planner(), analyst()}));
  p.restart();
  Json s = p.snapshot(id);
  EXPECT_EQ(s["stage"], "interrupted");
  EXPECT_EQ(s["last_error"], "scanning_interrupted");
  EXPECT_EQ(s["integrity_flags"]["interrupted_during"], "scanning");
  EXPECT_EQ(s["scanner_progress"]["status"], "failed") << "no live progress panel for a scan that is gone";
  const fs::path locks = p.project / "output/sessions/locks";
  ASSERT_TRUE(fs::exists(locks));
  std::string owners;
  for (const auto& e : fs::directory_iterator(locks)) owners += read_json(e.path()).dump();
  EXPECT_NE(owners.find(id), std::string::npos) << "the interrupted session keeps its folder: " << owners;

  const Reply resumed = p.post("/api/sessions/" + id + "/resume");
  ASSERT_EQ(resumed.status, 200) << resumed.text;
  EXPECT_EQ(resumed.body["session_snapshot"]["stage"], "interrupted");
  ASSERT_EQ(p.post("/api/sessions/" + id + "/scan").status, 200);
  s = p.wait_settled(id);
  EXPECT_TRUE(s["stage"] == "planning" || s["stage"] == "ready_for_precheck") << s["stage"];
  EXPECT_TRUE(s["last_error"].is_null());
  EXPECT_FALSE(s["integrity_flags"].contains("interrupted_during"));
}

// The service's own stop (quit or restart) in the middle of a scan cancels
// it: the model request in flight ends, the session is left interrupted with
// "scan_cancelled" (the page's text for a scan the service's stop cut off)
// and no live progress, and it scans again to a plan after the restart.
TEST(ScanFlows, AScanCutOffByTheServicesOwnStop) {
  ScanProject p;
  p.models.use(Json::array({planner(), analyst({{"hold", "never"}})}));
  const fs::path w = p.folder("w", 3);
  const std::string id = p.session(w);
  ASSERT_EQ(p.post("/api/sessions/" + id + "/scan").status, 200);
  ASSERT_TRUE(p.models.wait_for_request("analyst", 0));
  p.service->process().signal(SIGTERM);
  const auto status = p.service->process().wait_exit();
  ASSERT_TRUE(status.has_value()) << "the stop waited on the hanging model request";
  EXPECT_EQ(*status, 0);
  const Json stored = p.stored(id);
  EXPECT_EQ(stored["stage"], "interrupted");
  EXPECT_EQ(stored["last_error"], "scan_cancelled");
  EXPECT_EQ(stored["integrity_flags"]["interrupted_during"], "scanning") << "the page's interrupted-scan state";
  EXPECT_EQ(stored["scanner_progress"]["status"], "failed");

  p.models.use(Json::array({planner(), analyst()}));
  p.restart();
  Json s = p.snapshot(id);
  EXPECT_EQ(s["stage"], "interrupted");
  EXPECT_EQ(s["last_error"], "scan_cancelled");
  EXPECT_EQ(s["scanner_progress"]["status"], "failed");
  ASSERT_EQ(p.post("/api/sessions/" + id + "/scan").status, 200);
  s = p.wait_settled(id);
  EXPECT_TRUE(s["stage"] == "planning" || s["stage"] == "ready_for_precheck") << s["stage"];
  EXPECT_TRUE(s["last_error"].is_null());
}

struct CollectionSource {
  std::string type, path, mode;
};

// The sources of a case as the creation request names them.
Json collection_sources(const fs::path& root, const std::vector<CollectionSource>& list) {
  Json sources = Json::array();
  for (const auto& s : list) {
    Json item{{"source_type", s.type}, {"path", (root / s.path).string()}};
    if (!s.mode.empty()) item["directory_mode"] = s.mode;
    sources.push_back(item);
  }
  return sources;
}

// Prechecks the session's plan, which must find every item, and executes
// it; the execution report.
Json precheck_and_execute(ScanProject& p, const std::string& id) {
  const Reply checked = p.post("/api/sessions/" + id + "/precheck");
  EXPECT_EQ(checked.status, 200) << checked.text;
  const Json summary = checked.body["session_snapshot"]["precheck_summary"];
  EXPECT_EQ(checked.body["session_snapshot"]["stage"], "ready_to_execute") << summary.dump(1);
  EXPECT_EQ(summary.dump().find("源项目不存在"), std::string::npos) << summary.dump(1);

  const Reply executed = p.post("/api/sessions/" + id + "/execute", Json{{"confirm", true}});
  EXPECT_EQ(executed.status, 200) << executed.text;
  const Json report = executed.body["session_snapshot"]["execution_report"];
  EXPECT_EQ(report["status"], "success") << report.dump(1);
  return report;
}

// Sources named in a collection: the scanned paths carry an alias per source
// ("a/one.txt"), and precheck and execution must find each item in its own
// folder rather than below a folder named like the alias.
struct CollectionCase {
  const char* name;
  std::vector<std::string> files;         // created under the case's folder
  std::vector<CollectionSource> sources;  // paths relative to the case's folder
  std::vector<std::string> moved;         // what lands in Docs of the case's folder
  std::vector<std::string> gone;          // relative to the case's folder
};

// Writes the case's files under the folder `base` and creates its session; the id.
std::string create_collection(ScanProject& p, const std::string& base, const CollectionCase& c) {
  for (const auto& f : c.files) p.dir.write(base + "/" + f, f);
  const fs::path root = p.dir / base;
  const Reply created =
      p.post("/api/sessions", Json{{"sources", collection_sources(root, c.sources)}, {"output_dir", root.string()}});
  EXPECT_EQ(created.status, 200) << created.text;
  return created.body.value("session_id", "");
}

void expect_moved(const fs::path& root, const CollectionCase& c) {
  for (const auto& m : c.moved) EXPECT_TRUE(fs::exists(root / "Docs" / m)) << m;
  for (const auto& g : c.gone) EXPECT_FALSE(fs::exists(root / g)) << g;
}

TEST(ScanFlows, CollectionSourcesAreFoundAndMovedByPrecheckAndExecution) {
  ScanProject p;
  p.models.use(Json::array({planner(), analyst()}));
  const CollectionCase cases[] = {
      {"two contents folders",
       {"a/one.txt", "b/two.txt"},
       {{"directory", "a", "contents"}, {"directory", "b", "contents"}},
       {"one.txt", "two.txt"},
       {"a/one.txt", "b/two.txt"}},
      {"one contents folder", {"c/three.txt"}, {{"directory", "c", "contents"}}, {"three.txt"}, {"c/three.txt"}},
      {"a file and a contents folder",
       {"d/four.txt", "e/five.txt"},
       {{"file", "d/four.txt", ""}, {"directory", "e", "contents"}},
       {"four.txt", "five.txt"},
       {"d/four.txt", "e/five.txt"}},
      {"a whole folder and a contents folder",
       {"f/inner.txt", "g/six.txt"},
       {{"directory", "f", "atomic"}, {"directory", "g", "contents"}},
       {"f/inner.txt", "six.txt"},
       {"f", "g/six.txt"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string base = "collection_" + std::to_string(++n);
    const fs::path root = p.dir / base;
    const std::string id = create_collection(p, base, c);
    ASSERT_FALSE(id.empty());
    ASSERT_EQ(p.post("/api/sessions/" + id + "/scan").status, 200);
    Json s = p.wait_settled(id);
    ASSERT_TRUE(s["stage"] == "planning" || s["stage"] == "ready_for_precheck") << s["stage"] << s["last_error"];

    const Json report = precheck_and_execute(p, id);
    EXPECT_EQ(report["skipped_count"], 0) << report.dump(1);
    EXPECT_EQ(report["success_count"], c.moved.size() + 1) << report.dump(1);  // and the Docs folder
    expect_moved(root, c);
  }
}

// The same collections with the service killed during the first plan: the
// next run finds the plan interrupted, and the rescan it offers reads the
// record from the store, whose items must still be found in their own folders.
TEST(ScanFlows, CollectionSourcesAreFoundByTheRescanAfterARestart) {
  ScanProject p;
  const CollectionCase cases[] = {
      {"one contents folder",
       {"c/three.txt", "c/seven.txt"},
       {{"directory", "c", "contents"}},
       {"three.txt", "seven.txt"},
       {"c/three.txt", "c/seven.txt"}},
      {"one whole folder", {"w/inner.txt"}, {{"directory", "w", "atomic"}}, {"w/inner.txt"}, {"w"}},
      {"a file, a contents folder and a whole folder",
       {"d/four.txt", "e/five.txt", "f/inner.txt"},
       {{"file", "d/four.txt", ""}, {"directory", "e", "contents"}, {"directory", "f", "atomic"}},
       {"four.txt", "five.txt", "f/inner.txt"},
       {"d/four.txt", "e/five.txt", "f"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string base = "reread_" + std::to_string(++n);
    const fs::path root = p.dir / base;
    const std::string id = create_collection(p, base, c);
    ASSERT_FALSE(id.empty());

    // The automatic plan waits on the model until the service is gone.
    p.models.use(Json::array({planner(Json::array({{{"content", "稍等"}, {"delay_ms", 60000}}})), analyst()}));
    ASSERT_EQ(p.post("/api/sessions/" + id + "/scan").status, 200);
    ASSERT_TRUE(p.models.wait_for_request("planner", 0)) << "the automatic plan did not start";
    p.service->process().signal(SIGKILL);
    ASSERT_TRUE(p.service->process().wait_exit().has_value());
    ASSERT_EQ(p.stored(id)["stage"], "planning");
    p.models.use(Json::array({planner(), analyst()}));
    p.restart();
    ASSERT_EQ(p.snapshot(id)["stage"], "interrupted");
    ASSERT_EQ(p.post("/api/sessions/" + id + "/scan").status, 200);
    const Json rescanned = p.wait_settled(id);
    ASSERT_TRUE(rescanned["stage"] == "planning" || rescanned["stage"] == "ready_for_precheck")
        << rescanned["stage"] << rescanned["last_error"];

    const Reply planned = p.post("/api/sessions/" + id + "/messages", Json{{"content", "都放到 Docs"}});
    ASSERT_EQ(planned.status, 200) << planned.text;
    ASSERT_EQ(planned.body["session_snapshot"]["stage"], "ready_for_precheck")
        << planned.body["session_snapshot"]["last_error"];
    precheck_and_execute(p, id);
    expect_moved(root, c);
  }
}

// What goes wrong after the scan thread has started is in runtime.log, the
// log the settings page points to, with the logger that wrote it.
TEST(ScanFlows, FailuresAfterTheScanStartedLeaveTheirLineInTheLog) {
  ScanProject p;
  const Json refused = Json::array({{{"contains", ""}, {"status", 401}, {"times", -1}}});
  const auto plain = [](const fs::path&) { return Json::object(); };
  // Unattended into the folder's Docs, whose journal cannot be written: the
  // journal folder is a file.
  const auto unattended = [&p](const fs::path& w) {
    const fs::path journals = p.project / "output/history/executions";
    fs::remove_all(journals);
    std::ofstream(journals) << "not a folder";
    const std::string docs = (w / "Docs").string();
    fs::create_directories(docs);
    return Json{{"organize_method", "assign_into_existing_categories"},
                {"unattended", true},
                {"target_directories", {docs}},
                {"target_directory_details", {{{"path", docs}, {"label", "文档"}, {"description", "各类文档"}}}}};
  };
  struct Case {
    const char* name;
    Json rules;
    std::function<Json(const fs::path&)> request;  // the creation request's extra fields
    std::string line;                              // the line after its time, up to the id
  };
  const Case cases[] = {
      {"a failed scan", Json::array({planner(), analyst({{"fail", refused}})}), plain,
       "[ERROR] quorvane.app.scan_workflow: scan.failed session_id="},
      {"a failed automatic plan",
       Json::array({Json{{"name", "planner"}, {"reply", {{"status", 401}, {"body", "no"}}}}, analyst()}), plain,
       "[ERROR] quorvane.app.session_orchestrator: plan.auto_failed session_id="},
      {"a failed unattended advance",
       Json::array({planner(Json::array({{{"content", "已归入。"}, {"diff", "all"}}})), analyst()}), unattended,
       "[ERROR] quorvane.app.session_orchestrator: unattended.advance_failed session_id="},
  };
  const fs::path log = p.project / "logs/backend/runtime.log";
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    p.models.use(c.rules);
    const fs::path w = p.folder("log_" + std::to_string(++n), 2);
    const std::string id = p.session(w, c.request(w));
    ASSERT_FALSE(id.empty());
    ASSERT_EQ(p.post("/api/sessions/" + id + "/scan").status, 200);
    const std::string wanted = c.line + id;
    std::string text;
    EXPECT_TRUE(eventually([&] {
      std::ifstream in(log);
      text.assign(std::istreambuf_iterator<char>(in), {});
      return text.find(wanted) != std::string::npos;
    })) << wanted
        << " not in:\n"
        << text;
  }
}

}  // namespace
}  // namespace quorvane::testing
