#pragma once
// The raw health probe: one short TCP connection to the record's host and
// port with a hand-written "GET /api/health"; yes only when the body after
// the first blank line reads strictly as {"status":"ok","instance_id":<id>}.
// Non-loopback hosts and port 0 are never probed. Connecting to each address
// is limited to `connect_limit`; reading the reply to `read_limit` in all.
// Thread-safe: yes (no shared state).
#include <chrono>
#include <string>

#include "desktop/src/runtime/runtime_config.h"

namespace quorvane::desktop {

inline constexpr std::chrono::milliseconds kHealthReadLimit{2000};

// The reply rules alone: the body after the first CRLFCRLF, read strictly.
bool health_reply_accepted(const std::string& reply, const std::string& expected_instance_id);

bool verify_backend_health(const DesktopRuntimeConfig& record, const std::string& expected_instance_id,
                           std::chrono::milliseconds connect_limit,
                           std::chrono::milliseconds read_limit = kHealthReadLimit);

}  // namespace quorvane::desktop
