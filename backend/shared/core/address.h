#pragma once
// The listen-address rules the service and the desktop host share: which
// hosts count as loopback (the service refuses a public host without a token;
// the host launches and probes only loopback ones) and how a port is written.
// Thread-safe: pure functions.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane {

// "localhost" in any letter case, any 127.0.0.0/8 address, "::1".
bool is_loopback_host(const std::string& host);
// One or more decimal digits, optionally after one "+", with a value from 0
// to 65535; anything else (blanks included) is nullopt.
std::optional<std::uint16_t> parse_port_number(std::string_view text);

}  // namespace quorvane
