/*
 * Sends JSON requests to model endpoints and downloads the images they point to, turning transport
 * failures and bad statuses into ModelCallError. Both methods fill ai::ClientOptions and hand over
 * to ai::send_request. The JSON route carries the key and proxy; the download route carries
 * neither and lets is_public_address judge each peer, unless the configured endpoint is itself
 * local. The stop token is passed on both routes, and a cancelled request surfaces as
 * RequestStopped.
 */
#include "backend/icon_workbench/client/model_http.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <nlohmann/json.hpp>

#include <cstring>

#include "backend/shared/core/json_parse.h"
#include "backend/shared/core/text.h"
#include "backend/shared/core/utf8.h"

namespace quorvane::icon {
namespace {

// The body is made valid UTF-8 before the cut, since an error reply may hold any bytes. The dots
// are added only when something was cut off.
std::string snippet(const std::string& body) {
  const std::string text = trim(to_valid_utf8(body));
  const std::string cut = utf8_prefix(text, ERROR_SNIPPET_CHARS);
  return cut.size() < text.size() ? cut + "..." : cut;
}

// The failure text of a transport failure (the key is never part of it).
[[noreturn]] void raise_transport(const ai::ModelRequestError& e) {
  // RequestStopped derives from ModelCallError, so a caller that tells them apart must catch it
  // first.
  switch (e.kind()) {
    case ai::FailureKind::Cancelled: throw RequestStopped();
    case ai::FailureKind::Timeout: throw ModelCallError(std::string("接口响应超时: ") + e.what());
    case ai::FailureKind::InvalidReply: throw ModelCallError(std::string("接口响应无效: ") + e.what());
    default: throw ModelCallError(std::string("接口连接失败: ") + e.what());
  }
}

std::string host_of(const std::string& url) {
  auto start = url.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  auto end = url.find_first_of("/?#", start);
  std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  if (auto at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
  // Brackets must be handled before the port, because an IPv6 address contains colons itself:
  // "[::1]:8080" gives "::1".
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    return authority.substr(1, close == std::string::npos ? std::string::npos : close - 1);
  }
  if (auto colon = authority.find(':'); colon != std::string::npos) authority.erase(colon);
  return to_lower_ascii(authority);
}

// Takes the address in host byte order; a range matches when the leading bits are equal. For
// 0xAC140001 against 0xAC100000 with 12 bits, both shift to 0xAC1, so the address is not public.
bool v4_public(std::uint32_t a) {
  const auto in = [a](std::uint32_t net, int bits) { return (a >> (32 - bits)) == (net >> (32 - bits)); };
  return !(in(0x00000000, 8) || in(0x0A000000, 8) || in(0x64400000, 10) || in(0x7F000000, 8) || in(0xA9FE0000, 16) ||
           in(0xAC100000, 12) || in(0xC0000000, 24) || in(0xC0A80000, 16) || in(0xC6120000, 15) || in(0xE0000000, 4) ||
           in(0xF0000000, 4));
}

// Whether the endpoint's host is itself a non-public address (a local model server).
bool endpoint_is_local(const std::string& base_url) {
  const std::string host = host_of(trim(base_url));
  // An empty host or a failed lookup counts as not local, which leaves the address check of the
  // download on.
  if (host.empty()) return false;
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return false;
  bool local = false;
  // One non-public address among the results is enough. The loop ends through its condition, so
  // the list is still freed below.
  for (addrinfo* a = found; a && !local; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = {0};
    if (a->ai_family == AF_INET)
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, text, sizeof text);
    else if (a->ai_family == AF_INET6)
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr, text, sizeof text);
    // An empty text means no address was written. Without this test it would count as local, since
    // is_public_address refuses what it cannot parse.
    local = text[0] && !is_public_address(text);
  }
  freeaddrinfo(found);
  return local;
}

}  // namespace

