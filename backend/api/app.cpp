/*
 * Builds the HTTP application from whichever services the caller supplies. The core routes are
 * mounted unconditionally, while each other family is skipped when a service it needs is null, so
 * its paths have no routes from here. Mounting order is registration order, and that decides which
 * of two matching routes wins.
 */
#include "backend/api/app.h"

#include "backend/api/routers/config_routes.h"
#include "backend/api/routers/connection_test_routes.h"
#include "backend/api/routers/core_routes.h"
#include "backend/api/routers/history_routes.h"
#include "backend/api/routers/icon_workbench_routes.h"
#include "backend/api/routers/session_routes.h"
#include "backend/api/routers/settings_routes.h"
#include "backend/api/routers/target_profile_routes.h"
#include "backend/api/routers/utility_routes.h"
#include "backend/shared/core/text.h"

namespace quorvane::api {

std::string configured_api_token(const Environment& env) { return trim(env.get_or(ENV_API_TOKEN, "")); }

std::string health_instance_id(const Environment& env) { return trim(env.get_or(ENV_INSTANCE_ID, "")); }

std::unique_ptr<Application> create_app(AppServices& services) {
  // Without an environment the token is empty, which turns the token check off.
  auto app = std::make_unique<Application>(services.env ? configured_api_token(*services.env) : "");
  mount_core_routes(*app, services);
  if (services.config_manager) {
    mount_settings_routes(*app, services);
    mount_config_routes(*app, services);
  }
  if (services.sessions) mount_session_routes(*app, services);
  if (services.target_profiles) mount_target_profile_routes(*app, services);
  if (services.history) mount_history_routes(*app, services);
  // This family needs three services at once; one null pointer among them leaves it out.
  if (services.desktop_shell && services.fs && services.env) mount_utility_routes(*app, services);
  if (services.connection_tests) mount_connection_test_routes(*app, services);
  if (services.icon_workbench) mount_icon_workbench_routes(*app, services);
  return app;
}

}  // namespace quorvane::api
