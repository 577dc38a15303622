#pragma once
// The background-removal commands of the bridge (run on the task pool).
// Both fail with kBgRemovalUnavailable. Arguments arrive already checked by
// the bridge.
// Thread-safe: yes (no state).
#include <string>

#include "backend/shared/core/json.h"

namespace quorvane::desktop {

inline constexpr const char* kBgRemovalUnavailable = "此版本尚未提供抠图功能";

Json test_bg_removal_connection(const Json& config);
std::string remove_background_for_image(const std::string& image_path, const Json& config);

}  // namespace quorvane::desktop
