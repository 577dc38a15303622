#pragma once
// A running service with a text model on the scripted model server, a
// folder of sample files, and sessions over it whose scan result is seeded
// straight into the session store (as a finished scan leaves it).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "backend/app/sessions/session_store.h"
#include "backend/app/sources/source_manager.h"
#include "backend/shared/clock.h"
#include "backend/shared/file_system.h"
#include "tests/backend/http/service_fixture.h"
#include "tests/support/scripted_model_server.h"
#include "tests/support/scripted_planner.h"
#include "tests/support/temp_dir.h"

namespace quorvane::testing {

namespace fs = std::filesystem;

// Path -> content of every file, and every folder as path -> "<dir>".
inline std::map<std::string, std::string> tree_of(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string rel = fs::relative(e.path(), root).generic_string();
    if (e.is_directory()) {
      out[rel] = "<dir>";
    } else {
      std::ifstream in(e.path(), std::ios::binary);
      out[rel] = std::string(std::istreambuf_iterator<char>(in), {});
    }
  }
  return out;
}

class PlanningProject {
 public:
  PlanningProject() : project(dir / "project"), work(dir / "work") {
    fs::create_directories(project);
    fs::create_directories(work);
  }

  // Starts the service and points its text model at the scripted server.
  void start() {
    service = std::make_unique<RunningService>(project);
    const Json text_model{{"families",
                           {{"text",
                             {{"preset", {{"OPENAI_BASE_URL", models.base_url()}, {"OPENAI_MODEL", "plan-m"}}},
                              {"secret", {{"action", "replace"}, {"value", "plan-key"}}}}}}}};
    ASSERT_EQ(service->call("PATCH", "/api/settings", &text_model).status, 200);
  }

  void restart() {
    service.reset();
    service = std::make_unique<RunningService>(project);
  }

  void file(const std::string& rel, const std::string& content) { dir.write("work/" + rel, content); }

  // A session over the work folder, scanned: `lines` are its scan lines.
  std::string scanned_session(const std::string& lines, const Json& extra = Json::object()) {
    Json body{{"target_dir", work.string()}};
    for (auto it = extra.begin(); it != extra.end(); ++it) body[it.key()] = it.value();
    const Reply created = service->post("/api/sessions", body);
    EXPECT_EQ(created.status, 200) << created.text;
    const std::string id = created.body["session_id"];
    std::optional<OrganizerSession> session = store.load(id);
    EXPECT_TRUE(session.has_value());
    session->scan_lines = lines;
    SourceManager(files).ensure_planner_items(*session, &lines);
    session->stage = "planning";
    store.save(*session);
    EXPECT_EQ(service->call("GET", "/api/sessions/" + id).status, 200);  // load repairs settle
    return id;
  }

  OrganizerSession stored(const std::string& id) { return *store.load(id); }
  void edit(const std::string& id, const std::function<void(OrganizerSession&)>& change) {
    OrganizerSession s = stored(id);
    change(s);
    store.save(s);
  }

  Reply post(const std::string& path, const Json& body = Json::object()) const { return service->post(path, body); }
  Reply get(const std::string& path) const { return service->call("GET", path); }
  Reply del(const std::string& path) const { return service->call("DELETE", path); }

  TempDir dir;
  fs::path project;
  fs::path work;
  RealFileSystem files;
  SystemClock clock;
  SessionStore store{project / "output" / "sessions", files, clock};
  ScriptedModelServer models;
  std::unique_ptr<RunningService> service;
};

// The stored plan's moves as source -> target.
inline std::map<std::string, std::string> plan_moves(const OrganizerSession& session) {
  std::map<std::string, std::string> out;
  if (session.pending_plan)
    for (const auto& m : session.pending_plan->moves) out[m.source] = m.target;
  return out;
}

}  // namespace quorvane::testing
