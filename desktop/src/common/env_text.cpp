/*
 * Passes a variable through only when its bytes are valid UTF-8, so callers can treat it as text.
 */
#include "desktop/src/common/env_text.h"

#include "backend/shared/core/utf8.h"

namespace quorvane::desktop {

std::optional<std::string> get_text_var(const Environment& env, const std::string& name) {
  auto v = env.get(name);
  if (v && !is_valid_utf8(*v)) return std::nullopt;
  return v;
}

}  // namespace quorvane::desktop
