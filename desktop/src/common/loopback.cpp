#include "desktop/src/common/loopback.h"

namespace quorvane::desktop {

std::string host_for_url(const std::string& host) {
  if (host.find(':') != std::string::npos && host.front() != '[') return "[" + host + "]";
  return host;
}

std::string base_url_for(const std::string& host, std::uint16_t port) {
  return "http://" + host_for_url(host) + ":" + std::to_string(port);
}

}  // namespace quorvane::desktop
