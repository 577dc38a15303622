/*
 * Judges a host by its text alone, without a name lookup, and builds plain http URLs from it.
 */
#include "desktop/src/lib/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace quorvane::desktop {

bool is_loopback_host(const std::string& host) {
  if (host == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

std::string host_for_url(const std::string& host) {
  // A host already in brackets passes unchanged.
  if (host.find(':') != std::string::npos && host.front() != '[') return "[" + host + "]";
  return host;
}

std::string base_url_for(const std::string& host, std::uint16_t port) {
  return "http://" + host_for_url(host) + ":" + std::to_string(port);
}

}  // namespace quorvane::desktop
