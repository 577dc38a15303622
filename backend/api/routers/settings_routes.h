#pragma once
// The settings centre under /api/settings: the snapshot (no secrets), the
// runtime record of one family (secret included: the page shows a stored key
// on request and hands the background-removal record to the host; never
// logged, sent with Cache-Control: no-store, and like every /api/ route only
// after the token check), the update, and adding, activating and deleting
// presets. A refusal of the settings service (unknown family, preset or
// secret action) answers 400 {"detail": <its message>}.
// Thread-safe: handlers share the one ConfigManager, which locks itself.
#include "backend/api/app.h"
#include "backend/api/refusals.h"
#include "backend/api/request_body.h"
#include "backend/shared/core/json.h"

namespace quorvane::api {

void mount_settings_routes(Router& router, AppServices& services);

// How routes over the settings service answer its refusals (an unknown
// family, preset type, preset or secret action): 400 {"detail": message}.
Refusals settings_refusals();

// The body's field `key` as a secret action {"action", "value"}, problems
// recorded in `body`; {"action": "keep"} when absent or null.
Json secret_payload_from(const BodyFields& body, const std::string& key);

}  // namespace quorvane::api
