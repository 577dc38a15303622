// Standalone scripted OpenAI-compatible model server for end-to-end runs.
//
//   scripted_model_server [--script FILE] [--port N] [--port-file FILE]
//                         [--model ID]... [--reply TEXT]
//
// Listens on 127.0.0.1 (port 0, the default, picks a free one), prints
// "LISTENING http://127.0.0.1:P/v1" on one line and, with --port-file, writes
// the port number to that file once it listens. It runs until SIGINT/SIGTERM.
//
// --script  JSON file {"models": ["id", ...], "rules": [rule, ...]}; a rule is
//           {"name", "when": {"method", "path", "tool", "prompt", "model",
//           "stream", "header": [name, value]}, "times", "reply": {"status",
//           "headers": {...}, "content", "reasoning", "tool_calls": [{"name",
//           "arguments", "id"}], "finish_reason", "json", "body",
//           "content_type", "events": ["raw SSE data", ...], "fragments",
//           "delay_ms", "hold", "chunk_delay_ms", "drop"}}, or a computed reply:
//           {"planner": [turn, ...]} (scripted_planner.h), {"analyst":
//           {knobs}} (scripted_analyst.h). Later rules win.
// --model   model ids listed by GET .../models (repeatable; default "m").
// --reply   the content of every chat reply no rule claims (default "ok").
//
// While running: GET /_scripted/requests lists the requests received,
// GET /_scripted/stats counts them with the most answered at once,
// POST /_scripted/rules adds a script's rules, POST /_scripted/reset clears
// rules, requests and releases, POST /_scripted/release {"hold": name} lets
// the replies held under that name go.
#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <csignal>
#include <fstream>
#include <iostream>

#include "tests/support/scripted_model_server.h"

int main(int argc, char** argv) {
  CLI::App app{"Scripted OpenAI-compatible model server for tests"};
  std::string script_path, port_file, reply;
  std::vector<std::string> models;
  int port = 0;
  app.add_option("--script", script_path, "JSON script of rules")->check(CLI::ExistingFile);
  app.add_option("--port", port, "port on 127.0.0.1 (0 picks a free one)");
  app.add_option("--port-file", port_file, "file that receives the port once listening");
  app.add_option("--model", models, "model id listed by /models (repeatable)");
  app.add_option("--reply", reply, "content of chat replies no rule claims");
  CLI11_PARSE(app, argc, argv);

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before the server starts its threads

  try {
    quorvane::testing::ScriptedModelServer server(port);
    if (!models.empty()) server.set_models(models);
    if (!reply.empty()) server.add_rule(quorvane::testing::ScriptedRule::chat("default-reply").reply_text(reply));
    if (!script_path.empty()) {
      std::ifstream in(script_path);
      server.load_script(quorvane::Json::parse(in));
    }
    if (!port_file.empty()) std::ofstream(port_file) << server.port() << "\n";
    std::cout << "LISTENING " << server.base_url() << std::endl;
    int received = 0;
    sigwait(&signals, &received);
    server.stop();
  } catch (const std::exception& e) {
    std::cerr << "scripted_model_server: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
