/*
 * Carries calls from the page to the host commands and their answers back. A message is accepted
 * only from an application page, then parsed and sent either to a window operation or to a command
 * looked up by name in a table. The table row declares the arguments, which are read and checked
 * before the body runs, and whether the body runs on the calling thread or on the pool. Whatever
 * happens, the outcome travels through a reply that fires at most once, and pooled commands post
 * theirs to the main thread.
 */
#include "desktop/src/bridge/command_bridge.h"

#include <memory>
#include <nlohmann/json.hpp>

#include "backend/shared/core/json_parse.h"
#include "desktop/src/common/host_error.h"
#include "desktop/src/commands/notifications.h"
#include "desktop/src/bridge/origin.h"
#include "desktop/src/commands/path_commands.h"
#include "desktop/src/commands/shell_commands.h"

namespace quorvane::desktop {

namespace {

using A = ArgType;

Json optional_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// No value becomes null, while an empty list stays [], so the page can tell them apart.
Json optional_list(const std::optional<std::vector<std::string>>& v) {
  if (!v) return nullptr;
  Json list = Json::array();
  for (const auto& p : *v) list.push_back(p);
  return list;
}

// Expects elements already checked as strings by read_command_arg; get would throw on another
// type.
std::vector<std::string> strings(const Json& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e.get<std::string>());
  return out;
}

// Settles the call once, whatever the body does.
BridgeReply once(BridgeReply reply) {
  // The flag is shared because the returned callable gets copied, and all copies must count as one
  // reply.
  auto settled = std::make_shared<bool>(false);
  return [reply = std::move(reply), settled](bool ok, const Json& value) {
    // The flag is set before the reply is called, so a reply that throws or settles again cannot
    // cause a second answer. In invoke, an exception out of the success reply lands in a handler
    // that settles once more, and that call is dropped here.
    if (*settled) return;
    *settled = true;
    reply(ok, value);
  };
}

}  // namespace

CommandBridge::CommandBridge(Environment& env, Platform& platform, TaskPool& pool, const FolderIconCommands& icons,
                             const BackgroundRemovalCommands& removal)
    : env_(env), platform_(platform), pool_(pool), icons_(icons), removal_(removal) {
  // The bodies keep this pointer, so the bridge must stay at its address and outlive every command
  // still running.
  commands_ = table(this);
}

