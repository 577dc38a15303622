/*
 * Turns HTTP requests on the settings paths into calls on the service held by the config manager,
 * and its results into JSON replies. Bodies pass through small helpers that copy only the fields
 * that were given, so an absent or null field never reaches the service as a value. Problems found
 * while reading are gathered in the body reader and checked once, before the service is called.
 * The handlers keep a reference to the services, which must outlive the router.
 */
#include "backend/api/routers/settings_routes.h"

#include <nlohmann/json.hpp>

#include "backend/api/request_body.h"
#include "backend/api/responses.h"
#include "backend/shared/core/json_parse.h"
#include "backend/shared/errors.h"
#include "backend/shared/settings/config_manager.h"
#include "backend/shared/settings/settings_schema.h"

namespace quorvane::api {
namespace {

// The record at `key` of `parent` when it is an object; null (absent, null,
// or another type, which is a problem) otherwise.
std::optional<BodyFields> record_at(const BodyFields& parent, const std::string& key) {
  // Null is the one result that stands for every unusable value, so this test covers them all. An
  // empty object is not null and still yields a record.
  const Json value = parent.optional_object(key);
  if (value.is_null()) return std::nullopt;
  return parent.at(key, value);
}

// SettingsSecretPayload, or null when absent.
Json secret_record(const BodyFields& parent, const std::string& key) {
  auto f = record_at(parent, key);
  if (!f) return nullptr;
  // The action falls back to "keep" but the value has no fallback: {} becomes {"action": "keep"},
  // and {"value": "x"} becomes {"action": "keep", "value": "x"}.
  Json out{{"action", f->optional_string("action").value_or("keep")}};
  if (auto v = f->optional_string("value")) out["value"] = *v;
  return out;
}

// SettingsFamilyUpdatePayload with its null fields left out.
Json family_update(const BodyFields& f) {
  Json out = Json::object();
  for (const char* key : {"preset", "custom"})
    if (Json v = f.optional_object(key); !v.is_null()) out[key] = v;
  // Null is tested before the read so that it counts as absent. An explicit false is a real change
  // and is kept: {"enabled": false} gives {"enabled": false}, while {"enabled": null} gives {}.
  if (f.has("enabled") && !f.raw()["enabled"].is_null()) out["enabled"] = f.boolean("enabled", false);
  if (auto mode = f.optional_string("mode")) out["mode"] = *mode;
  if (Json secret = secret_record(f, "secret"); !secret.is_null()) out["secret"] = secret;
  return out;
}

// SettingsUpdatePayload as the settings service takes it.
Json settings_update(const HttpRequest& req) {
  BodyFields f(req);
  // Built so that absence stays visible: "global_config" appears only when an object was sent,
  // whereas "families" is always set. A body of {} therefore gives {"families": {}}.
  Json update = Json::object();
  if (Json global = f.optional_object("global_config"); !global.is_null()) update["global_config"] = global;
  Json changes = Json::object();
  if (auto families = record_at(f, "families")) {
    for (const auto& [name, change] : families->raw().items())
      if (auto family = families->record_member(name, change)) append_member(changes, name, family_update(*family));
  }
  update["families"] = changes;
  // Has to follow the last read, because each read may record a problem, and has to precede the
  // return, because the caller passes the result straight to the service.
  f.check();
  return update;
}

// Looked up on each request rather than at mounting. The pointer is dereferenced unchecked, so it
// must be set before the first request arrives.
ConfigManager& manager(AppServices& services) { return *services.config_manager; }

}  // namespace

// Both kinds answer 400, so an unknown family or preset is reported like bad input and not as a
// 404.
Refusals settings_refusals() {
  return Refusals({{ErrorKind::InvalidInput, {}, 400, RefusalBody::DetailText},
                   {ErrorKind::NotFound, {}, 400, RefusalBody::DetailText}});
}

// Differs from the update path, where an absent secret is left out altogether: here the caller
// always gets an action to pass on.
Json secret_payload_from(const BodyFields& body, const std::string& key) {
  Json secret = secret_record(body, key);
  return secret.is_null() ? Json{{"action", "keep"}} : secret;
}

void mount_settings_routes(Router& router, AppServices& services) {
  const Refusals refusals = settings_refusals();

  router.add("GET", "/api/settings", [&services](const HttpRequest&) {
    return json_response(manager(services).service().get_settings_snapshot());
  });

  router.add(
      "GET", "/api/settings/runtime/{family}",
      [&services](const HttpRequest& req) {
        // The header is added after the service has answered, so it goes on successful replies; a
        // refusal leaves the handler earlier and is shaped by the refusals passed below.
        HttpResponse r =
            json_response(manager(services).service().get_runtime_family_config(req.path_params.at("family")));
        r.headers.emplace_back("Cache-Control", "no-store");
        return r;
      },
      refusals);

  router.add(
      "PATCH", "/api/settings",
      [&services](const HttpRequest& req) {
        Json update = settings_update(req);
        return json_response(manager(services).service().update_settings(update));
      },
      refusals);

  router.add(
      "POST", "/api/settings/presets/{family}",
      [&services](const HttpRequest& req) {
        BodyFields f(req);
        std::string name = f.required_string("name");
        // Copying is the default. A body of {"name": "Work"} calls add_preset with "Work", true, a
        // null patch and {"action": "keep"}.
        bool copy = f.boolean("copy_from_active", true);
        Json patch = f.optional_object("preset");
        Json secret = secret_payload_from(f, "secret");
        // Stands between the reads and add_preset so that no preset is added from a body with
        // recorded problems.
        f.check();
        std::string id =
            manager(services).service().add_preset(req.path_params.at("family"), name, copy, patch, secret);
        return json_response(Json{{"status", "ok"}, {"id", id}});
      },
      refusals);

  router.add(
      "POST", "/api/settings/presets/{family}/{preset_id}/activate",
      [&services](const HttpRequest& req) {
        manager(services).service().activate_preset(req.path_params.at("family"), req.path_params.at("preset_id"));
        return json_response(Json{{"status", "ok"}});
      },
      refusals);

  router.add(
      "DELETE", "/api/settings/presets/{family}/{preset_id}",
      [&services](const HttpRequest& req) {
        manager(services).service().delete_preset(req.path_params.at("family"), req.path_params.at("preset_id"));
        return json_response(Json{{"status", "ok"}});
      },
      refusals);
}

}  // namespace quorvane::api
