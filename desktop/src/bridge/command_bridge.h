#pragma once
// The command bridge: the one table of host commands the page may call, the
// reading of their arguments, and the window requests of the page. Only
// pages of the application's own origin are answered. Main-thread commands
// run inside the call; the task-pool commands run on the pool and settle
// their call back on the main loop. Every call is settled exactly once.
// Thread-safe: call from the main thread.
#include <functional>
#include <string>
#include <vector>

#include "backend/shared/core/environment.h"
#include "backend/shared/core/json.h"
#include "desktop/src/bg_removal/bg_removal_commands.h"
#include "desktop/src/icon_apply/icon_commands.h"
#include "desktop/src/bridge/command_args.h"
#include "desktop/src/startup/desktop_state.h"
#include "desktop/src/common/task_pool.h"
#include "desktop/src/platform/platform.h"

namespace quorvane::desktop {

// ok: resolved with `value`; otherwise rejected with `value` (a string).
using BridgeReply = std::function<void(bool ok, const Json& value)>;

struct CommandDef {
  std::string name;
  std::vector<ArgDef> args;
  bool on_pool = false;
  // Takes the argument values in table order; throws CommandFailure.
  std::function<Json(const std::vector<Json>&)> body;
};

class CommandBridge {
 public:
  CommandBridge(Environment& env, Platform& platform, TaskPool& pool, const FolderIconCommands& icons,
                const BackgroundRemovalCommands& removal);

  // The state appears after set-up; until then get_runtime_config is null.
  void set_state(const DesktopState* state) { state_ = state; }
  // Extra commands (the test build adds one).
  void add_command(CommandDef def);
  std::vector<std::string> command_names() const;
  // The table every bridge starts with, without bodies: what the page may
  // call (the page's own map is checked against it).
  static std::vector<CommandDef> command_table();

  void invoke(const std::string& name, const Json& args, BridgeReply reply);
  // A message posted by a page: {"kind":"invoke","cmd":..,"args":{..}} or
  // {"kind":"window","op":..}.
  void handle_page_message(const std::string& page_uri, const std::string& message, BridgeReply reply);

 private:
  static std::vector<CommandDef> table(CommandBridge* self);
  const CommandDef* find(const std::string& name) const;
  void window_request(const std::string& op, const BridgeReply& reply);

  Environment& env_;
  Platform& platform_;
  TaskPool& pool_;
  const FolderIconCommands& icons_;
  const BackgroundRemovalCommands& removal_;
  const DesktopState* state_ = nullptr;
  std::vector<CommandDef> commands_;
};

}  // namespace quorvane::desktop
