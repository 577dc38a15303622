// Test tool: prints the scripts the host puts into its pages at document
// start, so that a stand-in for the host (the page's end-to-end tests) runs
// the host's own bridge rather than a copy of it.
//
//   quorvane_page_scripts [--origin ORIGIN] [--runtime]
//
// --origin   the origin the scripts are guarded for (default: the app's own)
// --runtime  also build the runtime object's script from standard input:
//            {"record": <the backend.json record>, "api_token": "..."}
//
// Output, one JSON object: "bridge" (the bridge script), "runtime" (with
// --runtime), "message_handler" (the name of the script message handler
// the bridge posts to), "file_drop_event" (the event a drop fires) and
// "commands" (the host's command table: [{"name", "args": [{"key",
// "type"}], "on_pool"}], for the page's check of its own map).
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>

#include "backend/shared/core/json_parse.h"
#include "desktop/src/bridge/command_bridge.h"
#include "desktop/src/bridge/page_scripts.h"
#include "desktop/src/runtime/injected_runtime.h"
#include "desktop/src/runtime/runtime_config.h"

namespace qd = quorvane::desktop;

int main(int argc, char** argv) {
  std::string origin = qd::kAppOrigin;
  bool with_runtime = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--origin" && i + 1 < argc) {
      origin = argv[++i];
    } else if (arg == "--runtime") {
      with_runtime = true;
    } else {
      std::cerr << "usage: quorvane_page_scripts [--origin ORIGIN] [--runtime]" << std::endl;
      return 2;
    }
  }

  quorvane::Json out = quorvane::Json::object();
  out["bridge"] = qd::host_bridge_script(origin);
  if (with_runtime) {
    try {
      const std::string input{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
      const quorvane::Json request = quorvane::parse_json(input);
      const qd::DesktopRuntimeConfig record = qd::parse_runtime_config(request.at("record").dump());
      out["runtime"] = qd::own_origin_only(
          qd::build_runtime_init_script(record, request.at("api_token").get<std::string>()), origin);
    } catch (const std::exception& e) {
      std::cerr << "quorvane_page_scripts: bad runtime input: " << e.what() << std::endl;
      return 1;
    }
  }
  out["message_handler"] = qd::kBridgeHandlerName;
  out["file_drop_event"] = qd::kFileDropEvent;
  out["commands"] = quorvane::Json::array();
  for (const auto& command : qd::CommandBridge::command_table()) {
    quorvane::Json args = quorvane::Json::array();
    for (const auto& arg : command.args) args.push_back({{"key", arg.key}, {"type", qd::arg_type_name(arg.type)}});
    out["commands"].push_back({{"name", command.name}, {"args", args}, {"on_pool", command.on_pool}});
  }
  std::cout << out.dump() << std::endl;
  return 0;
}
