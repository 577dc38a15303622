#pragma once
// /api/history: the list of executions and unfinished sessions, the search
// for a moved file, and deleting an entry, over the history service. Entry
// ids that are not ASCII letters, digits, "-" and "_" name nothing (404
// {"detail": "HISTORY_ENTRY_NOT_FOUND"}) and reach no file.
// Thread-safe: handlers share only the service, which guards itself.
#include "backend/api/app.h"

namespace quorvane::api {

void mount_history_routes(Router& router, AppServices& services);

}  // namespace quorvane::api
