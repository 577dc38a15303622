#pragma once
// Scripts the host puts into its own pages: the host bridge object
// window.__QUORVANE_HOST__ (commands, window requests, file drops, the
// application's identity) and the guard that keeps a script to pages of the
// application's own origin.
// Thread-safe: pure functions.
#include <string>

#include "backend/shared/core/json.h"
#include "desktop/src/common/host_identity.h"

namespace quorvane::desktop {

inline constexpr const char* kBridgeHandlerName = "quorvane";
inline constexpr const char* kFileDropEvent = "quorvane-file-drop";

// Both run only in pages of `origin`: the application's own, except where a
// stand-in for the host (the page's end-to-end tests) serves the pages.
std::string host_bridge_script(const std::string& origin = kAppOrigin);
std::string own_origin_only(const std::string& script, const std::string& origin = kAppOrigin);
// Fires the file-drop event with `payload` ({type, position, paths?}).
std::string file_drop_event_script(const Json& payload);
// The text the page's bridge receives as the answer of one call.
std::string bridge_answer_text(bool ok, const Json& value);

}  // namespace quorvane::desktop
