#pragma once
// The runtime object handed to the page (the accepted runtime record plus
// the per-launch API token) and the script that freezes it into
// window.__QUORVANE_RUNTIME__ and fires "quorvane-runtime-ready".
// Thread-safe: pure functions.
#include <string>

#include "backend/shared/core/json.h"
#include "desktop/src/runtime/runtime_config.h"

namespace quorvane::desktop {

// The page's runtime object: the accepted record with the per-launch token.
struct InjectedRuntimeConfig {
  DesktopRuntimeConfig record;
  std::string api_token;
};

InjectedRuntimeConfig build_injected_runtime(const DesktopRuntimeConfig& record, const std::string& api_token);
// The record's keys in field order, then "api_token".
Json runtime_to_json(const InjectedRuntimeConfig& runtime);
// Compact JSON: keys in field order, only quotation mark, reverse solidus
// and control characters escaped; invalid UTF-8 is replaced, never thrown on.
std::string runtime_json_text(const InjectedRuntimeConfig& runtime);
std::string build_runtime_init_script(const DesktopRuntimeConfig& record, const std::string& api_token);

}  // namespace quorvane::desktop
