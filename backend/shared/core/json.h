#pragma once
// The JSON value type of the whole service. Stored records keep a specified
// key order, so the ordered variant is used everywhere. Only the forward
// declaration is pulled in here: include <nlohmann/json.hpp> in .cpp files.
#include <nlohmann/json_fwd.hpp>

namespace quorvane {
using Json = nlohmann::ordered_json;
}  // namespace quorvane
