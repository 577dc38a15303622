/*
 * Classifies host text by its spelling alone, with no name lookup, and parses port text digit by
 * digit.
 */
#include "backend/shared/core/address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include "backend/shared/core/text.h"

namespace quorvane {

bool is_loopback_host(const std::string& host) {
  if (to_lower_ascii(host) == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

std::optional<std::uint16_t> parse_port_number(std::string_view text) {
  std::size_t i = 0;
  if (!text.empty() && text[0] == '+') i = 1;
  if (i >= text.size()) return std::nullopt;
  unsigned long value = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned long>(text[i] - '0');
    // Checked per digit, so long input cannot overflow value; leading zeros pass.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace quorvane