// The bodies call into `self`; a table only read (command_table) has none.
std::vector<CommandDef> CommandBridge::table(CommandBridge* self) {
  // The index follows the order in which the row lists its arguments: for save_file_as, 0 is
  // "sourcePath" and 1 is "filename". Reordering a row's arguments means renumbering its body.
  auto text = [](const std::vector<Json>& v, size_t i) { return v[i].get<std::string>(); };
  // Looks at the state when the command runs, not when the table is built, so the state may be set
  // later. Until then the exception becomes a failed reply.
  auto project_root = [self]() -> std::filesystem::path {
    if (!self->state_) throw CommandFailure("host state is not ready");
    return self->state_->app_data_dir();
  };
  return {
      {"get_runtime_config",
       {},
       false,
       [self](const std::vector<Json>&) -> Json {
         // Answers null instead of failing while there is no state, unlike save_file_as, which
         // needs the data directory.
         if (!self->state_) return nullptr;
         auto runtime = self->state_->injected_runtime();
         return runtime ? runtime_to_json(*runtime) : Json(nullptr);
       }},
      {"inspect_paths",
       {{"paths", A::TextList}},
       false,
       [](const std::vector<Json>& v) { return inspect_paths(strings(v[0])); }},
      {"list_directory_entries",
       {{"path", A::Text}},
       false,
       [text](const std::vector<Json>& v) { return list_directory_entries(text(v, 0)); }},
      {"open_directory",
       {{"path", A::Text}},
       false,
       [self, text](const std::vector<Json>& v) -> Json {
         // The call yields nothing for the page, so success is reported as null.
         open_directory(self->platform_, text(v, 0));
         return nullptr;
       }},
      {"open_url",
       {{"url", A::Text}},
       false,
       [self, text](const std::vector<Json>& v) -> Json {
         open_url(self->platform_, text(v, 0));
         return nullptr;
       }},
      {"save_file_as",
       {{"sourcePath", A::Text}, {"filename", A::Text}},
       false,
       [self, text, project_root](const std::vector<Json>& v) -> Json {
         return save_file_as(self->platform_, project_root(), text(v, 0), text(v, 1));
       }},
      {"pick_directory",
       {},
       false,
       [self](const std::vector<Json>&) { return optional_text(self->platform_.pick_directory()); }},
      {"pick_directories",
       {},
       false,
       [self](const std::vector<Json>&) { return optional_list(self->platform_.pick_directories()); }},
      {"pick_files",
       {},
       false,
       [self](const std::vector<Json>&) { return optional_list(self->platform_.pick_files()); }},
      {"show_desktop_notification",
       {{"title", A::Text}, {"body", A::Text}},
       false,
       [self, text](const std::vector<Json>& v) -> Json {
         send_notification(self->platform_, text(v, 0), text(v, 1));
         return nullptr;
       }},
      {"show_desktop_notification_when_away",
       {{"title", A::Text}, {"body", A::Text}},
       false,
       [self, text](const std::vector<Json>& v) -> Json {
         return show_desktop_notification_when_away(self->platform_, text(v, 0), text(v, 1));
       }},
      {"apply_folder_icon",
       {{"folderPath", A::Text}, {"imagePath", A::Text}},
       false,
       [self, text](const std::vector<Json>& v) -> Json {
         return self->icons_.apply_folder_icon(text(v, 0), text(v, 1));
       }},
      {"apply_ready_icons",
       {{"tasks", A::ApplyTasks}},
       false,
       [self](const std::vector<Json>& v) { return self->icons_.apply_ready_icons(v[0]); }},
      {"clear_folder_icon",
       {{"folderPath", A::Text}},
       false,
       [self, text](const std::vector<Json>& v) -> Json { return self->icons_.clear_folder_icon(text(v, 0)); }},
      {"can_restore_folder_icon",
       {{"folderPath", A::Text}},
       false,
       [self, text](const std::vector<Json>& v) -> Json { return self->icons_.can_restore_folder_icon(text(v, 0)); }},
      {"restore_last_folder_icon",
       {{"folderPath", A::Text}},
       false,
       [self, text](const std::vector<Json>& v) -> Json { return self->icons_.restore_last_folder_icon(text(v, 0)); }},
      {"restore_ready_icons",
       {{"tasks", A::RestoreTasks}},
       false,
       [self](const std::vector<Json>& v) { return self->icons_.restore_ready_icons(v[0]); }},
      {"test_bg_removal_connection",
       {{"config", A::BgConfig}},
       true,
       [self](const std::vector<Json>& v) { return self->removal_.test_bg_removal_connection(v[0]); }},
      {"remove_background_for_image",
       {{"imagePath", A::Text}, {"config", A::BgConfig}},
       true,
       [self, text](const std::vector<Json>& v) -> Json {
         // This row and the connection test set the pool flag, which keeps their work off the
         // calling thread. The settings go on as JSON that has already passed read_removal_config.
         return self->removal_.remove_background_for_image(text(v, 0), v[1]);
       }},
  };
}

std::vector<CommandDef> CommandBridge::command_table() {
  // Building the rows with a null bridge is fine because the lambdas only store the pointer. The
  // bodies are cleared afterwards so that none can be run with it.
  std::vector<CommandDef> commands = table(nullptr);
  for (auto& c : commands) c.body = nullptr;
  return commands;
}

// Add commands before calls start: growing the vector may move its rows, and a pooled call holds a
// pointer to its row. A name already in the table is not replaced, since find answers the earlier
// row.
void CommandBridge::add_command(CommandDef def) { commands_.push_back(std::move(def)); }

std::vector<std::string> CommandBridge::command_names() const {
  std::vector<std::string> names;
  for (const auto& c : commands_) names.push_back(c.name);
  return names;
}

