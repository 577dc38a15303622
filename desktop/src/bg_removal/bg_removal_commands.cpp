#include "desktop/src/bg_removal/bg_removal_commands.h"

#include <nlohmann/json.hpp>

#include "desktop/src/lib/host_error.h"

namespace quorvane::desktop {

Json test_bg_removal_connection(const Json&) { throw CommandFailure(kBgRemovalUnavailable); }
std::string remove_background_for_image(const std::string&, const Json&) {
  throw CommandFailure(kBgRemovalUnavailable);
}

}  // namespace quorvane::desktop
