#pragma once
// Server-sent event framing and the loop of a session event stream.
// One event: "event: <type>\n" "data: <record as one line of JSON>\n\n";
// the keep-alive after a silence: ": keep-alive\n\n".
// The stream subscribes before it builds its first event, so a record
// published while the first event is being built is sent right after it
// instead of being lost. A stream asked for once sends only the first event
// and never subscribes. However the stream ends (client gone, server
// stopping, queue dropped, an error), the subscription is removed.
// Thread-safe: each stream runs on its own worker thread; the subscription
// functions must be safe to call from any thread.
#include <chrono>
#include <functional>
#include <string>

#include "backend/api/http.h"
#include "backend/shared/event_bus.h"
#include "backend/shared/core/json.h"

namespace quorvane::api {

inline constexpr const char* SSE_KEEP_ALIVE = ": keep-alive\n\n";

std::string sse_frame(const std::string& event_type, const Json& data);

struct EventStreamSource {
  std::function<EventQueuePtr()> subscribe;
  std::function<void(const EventQueuePtr&)> unsubscribe;
  // The first event's data (its "event_type" names the event).
  std::function<Json()> first_event;
  // When set, every event, the first included, goes out in this shape.
  std::function<Json(Json)> shape;
};

void run_event_stream(StreamWriter& out, const EventStreamSource& source, bool once,
                      std::chrono::milliseconds keep_alive_after = std::chrono::seconds(5));

}  // namespace quorvane::api
