/*
 * Writes a session's events to a client as a server-sent event stream. The first event comes from
 * the source and later ones from its queue; both get the same framing, after the optional shape
 * has been applied. A silence produces a keep-alive, while a failed write, a closed queue or a
 * departed client ends the loop.
 */
#include "backend/api/routers/event_stream.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "backend/shared/core/json_dump.h"

namespace quorvane::api {

std::string sse_frame(const std::string& event_type, const Json& data) {
  return "event: " + event_type + "\n" + "data: " + compact_json(data) + "\n\n";
}

namespace {

std::string event_type_of(const Json& record) {
  auto it = record.find("event_type");
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string("message");
}

// Waits in short slices so that a stopping server or a closed client is
// noticed without waiting out the whole keep-alive period.
EventRecord next_record(EventQueue& queue, StreamWriter& out, std::chrono::milliseconds period) {
  // The default period of 5 s gives ten waits of 500 ms; a period below 500 ms is a single wait.
  const auto slice = std::min(period, std::chrono::milliseconds(500));
  auto waited = std::chrono::milliseconds(0);
  while (waited < period) {
    if (EventRecord record = queue.pop(slice)) return record;
    if (queue.closed() || !out.client_connected()) return nullptr;
    waited += slice;
  }
  return nullptr;
}

std::string frame_of(const EventStreamSource& source, Json record) {
  if (source.shape) record = source.shape(std::move(record));
  return sse_frame(event_type_of(record), record);
}

}  // namespace

void run_event_stream(StreamWriter& out, const EventStreamSource& source, bool once,
                      std::chrono::milliseconds keep_alive_after) {
  if (once) {
    out.write(frame_of(source, source.first_event()));
    return;
  }
  EventQueuePtr queue = source.subscribe();
  // Declared after queue, so it is destroyed first and its reference still holds on each return or
  // exception.
  struct Unsubscribe {
    const EventStreamSource& source;
    const EventQueuePtr& queue;
    ~Unsubscribe() { source.unsubscribe(queue); }
  } unsubscribe{source, queue};

  if (!out.write(frame_of(source, source.first_event()))) return;
  for (;;) {
    EventRecord record = next_record(*queue, out, keep_alive_after);
    if (record) {
      // Without a shape the shared record is framed in place, which spares a copy.
      if (!out.write(source.shape ? frame_of(source, *record) : sse_frame(event_type_of(*record), *record))) return;
      continue;
    }
    if (queue->closed() || !out.client_connected()) return;
    if (!out.write(SSE_KEEP_ALIVE)) return;
  }
}

}  // namespace quorvane::api
