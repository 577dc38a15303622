#pragma once
// The older flat configuration routes under /api/utils/config, kept alive
// over the same settings: the masked payload, the flat update, switching,
// adding and deleting text and vision presets. Reading secrets through
// /config/secrets is switched off for good (410). Refusals answer 400
// {"detail": <message>} like the settings routes.
// Thread-safe: handlers share the one ConfigManager, which locks itself.
#include "backend/api/app.h"

namespace quorvane::api {

void mount_config_routes(Router& router, AppServices& services);

}  // namespace quorvane::api
