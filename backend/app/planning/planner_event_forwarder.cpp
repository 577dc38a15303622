#include "backend/app/planning/planner_event_forwarder.h"

#include <nlohmann/json.hpp>

#include "backend/app/planning/planner_progress.h"
#include "backend/app/planning/planning_fields.h"
#include "backend/app/planning/planning_host.h"
#include "backend/app/planning/session_snapshots.h"
#include "backend/app/sessions/session_models.h"

namespace quorvane {

using planning_fields::text_of;

PlannerEventForwarder::PlannerEventForwarder(app::PlanningHost& host, const Clock& clock, PlannerProgress& progress,
                                             SessionSnapshots& session_snapshots)
    : host_(host), clock_(clock), progress_(progress), session_snapshots_(session_snapshots) {}

void PlannerEventForwarder::forward_planner_event(OrganizerSession& session, const std::string& event_type,
                                                  const Json& data) {
  const TypingKey key{session.session_id, std::this_thread::get_id()};
  // Streamed text still held back belongs before this event.
  if (event_type != "ai_chunk") flush_typing(session, key);
  bool changed = progress_.update_from_event(session, event_type, data);
  if (changed) host_.save(session);
  if (event_type == "tool_start" || event_type == "model_wait_start") {
    host_.record_event("plan.action", session, Json{{"action", data}});
  } else if (event_type == "ai_chunk") {
    // A streamed reply arrives in hundreds of chunks that change nothing but
    // the text: chunks are joined for up to kTypingWindow and share the
    // snapshot of the last one sent (same record, same planner thread), so a
    // large session is not rebuilt and copied per chunk.
    std::string content = text_of(data, "content");
    TimePoint now = clock_.now();
    Json snapshot;
    {
      std::lock_guard lock(typing_mutex_);
      TypingState& t = typing_[key];
      if (!changed && !t.snapshot.is_null()) {
        if (now - t.last_sent < kTypingWindow) {
          t.pending += content;
          return;
        }
        snapshot = t.snapshot;
      }
      content = t.pending + content;
      t.pending.clear();
    }
    if (snapshot.is_null()) snapshot = session_snapshots_.build_snapshot(session);
    host_.record_event("plan.ai_typing", session, Json{{"content", content}}, &snapshot);
    std::lock_guard lock(typing_mutex_);
    TypingState& t = typing_[key];
    t.last_sent = now;
    t.snapshot = std::move(snapshot);
  } else if (changed) {
    host_.record_event("plan.progress", session, Json{{"planner_event", event_type}});
  }
}

void PlannerEventForwarder::flush_typing(OrganizerSession& session, const TypingKey& key) {
  std::string pending;
  Json snapshot;
  {
    std::lock_guard lock(typing_mutex_);
    auto it = typing_.find(key);
    if (it == typing_.end()) return;
    pending = std::move(it->second.pending);
    snapshot = it->second.snapshot;
    typing_.erase(it);
  }
  if (!pending.empty())
    host_.record_event("plan.ai_typing", session, Json{{"content", pending}}, snapshot.is_null() ? nullptr : &snapshot);
}

}  // namespace quorvane
