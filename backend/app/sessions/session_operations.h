#pragma once
// The session operations the HTTP routes call: creation (a list of sources,
// or one folder path as text, the older request form), snapshots, abandon
// and resume, and the target-profile operations. The hub owns the sessions;
// this class owns the orchestrator and the lifecycle service built over it.
// Thread-safe: as the hub; keeps no session state.
#include <memory>
#include <string>

#include "backend/shared/event_bus.h"
#include "backend/app/sessions/session_lifecycle_service.h"
#include "backend/app/sessions/session_orchestrator.h"
#include "backend/app/targets/target_profile_service.h"
#include "backend/shared/core/json.h"

namespace quorvane {

class OrganizerSessionService;

class SessionOperations {
 public:
  // `sources` is the source check of creation (the protected-folder table's);
  // it must outlive this object.
  SessionOperations(OrganizerSessionService& hub, SourcePathGuard& sources);

  // `request.sources` is a list of source objects or one folder path text.
  CreateSessionResult create_session(CreateSessionRequest request);
  // Recovers an orphaned locked session first. Not found SESSION_NOT_FOUND.
  Json get_snapshot(const std::string& session_id);
  // Whether a stored session has this id, without loading it.
  bool has_session(const std::string& session_id);
  Json abandon_session(const std::string& session_id);
  OrganizerSession resume_session(const std::string& session_id);
  Json snapshot_of(OrganizerSession& session);

  EventQueuePtr subscribe(const std::string& session_id);
  void unsubscribe(const std::string& session_id, const EventQueuePtr& queue);

  TargetProfileService& target_profiles() { return profiles_; }
  SessionLifecycleService& lifecycle() { return lifecycle_; }
  SessionOrchestrator& orchestrator() { return orchestrator_; }

 private:
  OrganizerSessionService& hub_;
  SessionLifecycleService lifecycle_;
  SessionOrchestrator orchestrator_;
  TargetProfileService profiles_;
};

}  // namespace quorvane
