#pragma once
// Connection tests and model listing of the settings page:
//   POST /api/settings/test    {"family", "preset", "secret", "mode"} -> the
//                              test's reply, 200 for "ok", 400 for "error";
//   POST /api/settings/models  same body -> {"status", "family", "models"};
//   POST /api/utils/test-llm   the older flat form, mapped onto a test.
// Thread-safe: handlers share the one SettingsConnectionTester (read-only).
#include "backend/api/app.h"

namespace quorvane::api {

void mount_connection_test_routes(Router& router, AppServices& services);

}  // namespace quorvane::api
