#pragma once
// Reading one command argument by its exact key, with the bridge's failure
// texts: "invalid args `{key}` for command `{name}`: command {name} missing
// required key {key}" for an absent key, and the same prefix followed by the
// reader's description for a value of the wrong type (null included).
// Thread-safe: pure functions.
#include <string>

#include "backend/shared/core/json.h"

namespace quorvane::desktop {

enum class ArgType {
  Text,          // a JSON string
  TextList,      // an array of strings
  ApplyTasks,    // an apply task list (icon_apply/icon_tasks.h)
  RestoreTasks,  // a restore task list
  BgConfig,      // bg_removal/removal_config.h
};

// "text", "text_list", "apply_tasks", "restore_tasks", "bg_config".
const char* arg_type_name(ArgType type);

struct ArgDef {
  const char* key;
  ArgType type;
};

// "null", "integer `3`", "string \"x\"", "sequence", "map": a value as
// the argument-error texts name it.
std::string describe_json_value(const Json& v);

// Throws CommandFailure; answers the value (copied) when it reads.
Json read_command_arg(const Json& args, const std::string& command, const ArgDef& def);

}  // namespace quorvane::desktop
