#pragma once
// The one compact JSON text of the service: no spaces or line breaks, keys in
// their stored order, text that is not UTF-8 replaced (U+FFFD) instead of
// failing. Request bodies, replies, stored lines and texts for a model use it.
// Thread-safe: pure.
#include <string>

#include "backend/shared/core/json.h"

namespace quorvane {

std::string compact_json(const Json& value);

}  // namespace quorvane
