/*
 * Reduces an address to scheme and authority by text search, and compares the lower-cased result
 * with kAppOrigin to recognise the application's own pages.
 */
#include "desktop/src/bridge/origin.h"

#include <cctype>

#include "backend/shared/core/text.h"
#include "desktop/src/common/host_identity.h"

namespace quorvane::desktop {

std::string origin_of(const std::string& uri) {
  auto colon = uri.find(':');
  if (colon == std::string::npos || colon == 0) return {};
  std::string scheme = uri.substr(0, colon);
  for (char c : scheme)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) return {};
  if (uri.compare(colon, 3, "://") != 0) return {};
  size_t start = colon + 3;
  size_t end = uri.find_first_of("/?#", start);
  std::string authority = uri.substr(start, end == std::string::npos ? std::string::npos : end - start);
  if (authority.find('@') != std::string::npos) authority = authority.substr(authority.rfind('@') + 1);
  return to_lower_ascii(scheme + "://" + authority);
}

bool is_app_origin(const std::string& uri) { return origin_of(uri) == kAppOrigin; }

bool is_web_url(const std::string& uri) {
  return starts_with_icase(uri, "http://") || starts_with_icase(uri, "https://");
}

}  // namespace quorvane::desktop
