/*
 * Checks one page argument against its declared type and hands the JSON on unconverted. Each type
 * has a check that throws an internal mismatch holding only the reason; the entry point alone adds
 * the prefix naming key and command, so the checks need to know neither.
 */
#include "desktop/src/bridge/command_args.h"

#include <nlohmann/json.hpp>
#include <vector>

#include "backend/shared/core/json_dump.h"
#include "desktop/src/bg_removal/removal_config.h"
#include "desktop/src/icon_apply/icon_tasks.h"
#include "desktop/src/common/host_error.h"

namespace quorvane::desktop {

const char* arg_type_name(ArgType type) {
  switch (type) {
    case ArgType::Text: return "text";
    case ArgType::TextList: return "text_list";
    case ArgType::ApplyTasks: return "apply_tasks";
    case ArgType::RestoreTasks: return "restore_tasks";
    case ArgType::BgConfig: return "bg_config";
  }
  // Reached only by a value outside the enumerators; the switch has no default.
  return "unknown";
}

std::string describe_json_value(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
    case Json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case Json::value_t::string: return "string " + compact_json(v);
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

namespace {

// Carries the bare reason from a check up to read_command_arg, which turns it into a
// CommandFailure.
struct Mismatch {
  std::string text;
};

void expect_string(const Json& v) {
  if (!v.is_string()) throw Mismatch{"invalid type: " + describe_json_value(v) + ", expected a string"};
}

void expect_array(const Json& v) {
  if (!v.is_array()) throw Mismatch{"invalid type: " + describe_json_value(v) + ", expected a sequence"};
}

// The task lists and the removal settings have their own readers; only
// their verdict is kept here.
template <typename Rejected, typename Read>
void expect_read(const Json& v, Read read) {
  // Only the named rejection type is translated; anything else the reader throws leaves unchanged.
  try {
    read(v);
  } catch (const Rejected& r) {
    throw Mismatch{r.what()};
  }
}

// Stops at the first bad element: ["a", 3] is refused with "invalid type: integer `3`, expected a
// string". An empty list passes as a text list.
void check(const Json& v, ArgType type) {
  switch (type) {
    case ArgType::Text: expect_string(v); break;
    case ArgType::TextList:
      expect_array(v);
      for (const auto& e : v) expect_string(e);
      break;
    case ArgType::ApplyTasks: expect_read<TaskListRejected>(v, read_apply_tasks); break;
    case ArgType::RestoreTasks: expect_read<TaskListRejected>(v, read_restore_tasks); break;
    case ArgType::BgConfig: expect_read<ConfigRejected>(v, read_removal_config); break;
  }
}

}  // namespace

Json read_command_arg(const Json& args, const std::string& command, const ArgDef& def) {
  std::string prefix = "invalid args `" + std::string(def.key) + "` for command `" + command + "`: ";
  // Arguments that are no object count as lacking the key. A key present with null gets past this
  // point and is refused by the type check instead.
  if (!args.is_object() || !args.contains(def.key))
    throw CommandFailure(prefix + "command " + command + " missing required key " + def.key);
  const Json& value = args.at(def.key);
  try {
    check(value, def.type);
  } catch (const Mismatch& m) {
    throw CommandFailure(prefix + m.text);
  }
  // The checked value goes back as raw JSON, so a command taking tasks or settings has to read it
  // again.
  return value;
}

}  // namespace quorvane::desktop
