#pragma once
// /api/utils/open-dir, select-dir and common-dirs over the DesktopShell.
// open-dir opens existing folders only ({"detail": "INVALID_PATH"} for
// anything else, {"detail": "OPEN_DIR_FAILED"} when the launcher fails);
// select-dir answers {"path"} (null when cancelled) or 503
// {"detail": "SELECT_DIR_UNAVAILABLE"} where no chooser can be shown.
// Thread-safe: handlers share only the shell, which is thread-safe; the
// chooser holds its worker until the user answers.
#include "backend/api/app.h"

namespace quorvane::api {

void mount_utility_routes(Router& router, AppServices& services);

}  // namespace quorvane::api
