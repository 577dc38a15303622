/*
 * Gives callers one front for the session operations. Most calls pass straight on to the hub, the
 * lifecycle service or the orchestrator, and errors come back unchanged. Only create_session
 * reshapes its input: it turns a source given as one text path into the list form and settles the
 * organize method, so the orchestrator gets a single request shape.
 */
#include "backend/app/sessions/session_operations.h"

#include <nlohmann/json.hpp>

#include "backend/app/sessions/organizer_session_service.h"
#include "backend/app/sessions/session_constants.h"
#include "backend/app/sessions/session_inputs.h"
#include "backend/app/sessions/session_store.h"
#include "backend/organize/strategy_templates.h"
#include "backend/shared/core/text.h"
#include "backend/shared/file_system.h"
#include "backend/shared/json_readers.h"

namespace quorvane {

// Members are built in declaration order, and orchestrator_ is handed lifecycle_, so lifecycle_
// must stay declared before it.
SessionOperations::SessionOperations(OrganizerSessionService& hub, SourcePathGuard& sources)
    : hub_(hub),
      lifecycle_(hub, hub.store(), hub.clock()),
      orchestrator_(hub, hub.store(), hub.target_profiles(), lifecycle_, sources),
      profiles_(hub.target_profiles()) {}

CreateSessionResult SessionOperations::create_session(CreateSessionRequest request) {
  if (request.sources.is_string()) {
    const std::string path = request.sources.get<std::string>();
    request.sources = Json::array({Json{{"source_type", "directory"}, {"path", path}, {"directory_mode", "contents"}}});
    // The strategy is searched only when the request names no method: first its organize_method,
    // then task_type, then organize_mode. A strategy of {"task_type": "organize_into_existing"}
    // therefore gives ExistingCategories.
    if (trim(request.organize_method).empty()) {
      const Json& strategy = request.strategy;
      auto field = [&strategy](const char* key) {
        return strategy.is_object() && strategy.contains(key) && strategy[key].is_string()
                   ? trim(strategy[key].get<std::string>())
                   : std::string();
      };
      std::string method = field("organize_method");
      if (method.empty() && field("task_type") == "organize_into_existing")
        method = organize_method_name(OrganizeMethod::ExistingCategories);
      if (method.empty()) method = organize::organize_method_for_organize_mode(field("organize_mode"));
      request.organize_method = normalize_organize_method(method);
    }
    const auto method = parse_organize_method(request.organize_method);
    if (method == OrganizeMethod::NewStructure && trim(request.output_dir).empty()) {
      request.output_dir = path;
    }
    // The path becomes the target only when no profile, directory or detail names one, so an
    // explicit choice is kept.
    if (method == OrganizeMethod::ExistingCategories && trim(request.target_profile_id).empty() &&
        request.target_directories.empty() && json_blank(request.target_directory_details)) {
      request.target_directories = {path};
    }
  }
  // The orchestrator writes this field over the strategy's own, so a blank one is filled before
  // the call.
  if (trim(request.organize_method).empty())
    request.organize_method = organize_method_name(OrganizeMethod::NewStructure);
  return orchestrator_.create_session(request);
}

Json SessionOperations::get_snapshot(const std::string& session_id) { return hub_.load_snapshot(session_id); }

// The id is validated before a path is built from it. Only the file's status is read, so a session
// file with unreadable content still counts as present.
bool SessionOperations::has_session(const std::string& session_id) {
  return SessionStore::is_valid_session_id(session_id) &&
         hub_.file_system().lstatus(hub_.store().session_path(session_id)).exists;
}

Json SessionOperations::abandon_session(const std::string& session_id) {
  return lifecycle_.abandon_session(session_id);
}

OrganizerSession SessionOperations::resume_session(const std::string& session_id) {
  return lifecycle_.resume_session(session_id);
}

Json SessionOperations::snapshot_of(OrganizerSession& session) { return hub_.snapshot(session); }

EventQueuePtr SessionOperations::subscribe(const std::string& session_id) { return hub_.subscribe(session_id); }

void SessionOperations::unsubscribe(const std::string& session_id, const EventQueuePtr& queue) {
  hub_.unsubscribe(session_id, queue);
}

}  // namespace quorvane
