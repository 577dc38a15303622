#pragma once
// What every service of the session hub reports through it: organiser events
// for the session's event-stream subscribers, runtime log lines and debug
// events. The hub ports of the services (planning_host.h, lifecycle_host.h,
// orchestrator_host.h, ...) extend it; the hub implements it once.
// Thread-safe: the hub's implementation may be called from any request or
// scan thread, each call on a session record that its caller holds alone.
#include <string>

#include "backend/shared/core/json.h"

namespace quorvane {

struct OrganizerSession;

class SessionReporter {
 public:
  virtual ~SessionReporter() = default;

  // Records an organiser event with the session (stage and snapshot added).
  // `snapshot`, when given, is a snapshot already built for the session as
  // it stands, used instead of building another (streamed typing events).
  virtual void record_event(const std::string& event_type, OrganizerSession& session, const Json& extra,
                            const Json* snapshot = nullptr) = 0;
  // One log line "<event> session_id=.. target_dir=.. stage=.. summary=..";
  // the summary holds the plan's move and unresolved counts, then `details`.
  virtual void log_runtime_event(const std::string& event, const OrganizerSession& session, const Json& details,
                                 bool error = false) = 0;
  // One debug event (level INFO) with the session's id, folder and stage;
  // written only while debug mode is on.
  virtual void write_session_debug_event(const std::string& kind, const OrganizerSession& session,
                                         const Json& payload) = 0;
};

}  // namespace quorvane
