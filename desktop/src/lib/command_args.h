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
  ApplyTasks,    // an array of {folder_path, image_path, folder_id?, folder_name?, save_mode?}
  RestoreTasks,  // an array of {folder_path, folder_id?, folder_name?}
  BgConfig,      // {modelId, apiType, payloadTemplate, apiToken?}
};

struct ArgDef {
  const char* key;
  ArgType type;
};

// Throws CommandFailure; answers the value (copied) when it reads.
Json read_command_arg(const Json& args, const std::string& command, const ArgDef& def);

}  // namespace quorvane::desktop
