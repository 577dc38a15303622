#include "backend/shared/core/json_dump.h"

#include <nlohmann/json.hpp>

namespace quorvane {

std::string compact_json(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace quorvane
