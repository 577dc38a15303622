#pragma once
// What the scan workflow (scan_workflow_service.h) needs of the session hub:
// the session record calls (session_access.h), the forwarding of the
// analysis's runtime events as organiser events, and the rebuild of planner
// items and source tree from scan lines. The hub implements it privately.
// Thread-safe: the hub's implementation may be called from request and scan
// threads at once.
#include <string>

#include "backend/app/sessions/session_access.h"
#include "backend/app/sessions/session_models.h"
#include "backend/shared/core/json.h"

namespace quorvane::app {

class ScanHost : public virtual SessionAccess {
 public:
  // "tool_start"/"model_wait_start" -> "scan.action", "ai_chunk" ->
  // "scan.ai_typing" (phase "scan", without stage or snapshot).
  virtual void forward_runtime_event(const std::string& phase, const std::string& session_id, const std::string& event,
                                     const Json& data, OrganizerSession* session = nullptr) = 0;
  // Planner items (known ids kept) and the source tree for the lines.
  virtual bool rebuild_planner_items(OrganizerSession& session, const std::string& scan_lines) = 0;
  virtual Json build_source_tree_entries(const OrganizerSession& session, bool with_planner_items) = 0;
};

}  // namespace quorvane::app
