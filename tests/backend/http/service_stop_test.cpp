// The service stopped (SIGTERM) while a model request of its own is held at
// the model server: the stop ends that request, the service exits 0 without
// the model answering, and the work is recorded as cut short by the stop,
// not as the model's failure.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <functional>
#include <future>
#include <string>

#include "tests/backend/http/service_fixture.h"
#include "tests/support/scripted_analyst.h"
#include "tests/support/scripted_model_server.h"
#include "tests/support/wait.h"

namespace quorvane::testing {
namespace {

namespace fs = std::filesystem;

const std::string kIcons = "/api/icon-workbench";
constexpr const char* kAnalysisStopped = "分析因本地服务停止而中断，请重新分析。";
constexpr const char* kGenerationStopped = "生成因本地服务停止而中断，请重新生成。";

// A service whose text model and icon image model are the scripted server,
// and a folder "music" (one file) and a folder "many" (40 files, two scan
// batches of at most 30 on two workers).
struct StopProject {
  TempDir tmp;
  fs::path project = tmp / "project";
  fs::path work = tmp / "work";
  ScriptedModelServer models;
  std::unique_ptr<RunningService> service;
  std::string id;  // the session the row made
  std::future<Reply> call;

  // `task_endpoint`: the image model answers by the task-polling protocol.
  explicit StopProject(bool task_endpoint) {
    fs::create_directories(project);
    fs::create_directories(work / "music");
    std::ofstream(work / "music" / "a.txt") << "x";
    fs::create_directories(work / "many");
    for (int i = 0; i < 40; ++i) std::ofstream(work / "many" / ("f" + std::to_string(i) + ".txt")) << i;
    service = std::make_unique<RunningService>(
        project,
        std::map<std::string, std::string>{{"QUORVANE_SCAN_BATCH_SIZE", "30"}, {"QUORVANE_SCAN_WORKERS", "2"}});
    const Json text_model{{"families",
                           {{"text",
                             {{"preset", {{"OPENAI_BASE_URL", models.base_url()}, {"OPENAI_MODEL", "text-m"}}},
                              {"secret", {{"action", "replace"}, {"value", "text-key"}}}}}}}};
    EXPECT_EQ(service->call("PATCH", "/api/settings", &text_model).status, 200);
    const std::string images = task_endpoint ? models.root_url() + "/modelscope/v1" : models.base_url();
    const Reply configured =
        service->post(kIcons + "/config",
                      Json{{"image_model", {{"base_url", images}, {"model", "image-m"}, {"api_key", "image-key"}}}});
    EXPECT_EQ(configured.status, 200) << configured.text;
  }
  ~StopProject() {
    if (call.valid()) call.wait();
  }

