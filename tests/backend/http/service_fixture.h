#pragma once
// Starts build/bin/quorvane_api over a temporary project root with a token
// and offers JSON requests to it.
#include <httplib.h>

#include <chrono>
#include <cstdint>
#include <unistd.h>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "backend/shared/core/json.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace quorvane::testing {

struct Reply {
  int status = 0;
  Json body;
  std::string text;
};

class RunningService {
 public:
  // `extra_env` adds to (or replaces) the variables the service starts with;
  // `runner` is a program with its arguments that runs the service (as
  // another user, say), or empty.
  explicit RunningService(const std::filesystem::path& project_root,
                          const std::map<std::string, std::string>& extra_env = {},
                          const std::vector<std::string>& runner = {}) {
    // A port free a moment ago can be taken by another test's service before
    // ours binds it: the probe then must not take that service for ours.
    const std::string instance = "fixture-" + std::to_string(::getpid()) + "-" +
                                 std::to_string(reinterpret_cast<std::uintptr_t>(this)) + "-" +
                                 std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
    for (int attempt = 0; attempt < 5; ++attempt) {
      port_ = free_loopback_port();
      std::map<std::string, std::string> env{{"QUORVANE_PROJECT_ROOT", project_root.string()},
                                             {"QUORVANE_API_TOKEN", "tok"},
                                             {"QUORVANE_API_PORT", std::to_string(port_)},
                                             {"QUORVANE_INSTANCE_ID", instance},
                                             {"HOME", project_root.string()}};
      for (const auto& [name, value] : extra_env) env[name] = value;
      std::filesystem::path program = built_program("quorvane_api");
      std::vector<std::string> args;
      if (!runner.empty()) {
        args.assign(runner.begin() + 1, runner.end());
        args.push_back(program.string());
        program = runner.front();
      }
      child_ = std::make_unique<ChildProcess>(program, env, project_root / "service-output.txt", args);
      httplib::Client probe("127.0.0.1", port_);
      bool exited = false;  // it could not listen there
      const bool answered = eventually(
          [&] {
            if (auto r = probe.Get("/api/health"); r && r->status == 200) {
              const Json health = Json::parse(r->body, nullptr, false);
              if (health.is_object() && health.value("instance_id", std::string()) == instance) return true;
            }
            exited = child_->wait_exit(std::chrono::milliseconds(0)).has_value();
            return exited;
          },
          kHangGuard, std::chrono::milliseconds(20));
      if (answered && !exited) return;
    }
  }
  int port() const { return port_; }
  ChildProcess& process() { return *child_; }

  Reply call(const std::string& method, const std::string& path, const Json* body = nullptr) const {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(kHangGuard);
    httplib::Headers headers{{"x-quorvane-token", "tok"}};
    const std::string payload = body ? body->dump() : std::string();
    httplib::Result r = method == "GET"      ? client.Get(path, headers)
                        : method == "PATCH"  ? client.Patch(path, headers, payload, "application/json")
                        : method == "DELETE" ? client.Delete(path, headers)
                                             : client.Post(path, headers, payload, "application/json");
    Reply reply;
    if (!r) return reply;
    reply.status = r->status;
    reply.text = r->body;
    reply.body = Json::parse(r->body, nullptr, false);
    return reply;
  }
  Reply post(const std::string& path, const Json& body) const { return call("POST", path, &body); }

 private:
  int port_ = 0;
  std::unique_ptr<ChildProcess> child_;
};

// The project root of a service and four folders with one file each
// (work/a, b, c, t) to make sessions over.
struct Folders {
  TempDir tmp;
  std::filesystem::path project = tmp / "project";
  std::filesystem::path work = tmp / "work";
  Folders() {
    for (const char* name : {"a", "b", "c", "t"}) {
      std::filesystem::create_directories(work / name);
      std::ofstream(work / name / "note.txt") << "x";
    }
    std::filesystem::create_directories(project);
  }
  std::string dir(const char* name) const { return (work / name).string(); }
  std::filesystem::path record(const std::string& id) const { return project / "output/sessions" / (id + ".json"); }
  std::vector<std::filesystem::path> locks() const {
    std::vector<std::filesystem::path> out;
    const std::filesystem::path d = project / "output/sessions/locks";
    if (std::filesystem::exists(d))
      for (const auto& e : std::filesystem::directory_iterator(d)) out.push_back(e.path());
    return out;
  }
};

inline Json read_json(const std::filesystem::path& p) {
  std::ifstream in(p);
  return Json::parse(in);
}

inline void write_json(const std::filesystem::path& p, const Json& j) { std::ofstream(p) << j.dump(2); }

// A stored session record as the planner leaves it: note.txt moved to
// Notes, b.txt unresolved.
inline void plan_note_and_b(Json& record) {
  record["stage"] = "planning";
  record["scan_lines"] = "note.txt | file | 笔记 | 一行字\nb.txt | file | p | s";
  record["pending_plan"] = {{"directories", {"Notes"}},
                            {"moves", {{{"source", "note.txt"}, {"target", "Notes/note.txt"}, {"raw", ""}}}},
                            {"user_constraints", Json::array()},
                            {"unresolved_items", {"b.txt"}},
                            {"summary", ""}};
}

// One session per folder, made by a service run that has ended.
inline std::vector<std::string> sessions_left_by_an_earlier_run(const Folders& f,
                                                                std::initializer_list<const char*> folders) {
  RunningService earlier(f.project);
  std::vector<std::string> ids;
  for (const char* name : folders)
    ids.push_back(earlier.post("/api/sessions", Json{{"target_dir", f.dir(name)}}).body["session_id"]);
  return ids;
}

}  // namespace quorvane::testing
