#pragma once
// Assembly of the HTTP application: the one place where route families are
// mounted.
//
// Extension point for a new route family:
//   1. put the service(s) the family needs into AppServices below as a
//      pointer member (forward-declare the class here), null by default;
//   2. write backend/api/routers/<family>.{h,cpp} with
//        void mount_<family>_routes(Router& router, AppServices& services);
//      registering handlers with router.add("GET", "/api/<family>/{id}", ...)
//      (handlers use responses.h and request_body.h, call and return, and
//      let ServiceError through; a route passes the Refusals, refusals.h,
//      it answers to add: a refusal no rule names ends in the generic 500);
//   3. call it from create_app() in app.cpp (a family whose service is null
//      is not mounted);
//   4. build the service once in backend/api/quorvane_api_main.cpp and put
//      it into AppServices there;
//   5. routes the page calls need their method in frontend/src/lib/api.ts:
//      frontend/src/lib/api-routes.test.ts checks the client against
//      `quorvane_api --print-routes` (a route it lists as planned leaves that
//      list once served).
// The token check, cross-origin handling, routing and error mapping are
// applied by Application to every route; families never repeat them.
// Thread-safe: create_app runs once at start; the services in AppServices
// guard their own state, since every worker thread shares them.
#include <memory>
#include <string>

#include "backend/api/application.h"
#include "backend/shared/clock.h"
#include "backend/shared/config.h"
#include "backend/shared/core/environment.h"
#include "backend/shared/file_system.h"

namespace quorvane {
class ConfigManager;
class DebugEventLog;
class ExecutionService;
class HistoryService;
class IconWorkbench;
class PlanningConversation;
namespace app {
class RuleDraftService;
class ScanWorkflowService;
}  // namespace app
class SessionOperations;
class TargetProfileService;
class VisionImageRegistry;
}  // namespace quorvane

namespace quorvane::api {

class DesktopShell;
class SettingsConnectionTester;

struct AppServices {
  Environment* env = nullptr;
  FileSystem* fs = nullptr;
  const Clock* clock = nullptr;
  const ProjectPaths* paths = nullptr;
  const Configuration* config = nullptr;
  DebugEventLog* debug_events = nullptr;
  // Images served to vision models; null answers every token as unknown.
  const VisionImageRegistry* vision_images = nullptr;
  // The settings entry: /api/settings and /api/utils/config* (null: not mounted).
  ConfigManager* config_manager = nullptr;
  // /api/sessions (null: not mounted).
  SessionOperations* sessions = nullptr;
  // /api/target-profiles (null: not mounted).
  TargetProfileService* target_profiles = nullptr;
  // /api/settings/test, /api/settings/models, /api/utils/test-llm (null: not mounted).
  SettingsConnectionTester* connection_tests = nullptr;
  // /api/icon-workbench (null: not mounted).
  IconWorkbench* icon_workbench = nullptr;
  // Precheck, execution, rollback and cleanup of sessions (null: those
  // session routes are not mounted).
  ExecutionService* execution = nullptr;
  // /api/history and the session journal route (null: not mounted).
  HistoryService* history = nullptr;
  // Chat, item edits and conflict suggestions of sessions (null: not mounted).
  PlanningConversation* planning = nullptr;
  // Scan, refresh and target confirmation of sessions (null: not mounted).
  app::ScanWorkflowService* scans = nullptr;
  // Rule drafts of sessions and target profiles (null: not mounted).
  app::RuleDraftService* rule_drafts = nullptr;
  // /api/utils/open-dir, select-dir, common-dirs (null: not mounted).
  DesktopShell* desktop_shell = nullptr;
  // Route-family services go here (see the steps above).
};

// The trimmed QUORVANE_API_TOKEN ("" when unset).
std::string configured_api_token(const Environment& env);
// The instance id the health probe echoes: QUORVANE_INSTANCE_ID trimmed, or "".
std::string health_instance_id(const Environment& env);

// Builds the application titled "Quorvane API" with every family mounted.
std::unique_ptr<Application> create_app(AppServices& services);

}  // namespace quorvane::api
