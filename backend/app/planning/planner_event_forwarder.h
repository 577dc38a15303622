#pragma once
// Planner events of a running cycle: progress, save when it changed, and
// the organiser events ("plan.action", "plan.ai_typing", "plan.progress").
// Typing chunks that change nothing else are joined for up to kTypingWindow
// and reuse the last snapshot sent; any other event first sends the text
// held back.
// Thread-safe: the held-back typing, keyed by session and planner thread,
// is guarded by its own lock; everything else works on the caller's own
// session record.
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "backend/shared/clock.h"
#include "backend/shared/core/json.h"
#include "backend/shared/json_readers.h"

namespace quorvane {
struct OrganizerSession;
class PlannerProgress;
class SessionSnapshots;
namespace app {
class PlanningHost;
}

class PlannerEventForwarder {
 public:
  static constexpr std::chrono::milliseconds kTypingWindow{100};

  PlannerEventForwarder(app::PlanningHost& host, const Clock& clock, PlannerProgress& progress,
                        SessionSnapshots& session_snapshots);

  void forward_planner_event(OrganizerSession& session, const std::string& event_type, const Json& data);

 private:
  // Streamed typing of a running planner, keyed by session and the
  // planner's thread, so no other reader sees it.
  using TypingKey = std::pair<std::string, std::thread::id>;
  struct TypingState {
    Json snapshot;        // the snapshot of the last chunk sent
    std::string pending;  // text held back since then
    TimePoint last_sent{};
  };
  void flush_typing(OrganizerSession& session, const TypingKey& key);

  app::PlanningHost& host_;
  const Clock& clock_;
  PlannerProgress& progress_;
  SessionSnapshots& session_snapshots_;
  std::mutex typing_mutex_;
  std::map<TypingKey, TypingState> typing_;
};

}  // namespace quorvane
