#pragma once
// GET /api/health (no token): {"status": "ok", "instance_id": <trimmed id or "">}.
// GET /_quorvane/vision-images/{token} (outside /api/, so no API token):
// the registered image, or 404 {"detail": "VISION_IMAGE_NOT_FOUND"}.
// Thread-safe: handlers only read.
#include "backend/api/app.h"

namespace quorvane::api {

void mount_core_routes(Router& router, AppServices& services);

}  // namespace quorvane::api
