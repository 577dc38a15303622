#pragma once
// Reading the host's environment variables as text: a value that is not
// valid UTF-8 counts as unset.
// Thread-safe: as the Environment given.
#include <optional>
#include <string>

#include "backend/shared/core/environment.h"

namespace quorvane::desktop {

std::optional<std::string> get_text_var(const Environment& env, const std::string& name);

}  // namespace quorvane::desktop
