#pragma once
// /api/sessions: create, get, resume, abandon and the session event stream
// over SessionOperations. Path ids that are not ASCII letters, digits, "-"
// and "_" name no session (404 {"detail": "SESSION_NOT_FOUND"}) and reach
// nothing. Refusals for an existing session carry its snapshot:
// {"error_code", "session_snapshot"}; creation refusals never do.
// Thread-safe: handlers share only the operations, which guard themselves;
// each open event stream holds its worker thread.
#include "backend/api/app.h"

namespace quorvane::api {

void mount_session_routes(Router& router, AppServices& services);

}  // namespace quorvane::api