const CommandDef* CommandBridge::find(const std::string& name) const {
  for (const auto& c : commands_)
    if (c.name == name) return &c;
  return nullptr;
}

void CommandBridge::invoke(const std::string& name, const Json& args, BridgeReply reply) {
  reply = once(std::move(reply));
  const CommandDef* def = find(name);
  if (!def) {
    reply(false, "Command " + name + " not found");
    return;
  }
  // Name and arguments are captured by copy because a pooled call outlives this function; the row
  // is held by pointer into commands_.
  auto run = [def, name, args](const BridgeReply& settle) {
    try {
      std::vector<Json> values;
      // Read in declared order, so the first missing or mistyped argument decides the failure text
      // and the body never starts.
      for (const auto& a : def->args) values.push_back(read_command_arg(args, name, a));
      settle(true, def->body(values));
    } catch (const CommandFailure& f) {
      // A CommandFailure reaches the page with its text unchanged; other exceptions get the
      // command name put in front.
      settle(false, f.what());
    } catch (const std::exception& e) {
      settle(false, std::string("command ") + name + " failed: " + e.what());
    }
  };
  // Run right here, the reply fires before invoke returns.
  if (!def->on_pool) {
    run(reply);
    return;
  }
  Platform* platform = &platform_;
  pool_.submit([run, reply, platform] {
    // The body runs on a pool thread, but its answer is posted so that the page's reply fires on
    // the main thread. The value is copied into the posted closure because the reference ends with
    // this call.
    run([reply, platform](bool ok, const Json& value) {
      platform->post_to_main([reply, ok, value] { reply(ok, value); });
    });
  });
}

void CommandBridge::window_request(const std::string& op, const BridgeReply& reply) {
  // This list is the full set of operations a page may request; other names get a failed reply
  // without touching the platform.
  static const std::vector<std::pair<std::string, WindowOp>> ops = {
      {"minimize", WindowOp::Minimize},           {"maximize", WindowOp::Maximize},
      {"unmaximize", WindowOp::Unmaximize},       {"toggle_maximize", WindowOp::ToggleMaximize},
      {"is_maximized", WindowOp::IsMaximized},    {"close", WindowOp::Close},
      {"start_dragging", WindowOp::StartDragging}};
  for (const auto& [name, value] : ops) {
    if (name != op) continue;
    bool answer = platform_.window_operation(value);
    // Only the is_maximized answer is passed on. Other operations reply with success and null,
    // whatever the platform returned.
    reply(true, value == WindowOp::IsMaximized ? Json(answer) : Json(nullptr));
    return;
  }
  reply(false, "window operation " + op + " is not allowed");
}

void CommandBridge::handle_page_message(const std::string& page_uri, const std::string& message, BridgeReply reply) {
  reply = once(std::move(reply));
  // Tested before the message is even parsed, so a foreign page cannot reach a command or a window
  // operation.
  if (!is_app_origin(page_uri)) {
    reply(false, "the command bridge answers only the application's own pages");
    return;
  }
  Json m = parse_json_or_discarded(message);
  // Text that is no valid JSON fails the object test too, so broken syntax and a missing or
  // non-string "kind" share one reply.
  if (!m.is_object() || !m.contains("kind") || !m["kind"].is_string()) {
    reply(false, "malformed bridge message");
    return;
  }
  std::string kind = m["kind"].get<std::string>();
  if (kind == "invoke" && m.contains("cmd") && m["cmd"].is_string()) {
    // Missing "args" count as an empty object: {"kind":"invoke","cmd":"pick_files"} runs, while a
    // command with declared arguments reports its first key as missing.
    invoke(m["cmd"].get<std::string>(), m.contains("args") ? m["args"] : Json::object(), reply);
  } else if (kind == "window" && m.contains("op") && m["op"].is_string()) {
    window_request(m["op"].get<std::string>(), reply);
  } else {
    reply(false, "malformed bridge message");
  }
}

}  // namespace quorvane::desktop
