#pragma once
// The JSON value type of the whole service, held by value in records and
// returned by the interfaces. Stored records keep a specified key order, so
// the ordered variant is used everywhere. The full library header: it is
// precompiled for every backend package.
#include <nlohmann/json.hpp>

namespace quorvane {
using Json = nlohmann::ordered_json;
}  // namespace quorvane
