/*
 * Lets tests talk to the real API program over HTTP on a loopback port. The constructor hands
 * port, token and project root to the child through its environment, then polls the health
 * endpoint; call() sends the same token with each request and folds the answer into a Reply.
 */
#pragma once
// Starts build/bin/quorvane_api over a temporary project root with a token
// and offers JSON requests to it.
#include <httplib.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "backend/shared/core/json.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace quorvane::testing {

// status stays 0 when no HTTP response arrived at all, which keeps a transport failure apart from
// any real status code.
struct Reply {
  int status = 0;
  Json body;
  std::string text;
};

class RunningService {
 public:
  // HOME points at the project root too, so paths under "~" stay inside the test's folder.
  explicit RunningService(const std::filesystem::path& project_root) : port_(free_loopback_port()) {
    child_ = std::make_unique<ChildProcess>(
        built_program("quorvane_api"),
        std::map<std::string, std::string>{{"QUORVANE_PROJECT_ROOT", project_root.string()},
                                           {"QUORVANE_API_TOKEN", "tok"},
                                           {"QUORVANE_API_PORT", std::to_string(port_)},
                                           {"HOME", project_root.string()}},
        project_root / "service-output.txt");
    httplib::Client probe("127.0.0.1", port_);
    // Up to 500 probes with 20 ms between them, so about 10 seconds of waiting. The first 200 ends
    // it.
    for (int i = 0; i < 500; ++i) {
      if (auto r = probe.Get("/api/health"); r && r->status == 200) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  int port() const { return port_; }
  ChildProcess& process() { return *child_; }

  // Any method other than GET, PATCH or DELETE goes out as POST. A body is used by PATCH and POST
  // only, and a null one is sent as an empty payload.
  Reply call(const std::string& method, const std::string& path, const Json* body = nullptr) const {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(20, 0);
    httplib::Headers headers{{"x-quorvane-token", "tok"}};
    const std::string payload = body ? body->dump() : std::string();
    httplib::Result r = method == "GET"     ? client.Get(path, headers)
                        : method == "PATCH" ? client.Patch(path, headers, payload, "application/json")
                        : method == "DELETE" ? client.Delete(path, headers)
                                             : client.Post(path, headers, payload, "application/json");
    Reply reply;
    if (!r) return reply;
    reply.status = r->status;
    reply.text = r->body;
    // Parsing without exceptions: a reply that is not JSON leaves body as a discarded value, and
    // text still holds the raw answer.
    reply.body = Json::parse(r->body, nullptr, false);
    return reply;
  }
  Reply post(const std::string& path, const Json& body) const { return call("POST", path, &body); }

 private:
  // Declared before child_ so that it is set first; the child's environment is built from it.
  int port_;
  std::unique_ptr<ChildProcess> child_;
};

}  // namespace quorvane::testing
