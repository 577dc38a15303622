#include "backend/api/routers/settings_routes.h"

#include <nlohmann/json.hpp>

#include "backend/api/request_body.h"
#include "backend/api/responses.h"
#include "backend/shared/errors.h"
#include "backend/shared/settings/config_manager.h"
#include "backend/shared/settings/settings_schema.h"

namespace quorvane::api {
namespace {

Json location(const Json& prefix) {
  Json loc = Json::array({"body"});
  for (const auto& part : prefix) loc.push_back(part);
  return loc;
}

// An object or null at `prefix`; anything else is a validation problem.
Json object_at(const Json& value, const Json& prefix) {
  if (value.is_null() || value.is_object()) return value;
  throw RequestValidationError(Json::array({Json{{"type", "dict_type"},
                                                 {"loc", location(prefix)},
                                                 {"msg", "Input should be a valid dictionary"},
                                                 {"input", value}}}));
}

// Validates a nested record with BodyFields and reports problems at their
// full location (["body", "families", "text", "secret", "action"]).
template <typename F>
auto nested(const Json& prefix, F&& read) {
  try {
    return read();
  } catch (const RequestValidationError& e) {
    Json detail = Json::parse(e.detail_json());
    for (auto& problem : detail) {
      Json loc = location(prefix);
      const Json& old = problem["loc"];
      for (std::size_t i = 1; i < old.size(); ++i) loc.push_back(old[i]);
      problem["loc"] = loc;
    }
    throw RequestValidationError(detail);
  }
}

// SettingsSecretPayload, or null when absent.
Json secret_record(const Json& value, const Json& prefix) {
  Json obj = object_at(value, prefix);
  if (obj.is_null()) return obj;
  return nested(prefix, [&] {
    BodyFields f(obj);
    Json out{{"action", f.optional_string("action").value_or("keep")}};
    if (auto v = f.optional_string("value")) out["value"] = *v;
    return out;
  });
}

// SettingsFamilyUpdatePayload with its null fields left out.
Json family_update(const Json& value, const Json& prefix) {
  Json obj = object_at(value, prefix);
  Json out = Json::object();
  if (obj.is_null()) return out;
  nested(prefix, [&] {
    BodyFields f(obj);
    for (const char* key : {"preset", "custom"})
      if (Json v = f.optional_object(key); !v.is_null()) out[key] = v;
    if (f.has("enabled") && !obj["enabled"].is_null()) out["enabled"] = f.boolean("enabled", false);
    if (auto mode = f.optional_string("mode")) out["mode"] = *mode;
    return 0;
  });
  Json secret_prefix = prefix;
  secret_prefix.push_back("secret");
  if (Json secret = secret_record(member(obj, "secret"), secret_prefix); !secret.is_null()) out["secret"] = secret;
  return out;
}

// SettingsUpdatePayload as the settings service takes it.
Json settings_update(const Json& body) {
  BodyFields f(body);
  Json update = Json::object();
  if (Json global = f.optional_object("global_config"); !global.is_null()) update["global_config"] = global;
  Json families = f.optional_object("families");
  Json changes = Json::object();
  if (families.is_object())
    for (const auto& [name, change] : families.items())
      if (!change.is_null()) changes[name] = family_update(change, Json::array({"families", name}));
  update["families"] = changes;
  return update;
}

ConfigManager& manager(AppServices& services) { return *services.config_manager; }

}  // namespace

Refusals settings_refusals() {
  return Refusals({{ErrorKind::InvalidInput, {}, 400, RefusalBody::DetailText},
                   {ErrorKind::NotFound, {}, 400, RefusalBody::DetailText}});
}

Json secret_payload_from(const Json& body, const std::string& key) {
  Json secret = secret_record(member(body, key), Json::array({key}));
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
        HttpResponse r = json_response(manager(services).service().get_runtime_family_config(req.path_params.at("family")));
        r.headers.emplace_back("Cache-Control", "no-store");
        return r;
      },
      refusals);

  router.add(
      "PATCH", "/api/settings",
      [&services](const HttpRequest& req) {
        Json update = settings_update(parse_json_body(req));
        return json_response(manager(services).service().update_settings(update));
      },
      refusals);

  router.add(
      "POST", "/api/settings/presets/{family}",
      [&services](const HttpRequest& req) {
        Json body = parse_json_body(req);
        BodyFields f(body);
        std::string name = f.required_string("name");
        bool copy = f.boolean("copy_from_active", true);
        Json patch = f.optional_object("preset");
        Json secret = secret_payload_from(body, "secret");
        std::string id = manager(services).service().add_preset(req.path_params.at("family"), name, copy, patch, secret);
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
