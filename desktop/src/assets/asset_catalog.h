#pragma once
// The embedded web assets: a table fixed at build time, each asset's bytes
// Brotli-compressed under its path ("/index.html"). Serving decodes
// percent-escapes, falls back to ".html", "/index.html" and finally the
// launcher page, decompresses on every request and gives the content type.
// Thread-safe: immutable after construction.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quorvane::desktop {

struct AssetEntry {
  std::string_view key;  // "/index.html"; the table is sorted by key
  const unsigned char* data;
  std::size_t size;      // compressed
  std::size_t raw_size;  // decompressed
};

struct ServedAsset {
  std::string key;
  std::string content_type;
  std::string body;
};

class AssetCatalog {
 public:
  explicit AssetCatalog(std::span<const AssetEntry> entries) : entries_(entries) {}

  std::size_t size() const { return entries_.size(); }
  const AssetEntry* find(std::string_view key) const;
  // The asset for a request path of the application scheme; nullopt only
  // when not even the launcher page is in the table.
  std::optional<ServedAsset> serve(const std::string& request_path) const;

 private:
  std::span<const AssetEntry> entries_;
};

// Percent-decoding as UTF-8; invalid sequences become U+FFFD.
std::string decode_request_path(const std::string& path);
std::string content_type_for(std::string_view key);
// Throws HostError when the blob is not a valid stream of that size.
std::string brotli_decompress(const unsigned char* data, std::size_t size, std::size_t raw_size);

}  // namespace quorvane::desktop