  // An icon session over "music" with a prompt to draw from.
  std::string icon_session() {
    const Reply created = service->post(kIcons + "/sessions", Json{{"target_paths", {(work / "music").string()}}});
    EXPECT_EQ(created.status, 200) << created.text;
    id = created.body.value("session_id", "");
    const std::string folder = created.body["folders"][0].value("folder_id", "");
    EXPECT_EQ(
        service->post(kIcons + "/sessions/" + id + "/folders/" + folder + "/prompt", Json{{"prompt", "a note"}}).status,
        200);
    return kIcons + "/sessions/" + id;
  }
  // An organising session over a folder of the work area, whose analysis
  // the model holds.
  void organizer_session(const char* folder) {
    models.add_rule(analyst_rule(Json{{"hold", "never"}}));
    const Reply created = service->post("/api/sessions", Json{{"target_dir", (work / folder).string()}});
    EXPECT_EQ(created.status, 200) << created.text;
    id = created.body.value("session_id", "");
  }
  // POSTs on its own thread: the call waits for the run.
  void post_in_background(const std::string& path) {
    call = std::async(std::launch::async, [this, path] { return service->post(path, Json::object()); });
  }
  Json icon_folder() const {
    std::ifstream in(project / "output/icon_workbench/sessions" / (id + ".json"));
    return Json::parse(in)["folders"][0];
  }
  Json stored_session() const { return read_json(project / "output/sessions" / (id + ".json")); }
  // What a scan cut short leaves, as the recovery after a restart leaves a
  // scan that was cut off: the page's interrupted-scan state.
  void expect_scan_cut_short() const {
    Json s = stored_session();  // not const: a missing key reads as null
    EXPECT_EQ(s["stage"], "interrupted");
    EXPECT_EQ(s["last_error"], "scan_cancelled");
    EXPECT_EQ(s["integrity_flags"]["interrupted_during"], "scanning");
    EXPECT_EQ(s["scanner_progress"]["status"], "failed");
    EXPECT_EQ(s["scanner_progress"]["ai_thinking"], false);
    EXPECT_FALSE(s["integrity_flags"].contains("scan_incomplete")) << "no incomplete result was placed";
  }
};

TEST(ServiceStop, EndsTheModelRequestInFlightAndRecordsTheWorkCutShort) {
  struct Case {
    const char* name;
    bool task_endpoint;
    // Starts the work; returns once its model request is held (for the
    // task, once it was submitted: the service then waits to poll).
    std::function<void(StopProject&)> start;
    std::function<void(StopProject&)> check;
  };
  const Case cases[] = {
      {"an icon analysis", false,
       [](StopProject& p) {
         p.models.add_rule(ScriptedRule::icon_analysis("音乐", "a note", "说明").held("never"));
         p.post_in_background(p.icon_session() + "/analyze");
         ASSERT_TRUE(p.models.wait_for_requests(1));
       },
       [](StopProject& p) {
         Json folder = p.icon_folder();
         EXPECT_EQ(folder["analysis_status"], "error");
         EXPECT_EQ(folder["last_error"], kAnalysisStopped);
         EXPECT_TRUE(folder["analysis"].is_null());
       }},
      {"an icon generation", false,
       [](StopProject& p) {
         p.models.add_rule(ScriptedRule::image_b64(tiny_png_bytes()).held("never"));
         p.post_in_background(p.icon_session() + "/generate");
         ASSERT_TRUE(p.models.wait_for_requests(1));
       },
       [](StopProject& p) {
         Json folder = p.icon_folder();
         ASSERT_EQ(folder["versions"].size(), 1u);
         EXPECT_EQ(folder["versions"][0]["status"], "error");
         EXPECT_EQ(folder["versions"][0]["error_message"], kGenerationStopped);
         EXPECT_EQ(folder["last_error"], kGenerationStopped);
         EXPECT_FALSE(fs::exists(folder["versions"][0].value("image_path", ""))) << "no image for a cut-short version";
       }},
      {"an icon generation waiting between task polls", true,
       [](StopProject& p) {
         p.models.add_image_task("t1", 1000, Json{{"task_status", "SUCCEED"}});
         p.post_in_background(p.icon_session() + "/generate");
         ASSERT_TRUE(p.models.wait_for_requests(1)) << "the task was never submitted";
       },
       [](StopProject& p) {
         Json folder = p.icon_folder();
         ASSERT_EQ(folder["versions"].size(), 1u);
         EXPECT_EQ(folder["versions"][0]["status"], "error");
         EXPECT_EQ(folder["versions"][0]["error_message"], kGenerationStopped);
       }},
      {"a scan's analysis batches", false,
       [](StopProject& p) {
         p.organizer_session("many");
         ASSERT_EQ(p.service->post("/api/sessions/" + p.id + "/scan", Json::object()).status, 200);
         ASSERT_TRUE(eventually([&] { return p.models.in_flight() >= 2; })) << "both batches wait at the model";
       },
       [](StopProject& p) { p.expect_scan_cut_short(); }},
      {"a refresh's scan on the request thread", false,
       [](StopProject& p) {
         p.organizer_session("music");
         const fs::path record = p.project / "output/sessions" / (p.id + ".json");
         Json stored = read_json(record);
         stored["stage"] = "interrupted";  // as a scan cut short leaves it: a refresh scans again
         write_json(record, stored);
         p.post_in_background("/api/sessions/" + p.id + "/refresh");
         ASSERT_TRUE(p.models.wait_for_requests(1));
       },
       [](StopProject& p) { p.expect_scan_cut_short(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StopProject p(c.task_endpoint);
    c.start(p);
    if (::testing::Test::HasFatalFailure()) continue;
    p.service->process().signal(SIGTERM);
    const auto status = p.service->process().wait_exit();
    if (!status) {
      ADD_FAILURE() << "the stop waited on the held model request";
      continue;
    }
    EXPECT_EQ(*status, 0);
    if (p.call.valid()) p.call.wait();
    c.check(p);
  }
}

}  // namespace
}  // namespace quorvane::testing