// Text that is neither IPv4 nor IPv6 counts as not public.
bool is_public_address(const std::string& numeric_address) {
  in_addr v4{};
  if (inet_pton(AF_INET, numeric_address.c_str(), &v4) == 1) return v4_public(ntohl(v4.s_addr));
  in6_addr v6{};
  if (inet_pton(AF_INET6, numeric_address.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_V4MAPPED(&v6) || IN6_IS_ADDR_V4COMPAT(&v6)) {
    std::uint32_t a = 0;
    std::memcpy(&a, v6.s6_addr + 12, 4);
    return v4_public(ntohl(a));
  }
  const unsigned char b0 = v6.s6_addr[0], b1 = v6.s6_addr[1];
  if (IN6_IS_ADDR_UNSPECIFIED(&v6) || IN6_IS_ADDR_LOOPBACK(&v6)) return false;
  if ((b0 & 0xFE) == 0xFC) return false;                // unique local fc00::/7
  if (b0 == 0xFE && (b1 & 0xC0) == 0x80) return false;  // link-local fe80::/10
  if (b0 == 0xFF) return false;                         // multicast
  return true;
}

Json ModelHttp::request_json(const JsonRequest& request) const {
  ai::ClientOptions options;
  options.headers = {{"Accept", "application/json"}};
  for (const auto& h : request.extra_headers) options.headers.push_back(h);
  options.api_key = request.api_key;
  options.connect_timeout = request.timeout;
  options.read_timeout = request.timeout;
  options.proxy = proxy_;
  options.cancel = stop_;
  options.max_body_bytes = 4 * MAX_IMAGE_BYTES;  // Base64 images come inside the JSON
  std::string body;
  // Writes one line of pure ASCII. Invalid UTF-8 in a prompt is replaced, where the default
  // handler would throw.
  if (request.payload) body = request.payload->dump(-1, ' ', true, Json::error_handler_t::replace);
  ai::RawReply reply;
  try {
    reply = ai::send_request(options, request.method, request.url, request.payload ? &body : nullptr);
  } catch (const ai::ModelRequestError& e) {
    raise_transport(e);
  }
  // Checked before parsing, so an error page that is not JSON is still reported with its status.
  if (reply.status < 200 || reply.status >= 300)
    throw ModelCallError("接口请求失败: " + std::to_string(reply.status) + " " + snippet(reply.body));
  Json parsed = parse_json_or_discarded(reply.body);
  if (parsed.is_discarded()) throw ModelCallError("接口返回的不是 JSON: " + snippet(reply.body));
  return parsed;
}

std::string ModelHttp::download_image(const std::string& raw_url, const std::string& endpoint_base_url,
                                      std::chrono::seconds timeout) const {
  const std::string url = trim(raw_url);
  // A URL without "://" gives an empty scheme and is refused below.
  const std::string scheme = to_lower_ascii(url.substr(0, url.find("://") == std::string::npos ? 0 : url.find("://")));
  if (scheme != "http" && scheme != "https") throw ModelCallError("图像下载失败: 只支持 http(s) 地址");
  ai::ClientOptions options;
  options.headers = {};
  options.connect_timeout = timeout;
  options.read_timeout = timeout;
  options.max_body_bytes = MAX_IMAGE_BYTES;
  options.cancel = stop_;
  // No proxy: the address check must see the peer that really answers.
  if (!endpoint_is_local(endpoint_base_url)) options.allow_peer = is_public_address;
  ai::RawReply reply;
  try {
    reply = ai::send_request(options, "GET", url, nullptr);
  } catch (const ai::ModelRequestError& e) {
    if (e.kind() == ai::FailureKind::Cancelled) throw RequestStopped();
    throw ModelCallError(std::string("图像下载失败: ") + e.what());
  }
  // A redirect status lands here too and fails the download.
  if (reply.status < 200 || reply.status >= 300)
    throw ModelCallError("图像下载失败: HTTP " + std::to_string(reply.status));
  // A member of a local is not moved implicitly; without the move the whole image would be copied.
  return std::move(reply.body);
}

}  // namespace quorvane::icon
