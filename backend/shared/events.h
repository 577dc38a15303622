#pragma once
// Progress events: a component that reports progress takes an optional
// EventHandler (empty when nobody listens) and reports through emit().
// The handler runs on the caller's thread and its failures propagate to the
// emitting component; a handler touching shared state guards it itself.
// Thread-safe: emit itself is stateless.
#include <functional>
#include <string>

#include "backend/shared/core/json.h"

namespace quorvane {

using EventHandler = std::function<void(const std::string& event_type, const Json& data)>;

// Calls the handler once with the data, or with {} when data is null or empty.
void emit(const EventHandler& handler, const std::string& event_type, const Json& data);
void emit(const EventHandler& handler, const std::string& event_type);

}  // namespace quorvane
