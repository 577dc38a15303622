#pragma once
// /api/target-profiles: list, create, update and delete saved target
// profiles through TargetProfileService. Replies: {"items": [...]},
// {"item": profile}, {"status": "deleted", "profile_id": id}; a blank name
// is 400 {"error_code": "TARGET_PROFILE_NAME_REQUIRED"}, an unknown profile
// 404 {"detail": "TARGET_PROFILE_NOT_FOUND"}.
// Thread-safe: handlers share only the service, which guards itself.
#include "backend/api/app.h"

namespace quorvane::api {

void mount_target_profile_routes(Router& router, AppServices& services);

}  // namespace quorvane::api
