/*
 * Converts the page's JSON value into a BackgroundRemovalConfig, from either an object or a
 * four-element array, and throws ConfigRejected at the first mismatch. Both forms fill the same
 * three texts through one pointer table, whose order must match kRequired.
 */
#include "desktop/src/bg_removal/removal_config.h"

#include <nlohmann/json.hpp>

#include "desktop/src/bridge/command_args.h"

namespace quorvane::desktop {

namespace {

constexpr const char* kRequired[] = {"modelId", "apiType", "payloadTemplate"};

std::string required_text(const Json& v, const char* field) {
  if (!v.is_string())
    throw ConfigRejected("invalid type: " + describe_json_value(v) + ", expected a string for `" + field + "`");
  return v.get<std::string>();
}

std::optional<std::string> optional_text(const Json& v) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_string())
    throw ConfigRejected("invalid type: " + describe_json_value(v) + ", expected a string or null for `apiToken`");
  return v.get<std::string>();
}

}  // namespace

BackgroundRemovalConfig read_removal_config(const Json& value) {
  BackgroundRemovalConfig c;
  std::string* fields[] = {&c.model_id, &c.api_type, &c.payload_template};
  if (value.is_object()) {
    // Missing keys are reported before wrong types: {"modelId": 5} fails with "missing field
    // `apiType`", not with a type error.
    for (const char* key : kRequired)
      if (!value.contains(key)) throw ConfigRejected(std::string("missing field `") + key + "`");
    for (int i = 0; i < 3; ++i) *fields[i] = required_text(value.at(kRequired[i]), kRequired[i]);
    auto it = value.find("apiToken");
    c.token_given = it != value.end();
    if (c.token_given) c.api_token = optional_text(*it);
    return c;
  }
  if (value.is_array()) {
    if (value.size() != 4)
      throw ConfigRejected("invalid length " + std::to_string(value.size()) + ", expected a sequence of 4 elements");
    for (int i = 0; i < 3; ++i) *fields[i] = required_text(value[static_cast<size_t>(i)], kRequired[i]);
    // token_given keeps its default of true, since this form has a place for the token. A null
    // here therefore means sending none, and the stored one is not looked up.
    c.api_token = optional_text(value[3]);
    return c;
  }
  throw ConfigRejected("invalid type: " + describe_json_value(value) + ", expected a map or a sequence");
}

}  // namespace quorvane::desktop
