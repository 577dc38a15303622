// A stand-in for the local API service in the host's tests. It behaves as
// the service does towards the host (runtime file, health route, token,
// CORS for the application's origin) and can misbehave on request:
//   QUORVANE_FAKE_MODE=ok (default) | silent (never writes its file, ignores
//   SIGTERM, starts a grandchild) | late:<ms> (writes its file after a delay)
//   | wrong_instance (announces another instance id)
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "backend/shared/core/environment.h"
#include "desktop/src/common/env_text.h"

namespace fs = std::filesystem;

namespace {

httplib::Server* g_server = nullptr;

std::string now_utc() {
  std::time_t t = std::time(nullptr);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S+00:00", std::gmtime(&t));
  return buf;
}

}  // namespace

int main() {
  quorvane::ProcessEnvironment env;
  std::string mode = env.get_or("QUORVANE_FAKE_MODE", "ok");
  std::string host = env.get_or("QUORVANE_API_HOST", "127.0.0.1");
  int port = std::atoi(env.get_or("QUORVANE_API_PORT", "8765").c_str());
  std::string instance = env.get_or("QUORVANE_INSTANCE_ID", "");
  std::string token = env.get_or("QUORVANE_API_TOKEN", "");
  fs::path runtime = fs::path(env.get_or("QUORVANE_PROJECT_ROOT", ".")) / "output" / "runtime" / "backend.json";

  if (mode == "silent") {
    signal(SIGTERM, SIG_IGN);
    std::ofstream(fs::path(env.get_or("QUORVANE_PROJECT_ROOT", ".")) / "silent.pid") << getpid();
    if (fork() == 0) {
      execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
      _exit(127);
    }
    for (;;) pause();
  }
  if (mode == "wrong_instance") instance = "00000000-0000-4000-8000-000000000000";

  httplib::Server server;
  g_server = &server;
  server.set_keep_alive_timeout(1);  // a stop waits for open keep-alive connections
  server.set_post_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("Origin") == "quorvane://localhost") {
      res.set_header("Access-Control-Allow-Origin", "quorvane://localhost");
      res.set_header("Access-Control-Allow-Headers", "authorization, content-type, x-quorvane-token");
      res.set_header("Access-Control-Allow-Methods", "GET, POST, PATCH, DELETE, OPTIONS");
    }
  });
  server.Options(".*", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  server.Get("/api/health", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content("{\"status\":\"ok\",\"instance_id\":\"" + instance + "\"}", "application/json");
  });
  server.Get("/api/echo", [&](const httplib::Request& req, httplib::Response& res) {
    std::string auth = req.get_header_value("Authorization");
    bool ok = !token.empty() && (req.get_header_value("x-quorvane-token") == token || auth == "Bearer " + token);
    res.status = ok ? 200 : 401;
    res.set_content(ok ? "{\"ok\":true}" : "{\"detail\":\"UNAUTHORIZED\"}", "application/json");
  });
  // The background removal's stored token, as the settings route answers it.
  server.Get("/api/settings/runtime/bg_removal", [&](const httplib::Request& req, httplib::Response& res) {
    bool ok = !token.empty() && req.get_header_value("Authorization") == "Bearer " + token;
    res.status = ok ? 200 : 401;
    res.set_content(
        ok ? "{\"api_type\":\"gradio_space\",\"api_token\":\"e2e-stored\"}" : "{\"detail\":\"UNAUTHORIZED\"}",
        "application/json");
  });
  // A clean stop on SIGTERM, as the service does: taken by a thread, since
  // stopping the server is not safe inside a signal handler.
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, nullptr);
  std::thread([term] {
    int sig = 0;
    sigwait(&term, &sig);
    if (g_server) g_server->stop();
  }).detach();

  if (!server.bind_to_port(host, port)) return 3;
  std::thread announce([&] {
    if (mode.starts_with("late:")) std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(mode.c_str() + 5)));
    fs::create_directories(runtime.parent_path());
    fs::path tmp = runtime;
    tmp.replace_extension(".tmp");
    std::ofstream(tmp) << "{\n  \"base_url\": \"" << env.get_or("QUORVANE_API_BASE_URL", "") << "\",\n  \"host\": \""
                       << host << "\",\n  \"port\": " << port << ",\n  \"pid\": " << getpid()
                       << ",\n  \"started_at\": \"" << now_utc() << "\",\n  \"instance_id\": \"" << instance
                       << "\"\n}\n";
    fs::rename(tmp, runtime);
  });
  server.listen_after_bind();
  announce.join();
  std::error_code ec;
  fs::remove(runtime, ec);
  return 0;
}
