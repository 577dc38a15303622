/*
 * Passes progress events straight to an optional handler, substituting {} for missing data.
 */
#include "backend/shared/events.h"

#include <nlohmann/json.hpp>

namespace quorvane {

void emit(const EventHandler& handler, const std::string& event_type, const Json& data) {
  if (!handler) return;
  // An empty array also becomes {}, while 0, false and "" pass unchanged.
  if (data.is_null() || data.empty()) {
    handler(event_type, Json::object());
  } else {
    handler(event_type, data);
  }
}

void emit(const EventHandler& handler, const std::string& event_type) {
  if (!handler) return;
  handler(event_type, Json::object());
}

}  // namespace quorvane
