/*
 * Registers the routes that test a connection or list models, turning each request body into the
 * payload the shared tester expects. The two settings routes use the same payload builder, while
 * the older route checks one field and hands over its body whole. The HTTP status is derived from
 * the tester's reply.
 */
#include "backend/api/routers/connection_test_routes.h"

#include <nlohmann/json.hpp>

#include "backend/api/connection_tests.h"
#include "backend/api/request_body.h"
#include "backend/api/responses.h"
#include "backend/api/routers/settings_routes.h"

namespace quorvane::api {
namespace {

// SettingsTestPayload / SettingsModelsPayload.
Json test_payload(const HttpRequest& req) {
  BodyFields f(req);
  Json out{{"family", f.required_string("family")}, {"preset", f.optional_object("preset")}};
  // Has to run before `check()`, so that a problem it records on `f` is refused together with the
  // others.
  out["secret"] = secret_payload_from(f, "secret");
  auto mode = f.optional_string("mode");
  // The key is present even without a mode, so the tester gets the same four keys each time.
  out["mode"] = mode ? Json(*mode) : Json(nullptr);
  f.check();
  return out;
}

// The service's address as this caller reached it, for image URLs.
std::optional<std::string> incoming_base_url(const HttpRequest& req) {
  auto host = req.header("host");
  if (!host || host->empty()) return std::nullopt;
  return "http://" + *host;
}

HttpResponse reply(const Json& body) { return json_response(body, reply_http_status(body)); }

}  // namespace

void mount_connection_test_routes(Router& router, AppServices& services) {
  SettingsConnectionTester& tester = *services.connection_tests;
  router.add("POST", "/api/settings/test", [&tester](const HttpRequest& req) {
    return reply(tester.execute_settings_test(test_payload(req), incoming_base_url(req)));
  });
  router.add("POST", "/api/settings/models",
             [&tester](const HttpRequest& req) { return reply(tester.list_models(test_payload(req))); });
  router.add("POST", "/api/utils/test-llm", [&tester](const HttpRequest& req) {
    BodyFields f(req);
    // The value is dropped; the call is there to record a wrong type.
    f.optional_string("test_type");  // LlmTestPayload: a text when given
    f.check();
    return reply(tester.execute_legacy_test(f.raw()));
  });
}

}  // namespace quorvane::api
