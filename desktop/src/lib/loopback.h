#pragma once
// Loopback-only addressing: the service is launched and probed only on
// loopback hosts, so the per-launch token never leaves the machine.
// Thread-safe: pure functions.
#include <cstdint>
#include <string>

namespace quorvane::desktop {

// "localhost", any 127.0.0.0/8 address, "::1".
bool is_loopback_host(const std::string& host);
// "127.0.0.1" -> "127.0.0.1", "::1" -> "[::1]" (for URLs and Host headers).
std::string host_for_url(const std::string& host);
// "http://{host}:{port}"
std::string base_url_for(const std::string& host, std::uint16_t port);

}  // namespace quorvane::desktop
