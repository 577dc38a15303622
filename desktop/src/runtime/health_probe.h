#pragma once
// The health probe: GET /api/health on the record's host and port (over
// libsoup, which the web view has loaded already); yes only for a status
// 200 whose body reads strictly as {"status":"ok","instance_id":<id>} with
// the expected id. Non-loopback hosts and port 0 are never probed, and no
// proxy is asked. Connecting is limited to `connect_limit`; the whole
// exchange ends after `connect_limit` plus `read_limit`, and a body over
// kHealthReplyLimit bytes is refused.
// Thread-safe: yes (no shared state).
#include <chrono>
#include <cstddef>
#include <string>

#include "desktop/src/runtime/runtime_config.h"

namespace quorvane::desktop {

inline constexpr std::chrono::milliseconds kHealthReadLimit{2000};
inline constexpr std::size_t kHealthReplyLimit = 64 * 1024;

// The reply rules alone: the status and the body, read strictly.
bool health_reply_accepted(int status, const std::string& body, const std::string& expected_instance_id);

bool verify_backend_health(const DesktopRuntimeConfig& record, const std::string& expected_instance_id,
                           std::chrono::milliseconds connect_limit,
                           std::chrono::milliseconds read_limit = kHealthReadLimit);

}  // namespace quorvane::desktop
