/*
 * Turns a request path from the web view into one entry of a sorted asset table and hands back its
 * bytes with a MIME type. AssetCatalog::serve drives the rest: it decodes the path, tries
 * candidate keys through find, then passes the hit to content_type_for and brotli_decompress. The
 * catalog only views the table, so the entries and their blobs must outlive it.
 */
#include "desktop/src/assets/asset_catalog.h"

#include <brotli/decode.h>

#include <algorithm>

#include "backend/shared/core/utf8.h"
#include "desktop/src/common/host_error.h"
#include "desktop/src/common/unicode_case.h"

namespace quorvane::desktop {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Bytes are gathered first and checked as UTF-8 at the end, because one character may span several
// escapes. A malformed escape stays as written: "%4" and "%zz" pass through, while "%41" gives
// "A".
std::string decode_request_path(const std::string& path) {
  std::string bytes;
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '%' && i + 2 < path.size()) {
      int hi = hex_value(path[i + 1]);
      int lo = hex_value(path[i + 2]);
      if (hi >= 0 && lo >= 0) {
        bytes += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    bytes += path[i];
  }
  return to_valid_utf8(bytes);
}

std::string content_type_for(std::string_view key) {
  static const std::pair<std::string_view, std::string_view> types[] = {
      {".html", "text/html"},    {".js", "text/javascript"},    {".mjs", "text/javascript"}, {".css", "text/css"},
      {".txt", "text/plain"},    {".json", "application/json"}, {".png", "image/png"},       {".webp", "image/webp"},
      {".svg", "image/svg+xml"}, {".ico", "image/x-icon"},      {".jpg", "image/jpeg"},      {".jpeg", "image/jpeg"},
      {".woff2", "font/woff2"},  {".woff", "font/woff"},        {".map", "application/json"}};
  for (const auto& [ext, type] : types)
    if (key.ends_with(ext)) return std::string(type);
  return "application/octet-stream";
}

std::string brotli_decompress(const unsigned char* data, std::size_t size, std::size_t raw_size) {
  std::string out(raw_size, '\0');
  size_t decoded = raw_size;
  // `decoded` goes in as the buffer's capacity and comes back as the bytes written. A valid but
  // shorter stream must fail too, or the body would end in zero bytes.
  if (BrotliDecoderDecompress(size, data, &decoded, reinterpret_cast<uint8_t*>(out.data())) !=
          BROTLI_DECODER_RESULT_SUCCESS ||
      decoded != raw_size)
    throw HostError("embedded asset is damaged");
  return out;
}

const AssetEntry* AssetCatalog::find(std::string_view key) const {
  // Binary search: a table not sorted by key would miss entries that are present.
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                             [](const AssetEntry& e, std::string_view k) { return e.key < k; });
  if (it == entries_.end() || it->key != key) return nullptr;
  return &*it;
}

std::optional<ServedAsset> AssetCatalog::serve(const std::string& request_path) const {
  std::string path = decode_request_path(request_path);
  if (!path.empty() && path.front() == '/') path.erase(0, 1);
  if (path.empty()) path = "index.html";
  const AssetEntry* entry = nullptr;
  // For "/docs" the keys tried are "/docs", "/docs.html", "/docs/index.html" and "/index.html".
  for (const std::string& candidate : {path, path + ".html", path + "/index.html", std::string("index.html")}) {
    entry = find("/" + candidate);
    if (entry) break;
  }
  if (!entry) return std::nullopt;
  return ServedAsset{std::string(entry->key), content_type_for(entry->key),
                     brotli_decompress(entry->data, entry->size, entry->raw_size)};
}

}  // namespace quorvane::desktop
