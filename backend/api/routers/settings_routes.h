#pragma once
// The settings centre under /api/settings: the snapshot (no secrets), the
// runtime record of one family (secret included: the page shows a stored key
// on request and hands the background-removal record to the host; never
// logged, sent with Cache-Control: no-store, and like every /api/ route only
// after the token check), the update, and adding, activating and deleting
// presets. A refusal of the settings service (unknown family, preset or
// secret action) answers 400 {"detail": <its message>}.
// Thread-safe: handlers share the one ConfigManager, which locks itself.
#include <functional>

#include "backend/api/app.h"
#include "backend/shared/core/json.h"

namespace quorvane::api {

void mount_settings_routes(Router& router, AppServices& services);

// Runs a settings operation, turning its refusals into 400 {"detail": message}.
HttpResponse settings_reply(const std::function<HttpResponse()>& operation);

// The body's field `key` as a secret action {"action", "value"} (validated,
// 422 on wrong types); {"action": "keep"} when absent or null.
Json secret_payload_from(const Json& body, const std::string& key);

}  // namespace quorvane::api
