#pragma once
// What the session orchestrator (session_orchestrator.h: creation and the
// entries that drive a session forward) needs of the session hub: the
// session record calls (session_access.h) and the calls below. The hub
// implements it; the orchestrator reaches the store, the target profiles
// and the lifecycle directly.
// Thread-safe: the hub's implementation may be called from any request or
// scan thread.
#include <filesystem>
#include <string>
#include <vector>

#include "backend/app/sessions/session_access.h"
#include "backend/app/sessions/session_models.h"
#include "backend/shared/core/json.h"

namespace quorvane {

class OrchestratorHost : public virtual SessionAccess {
 public:
  using SessionAccess::save;
  // Saves under the session's mutex (taken for this one save).
  virtual void save(OrganizerSession& session) = 0;
  // Records an event with the session's stage but without a snapshot.
  virtual void record_event_without_snapshot(const std::string& event_type, OrganizerSession& session) = 0;

  // Stored details, else those of the chosen folders completed from the
  // session's target profile.
  virtual std::vector<TargetProfileDirectory> session_target_directory_details(const OrganizerSession& session) = 0;
  // Explicit details, else the folders with the labels and descriptions of
  // the profile, else the profile's folders.
  virtual std::vector<TargetProfileDirectory> resolve_target_directory_details(
      const std::string& profile_id, const std::vector<std::string>& directories,
      const std::vector<TargetProfileDirectory>& details) = 0;
  // Refuses an unsafe output folder, placement root or target folder
  // (relative, root, system, project data) and then an unsafe combination of
  // roots (REVIEW_ROOT_CONFLICT).
  virtual void ensure_safe_placement(const std::string& output_dir, const std::string& new_directory_root,
                                     const std::string& review_root,
                                     const std::vector<std::string>& target_directories) const = 0;
  // The folder the session is created for (session_inputs.h).
  virtual std::filesystem::path session_root_dir(const std::vector<SourceCollectionItem>& sources,
                                                 const std::string& output_dir) = 0;
  // The incremental selection a new session starts with: status "ready"
  // when folders are chosen, else "pending".
  virtual Json incremental_selection_defaults(const OrganizerSession& session) = 0;
  // The normalised strategy reduced to what the creation log line shows.
  virtual Json strategy_runtime_summary(OrganizerSession& session) = 0;
};

}  // namespace quorvane
