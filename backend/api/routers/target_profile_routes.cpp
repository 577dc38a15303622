/*
 * Serves the saved target profiles over HTTP: each handler reads and checks its body, calls the
 * profile service and wraps the result in a small JSON object. Service errors are turned into
 * replies by the refusals listed with each route, so the handlers hold no error branches of their
 * own. Rule drafts for a profile come from a second service and have a route only when that
 * service is present.
 */
#include "backend/api/routers/target_profile_routes.h"

#include <nlohmann/json.hpp>

#include "backend/api/request_body.h"
#include "backend/api/responses.h"
#include "backend/api/routers/directory_payloads.h"
#include "backend/api/routers/rule_draft_reply.h"
#include "backend/app/planning/rule_draft_service.h"
#include "backend/app/targets/target_profile_service.h"
#include "backend/shared/errors.h"

namespace quorvane::api {

void mount_target_profile_routes(Router& router, AppServices& services) {
  // Bound once at mounting and captured by reference, so the service must already exist here and
  // must outlive the router.
  TargetProfileService& profiles = *services.target_profiles;

  router.add("GET", "/api/target-profiles", [&profiles](const HttpRequest&) {
    return json_response(Json{{"items", profiles.list_target_profiles()}});
  });

  router.add(
      "POST", "/api/target-profiles",
      [&profiles](const HttpRequest& req) {
        BodyFields body(req);
        const std::string name = body.required_string("name");
        const Json directories = directory_payload_list(body, "directories");
        body.check();
        return json_response(Json{{"item", profiles.create_target_profile(name, directories)}});
      },
      Refusals({{ErrorKind::InvalidInput, {"TARGET_PROFILE_NAME_REQUIRED"}, 400, RefusalBody::ErrorCode}}));

  router.add(
      "PATCH", "/api/target-profiles/{profile_id}",
      [&profiles](const HttpRequest& req) {
        BodyFields body(req);
        const std::optional<std::string> name = body.optional_string("name");
        // Keeps "not sent" apart from "sent empty": a missing or null field leaves this unset,
        // while [] goes to the service as a list with no entries. Reading the list unconditionally
        // would lose that difference.
        std::optional<Json> directories;
        if (body.has("directories") && !body.raw()["directories"].is_null())
          directories = directory_payload_list(body, "directories");
        body.check();
        return json_response(
            Json{{"item", profiles.update_target_profile(req.path_params.at("profile_id"), name, directories)}});
      },
      Refusals({{ErrorKind::NotFound, {}, 404, RefusalBody::Detail, "TARGET_PROFILE_NOT_FOUND"}}));

  // Without the service the route is not registered at all, so the handler can use the pointer
  // without a null test. The pointer itself is captured, not the local variable, which is gone
  // once mounting ends.
  if (app::RuleDraftService* drafts = services.rule_drafts) {
    router.add(
        "POST", "/api/target-profiles/{profile_id}/rule-drafts",
        [drafts](const HttpRequest& req) {
          BodyFields body(req, false);
          // An unset list and an empty one stay distinct here as well, and both are passed on as
          // they came.
          const std::optional<std::vector<std::string>> paths = body.optional_string_list("paths");
          body.check();
          return json_response(drafts->drafts_for_target_profile(req.path_params.at("profile_id"), paths));
        },
        Refusals({{ErrorKind::NotFound, {}, 404, RefusalBody::Detail, "TARGET_PROFILE_NOT_FOUND"},
                  {ErrorKind::InvalidInput,
                   {"RULE_DRAFTS_PATHS_NOT_IN_PROFILE"},
                   400,
                   RefusalBody::ErrorCodeMessage,
                   "",
                   "指定的目录不在当前规则配置中。"},
                  rule_draft_failure()}));
  }
  router.add(
      "DELETE", "/api/target-profiles/{profile_id}",
      [&profiles](const HttpRequest& req) {
        const std::string& id = req.path_params.at("profile_id");
        // The service reports an unknown profile by returning false, not by throwing. The throw
        // turns that into the error the refusal below maps to 404; without it an unknown id would
        // be answered as deleted.
        if (!profiles.delete_target_profile(id)) throw not_found("TARGET_PROFILE_NOT_FOUND");
        return json_response(Json{{"status", "deleted"}, {"profile_id", id}});
      },
      Refusals({{ErrorKind::NotFound, {"TARGET_PROFILE_NOT_FOUND"}, 404}}));
}

}  // namespace quorvane::api
