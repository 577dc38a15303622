#pragma once
// What this process is running for a session right now: the scan marker
// (set while a scan thread works on it) and the locked-stage marker (the
// locked stage, "executing" or "rolling_back", whose work runs here). A
// stored locked stage without its marker was left by work that no longer
// runs (the lifecycle's orphan recovery). Markers live in memory only, so a
// restart clears them.
// Thread-safe: every member; each marker set has its own lock, held for one
// read or change.
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace quorvane {

class ActivityMarkers {
 public:
  void mark_scan_active(const std::string& session_id);
  void mark_scan_inactive(const std::string& session_id);  // no error when absent
  bool is_scan_active(const std::string& session_id) const;

  // The stage is trimmed; an empty one records nothing. Replaces an earlier stage.
  void mark_locked_stage_active(const std::string& session_id, const std::string& stage);
  // With a stage other than the recorded one, the marker stays.
  void mark_locked_stage_inactive(const std::string& session_id,
                                  const std::optional<std::string>& stage = std::nullopt);
  // Without a stage: whether any is recorded.
  bool is_locked_stage_active(const std::string& session_id,
                              const std::optional<std::string>& stage = std::nullopt) const;

 private:
  mutable std::mutex scan_lock_;
  std::set<std::string> scan_sessions_;
  mutable std::mutex locked_lock_;
  std::map<std::string, std::string> locked_sessions_;
};

}  // namespace quorvane
