/*
 * Gives conversation messages an id in place: the list function hands its objects one by one to
 * the single-message function and compares the id before and after to learn whether one was
 * written.
 */
#include "backend/app/sessions/message_ids.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "backend/app/sessions/session_models.h"
#include "backend/shared/core/random_id.h"
#include "backend/shared/json_readers.h"

namespace quorvane {

namespace {

std::string id_of(const Json& message) {
  const Json* id = json_field(message, "id");
  return id && id->is_string() ? id->get<std::string>() : std::string();
}

}  // namespace

std::string new_message_id(const std::optional<std::string>& role) {
  std::string prefix = role ? *role : "msg";
  std::replace(prefix.begin(), prefix.end(), '_', '-');
  return prefix + "-" + random_uuid_v4(false);
}

Json& ensure_message_id(Json& message) {
  if (!message.is_object()) return message;
  const Json* id = json_field(message, "id");
  // An id of another type, such as a number, counts as present and stays. A role of "tool_result"
  // gives an id that starts with "tool-result-".
  if (!id || (id->is_string() && id->get<std::string>().empty())) {
    const Json* role = json_field(message, "role");
    message["id"] =
        new_message_id(role && role->is_string() ? std::optional<std::string>(role->get<std::string>()) : std::nullopt);
  }
  return message;
}

bool ensure_message_ids(Json& messages) {
  if (!messages.is_array()) return false;
  bool added = false;
  for (auto& message : messages) {
    if (!message.is_object()) continue;
    const std::string before = id_of(message);
    ensure_message_id(message);
    // A non-string id reads as empty text both times, so a message whose numeric id was left alone
    // is not reported as changed.
    added = added || id_of(message) != before;
  }
  return added;
}

}  // namespace quorvane
