#pragma once
// A running service whose text model is the standalone scripted model
// server (a process of its own, as the page tests use it), folders to scan,
// and waits on what the scan thread leaves behind.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "backend/ai/openai_client.h"
#include "tests/backend/http/service_fixture.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace quorvane::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Env = std::map<std::string, std::string>;

// The standalone server; rules are replaced per test through its control routes.
class StandaloneModels {
 public:
  explicit StandaloneModels(const fs::path& dir) {
    std::ofstream(dir / "models-script.json") << R"({"rules": []})";
    const fs::path port_file = dir / "models-port";
    process_ = std::make_unique<ChildProcess>(
        built_program("scripted_model_server"), std::map<std::string, std::string>{}, dir / "models-output.txt",
        std::vector<std::string>{"--script", (dir / "models-script.json").string(), "--port-file", port_file.string()});
    eventually([&] {
      std::ifstream in(port_file);
      std::getline(in, port_);
      return !port_.empty();
    });
    EXPECT_FALSE(port_.empty()) << "the model server did not start";
  }
  std::string root() const { return "http://127.0.0.1:" + port_; }
  std::string base_url() const { return root() + "/v1"; }

  // Replaces every rule: {"rules": [...]} as a script names them.
  void use(const Json& rules) const {
    post("/_scripted/reset", Json::object());
    post("/_scripted/rules", Json{{"rules", rules}});
  }
  // Lets the replies held under `name` go (see ScriptedModelServer).
  void release(const std::string& name) const { post("/_scripted/release", Json{{"hold", name}}); }
  Json get(const std::string& path) const {
    ai::ClientOptions options;
    return Json::parse(ai::send_request(options, "GET", root() + path, nullptr).body);
  }
  // Requests the rule named `rule` has answered or is answering.
  std::size_t answered_by(const std::string& rule) const {
    std::size_t n = 0;
    for (const Json& r : get("/_scripted/requests")) n += r.value("rule", "") == rule ? 1 : 0;
    return n;
  }
  // Waits until the rule has more than `seen` requests; false once the guard is up.
  bool wait_for_request(const std::string& rule, std::size_t seen) const {
    return eventually([&] { return answered_by(rule) > seen; });
  }

 private:
  void post(const std::string& path, const Json& body) const {
    ai::ClientOptions options;
    const std::string payload = body.dump();
    ai::RawReply reply = ai::send_request(options, "POST", root() + path, &payload);
    EXPECT_EQ(reply.status, 200) << path << " " << reply.body;
  }

  std::string port_;
  std::unique_ptr<ChildProcess> process_;
};

// The analyst answers the requests that offer its submission tool; the
// planner every other chat request (the organiser's turns and repairs).
// Later rules win: list the planner first.
inline Json analyst(const Json& knobs = Json::object()) {
  return Json{{"name", "analyst"}, {"when", {{"tool", "submit_analysis_result"}}}, {"analyst", knobs}};
}
inline Json planner(
    const Json& turns = Json::array({{{"content", "已整理。"}, {"diff", "all"}, {"target_dir", "Docs"}}})) {
  return Json{{"name", "planner"}, {"planner", turns}};
}

class ScanProject {
 public:
  explicit ScanProject(const std::map<std::string, std::string>& env = {})
      : project(dir / "project"), models(dir.path()) {
    fs::create_directories(project);
    start(env);
  }

  void start(const std::map<std::string, std::string>& env = {}) {
    env_ = env;
    service = std::make_unique<RunningService>(project, env);
    const Json text_model{{"families",
                           {{"text",
                             {{"preset", {{"OPENAI_BASE_URL", models.base_url()}, {"OPENAI_MODEL", "scan-m"}}},
                              {"secret", {{"action", "replace"}, {"value", "scan-key"}}}}}}}};
    ASSERT_EQ(service->call("PATCH", "/api/settings", &text_model).status, 200);
  }
  void restart() {
    service.reset();
    start(env_);
  }

  // A folder under the test's directory with `n` small text files.
  fs::path folder(const std::string& name, std::size_t n) {
    const fs::path f = dir / name;
    fs::create_directories(f);
    for (std::size_t i = 0; i < n; ++i)
      dir.write(name + "/" + file_name(i), "第 " + std::to_string(i) + " 号文件的内容");
    return f;
  }
  static std::string file_name(std::size_t i) {
    char text[32];
    std::snprintf(text, sizeof text, "file_%03zu.txt", i);
    return text;
  }

  std::string session(const fs::path& folder, const Json& extra = Json::object()) {
    Json body{{"target_dir", folder.string()}};
    for (auto it = extra.begin(); it != extra.end(); ++it) body[it.key()] = it.value();
    const Reply created = service->post("/api/sessions", body);
    EXPECT_EQ(created.status, 200) << created.text;
    return created.body.value("session_id", "");
  }
  Reply post(const std::string& path, const Json& body = Json::object()) const { return service->post(path, body); }
  Json snapshot(const std::string& id) const {
    return service->call("GET", "/api/sessions/" + id).body["session_snapshot"];
  }
  Json stored(const std::string& id) const { return read_json(project / "output/sessions" / (id + ".json")); }
  // Changes the stored record (as another version or a crash leaves it).
  void edit_stored(const std::string& id, const std::function<void(Json&)>& change) const {
    Json record = stored(id);
    change(record);
    write_json(project / "output/sessions" / (id + ".json"), record);
  }

  // Polls the snapshot until `done` holds or the guard is up; the last snapshot either way.
  Json wait_until(const std::string& id, const std::function<bool(const Json&)>& done) const {
    Json s;
    eventually([&] { return done(s = snapshot(id)); }, kHangGuard, 20ms);
    return s;
  }
  // Until the scan and the automatic plan after it are over.
  Json wait_settled(const std::string& id) const {
    return wait_until(id, [](const Json& s) {
      const std::string stage = s.value("stage", "");
      const Json planner = s.value("planner_progress", Json::object());
      const bool planner_running = planner.is_object() && planner.value("status", "") == "running";
      // The automatic plan ends with an assistant message or an error.
      return stage != "scanning" && !planner_running &&
             (stage != "planning" || !s["assistant_message"].is_null() || !s["last_error"].is_null());
    });
  }

  TempDir dir;
  fs::path project;
  StandaloneModels models;
  std::unique_ptr<RunningService> service;

 private:
  std::map<std::string, std::string> env_;
};

}  // namespace quorvane::testing
