/*
 * Registers the flat configuration routes as thin handlers over one ConfigManager. Each write
 * handler takes its input from the body or the path, passes it to the manager and answers with a
 * small status object; the manager's refusals are answered by the rules shared with the settings
 * routes. The secrets route validates its body and then always refuses.
 */
#include "backend/api/routers/config_routes.h"

#include <nlohmann/json.hpp>

#include "backend/api/request_body.h"
#include "backend/api/responses.h"
#include "backend/api/routers/settings_routes.h"
#include "backend/shared/settings/config_manager.h"

namespace quorvane::api {

void mount_config_routes(Router& router, AppServices& services) {
  ConfigManager& config = *services.config_manager;
  // Captured by value in the handlers, which run after this function has returned. The manager is
  // captured by reference and must outlive the router.
  const Json ok{{"status", "ok"}};
  const Refusals refusals = settings_refusals();

  router.add("GET", "/api/utils/config",
             [&config](const HttpRequest&) { return json_response(config.get_config_payload()); });

  router.add(
      "POST", "/api/utils/config",
      [&config, ok](const HttpRequest& req) {
        // The object goes to the manager as parsed, with no field checks here.
        config.update_active_profile(parse_json_body(req));
        return json_response(ok);
      },
      refusals);

  // Secrets are never read back through this family.
  router.add(
      "POST", "/api/utils/config/secrets",
      [](const HttpRequest& req) -> HttpResponse {
        BodyFields body(req);
        // Read only for its type check, with the result dropped: a malformed "keys" answers 422
        // rather than 410.
        body.string_list("keys");
        body.check();
        throw not_found("CONFIG_SECRET_READ_DISABLED");
      },
      Refusals({{ErrorKind::NotFound, {"CONFIG_SECRET_READ_DISABLED"}, 410}}));

  router.add(
      "POST", "/api/utils/config/presets/switch",
      [&config, ok](const HttpRequest& req) {
        BodyFields f(req);
        std::string type = f.required_string("preset_type");
        std::string id = f.required_string("id");
        f.check();
        config.switch_preset(type, id);
        return json_response(ok);
      },
      refusals);

  router.add(
      "POST", "/api/utils/config/presets",
      [&config](const HttpRequest& req) {
        BodyFields f(req);
        std::string type = f.required_string("preset_type");
        std::string name = f.required_string("name");
        bool copy = f.boolean("copy", true);
        Json patch = f.optional_object("config");
        f.check();
        // A null pointer stands for no "config" given, whereas an empty object is still passed on
        // as a patch.
        std::string id = config.add_preset(type, name, copy, patch.is_null() ? nullptr : &patch);
        return json_response(Json{{"status", "ok"}, {"id", id}});
      },
      refusals);

  router.add(
      "DELETE", "/api/utils/config/presets/{preset_type}/{preset_id}",
      [&config, ok](const HttpRequest& req) {
        // The names must match the placeholders in the route pattern, since `at` throws on an
        // unknown one.
        config.delete_preset(req.path_params.at("preset_type"), req.path_params.at("preset_id"));
        return json_response(ok);
      },
      refusals);
}

}  // namespace quorvane::api
