/*
 * Records which sessions have a scan or a locked stage at work, so other threads can ask. Scan
 * markers are a set and stage markers a map from session to one stage, each behind its own mutex,
 * and no method takes both.
 */
#include "backend/app/sessions/activity_markers.h"

#include "backend/shared/core/text.h"

namespace quorvane {

void ActivityMarkers::mark_scan_active(const std::string& session_id) {
  std::lock_guard lock(scan_lock_);
  // Marks are not counted: two calls for one session are undone by a single mark_scan_inactive.
  scan_sessions_.insert(session_id);
}

void ActivityMarkers::mark_scan_inactive(const std::string& session_id) {
  std::lock_guard lock(scan_lock_);
  scan_sessions_.erase(session_id);
}

bool ActivityMarkers::is_scan_active(const std::string& session_id) const {
  std::lock_guard lock(scan_lock_);
  return scan_sessions_.count(session_id) > 0;
}

void ActivityMarkers::mark_locked_stage_active(const std::string& session_id, const std::string& stage) {
  const std::string trimmed = trim(stage);
  if (trimmed.empty()) return;
  std::lock_guard lock(locked_lock_);
  locked_sessions_[session_id] = trimmed;
}

void ActivityMarkers::mark_locked_stage_inactive(const std::string& session_id,
                                                 const std::optional<std::string>& stage) {
  std::lock_guard lock(locked_lock_);
  auto it = locked_sessions_.find(session_id);
  if (it == locked_sessions_.end()) return;
  // Ending "executing" after "rolling_back" has replaced it leaves the newer marker in place.
  if (stage && it->second != trim(*stage)) return;
  locked_sessions_.erase(it);
}

bool ActivityMarkers::is_locked_stage_active(const std::string& session_id,
                                             const std::optional<std::string>& stage) const {
  std::lock_guard lock(locked_lock_);
  auto it = locked_sessions_.find(session_id);
  if (it == locked_sessions_.end()) return false;
  // Stored stages are already trimmed, so only the argument needs it.
  return !stage || it->second == trim(*stage);
}

}  // namespace quorvane
