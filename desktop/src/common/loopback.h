#pragma once
// Loopback-only addressing: the service is launched and probed only on
// loopback hosts (is_loopback_host, shared with the service), so the
// per-launch token never leaves the machine. These are the URL forms.
// Thread-safe: pure functions.
#include <cstdint>
#include <string>

namespace quorvane::desktop {

// "127.0.0.1" -> "127.0.0.1", "::1" -> "[::1]" (for URLs and Host headers).
std::string host_for_url(const std::string& host);
// "http://{host}:{port}"
std::string base_url_for(const std::string& host, std::uint16_t port);

}  // namespace quorvane::desktop
