/*
 * Defines the version accessor, which hands back the header's constant unchanged.
 */
#include "backend/shared/version.h"

namespace quorvane {
const char* service_version() { return kServiceVersion; }
}  // namespace quorvane
