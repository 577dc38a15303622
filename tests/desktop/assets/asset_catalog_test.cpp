// Serving the embedded assets: by path, with the page fallbacks, decoded
// request paths and the content types.
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "desktop/src/assets/asset_catalog.h"

namespace qd = quorvane::desktop;

namespace {

// One test asset: its path, its plain bytes and its Brotli form. The catalog entries point into
// packed, so the blobs must outlive every catalog built from them.
struct Blob {
  std::string key, raw, packed;
};

// Sorts the files by path, as pairs compare their first member first, then compresses each, so the
// rows in the test can stand in any order.
std::vector<Blob> blobs(std::vector<std::pair<std::string, std::string>> files) {
  std::sort(files.begin(), files.end());
  std::vector<Blob> out;
  for (auto& [key, raw] : files) {
    // Holds the buffer's capacity at first; the encoder overwrites it with the number of bytes
    // written, and the resize then cuts off the unused tail.
    size_t size = BrotliEncoderMaxCompressedSize(raw.size()) + 16;
    std::string packed(size, '\0');
    BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, raw.size(), reinterpret_cast<const uint8_t*>(raw.data()), &size,
                          reinterpret_cast<uint8_t*>(packed.data()));
    packed.resize(size);
    out.push_back({key, raw, packed});
  }
  return out;
}

}  // namespace

TEST(Assets, ServesByPathWithFallbacksAndTypes) {
  auto files = blobs({{"/index.html", "launcher"},
                      {"/404.html", "missing"},
                      {"/workspace/plan.html", "plan page"},
                      {"/workspace/plan.txt", "plan payload"},
                      {"/history.html", "history"},
                      {"/settings/index.html", "settings"},
                      {"/_next/app.js", "js"},
                      {"/style.css", "css"},
                      {"/icon.png", std::string("\x89PNG\0bytes", 10)},
                      {"/template-covers/3d_clay.webp", "webp"},
                      {"/screenshots/扫描.png", "scan shot"}});
  std::vector<qd::AssetEntry> entries;
  // Binds by reference on purpose: a copy of the blob would die at the end of each round and leave
  // the entry with a dangling data pointer.
  for (const auto& b : files)
    entries.push_back({b.key, reinterpret_cast<const unsigned char*>(b.packed.data()), b.packed.size(), b.raw.size()});
  qd::AssetCatalog catalog(entries);

  // An exact path wins, then the path with ".html", then its index.html: "/settings" gives
  // "/settings/index.html". Any other path here, even one with broken escapes, gets the launcher
  // page and not the 404 page, which is served only when asked for by name.
  struct Case {
    const char* path;
    const char* body;
    const char* type;
  } cases[] = {{"/", "launcher", "text/html"},
               {"", "launcher", "text/html"},
               {"/index.html", "launcher", "text/html"},
               {"/workspace/plan", "plan page", "text/html"},
               {"/workspace/plan.txt", "plan payload", "text/plain"},
               {"/history", "history", "text/html"},
               {"/settings", "settings", "text/html"},
               {"/does-not-exist", "launcher", "text/html"},
               {"/workspace/other-view", "launcher", "text/html"},
               {"/404", "missing", "text/html"},
               {"/_next/app.js", "js", "text/javascript"},
               {"/style.css", "css", "text/css"},
               {"/template-covers/3d_clay.webp", "webp", "image/webp"},
               {"/screenshots/%E6%89%AB%E6%8F%8F.png", "scan shot", "image/png"},
               {"/%FF%zz", "launcher", "text/html"}};
  for (const auto& c : cases) {
    auto served = catalog.serve(c.path);
    // Stops the test on a miss, since the next lines read through the result.
    ASSERT_TRUE(served) << c.path;
    EXPECT_EQ(served->body, c.body) << c.path;
    EXPECT_EQ(served->content_type, c.type) << c.path;
  }
  // The length of 10 is given because the text holds a zero byte; without it the expected string
  // would end after "PNG".
  EXPECT_EQ(catalog.serve("/icon.png")->body, std::string("\x89PNG\0bytes", 10));
  // Escapes are decoded to bytes first. %E6%89%AB forms one character, while the lone %FF is not
  // valid UTF-8 and becomes U+FFFD, the bytes EF BF BD.
  EXPECT_EQ(qd::decode_request_path("/a%20b%E6%89%AB%FF"), "/a b扫\xEF\xBF\xBD");
  // With no entries there is no launcher page to fall back on, so even "/" yields nothing.
  qd::AssetCatalog empty({});
  EXPECT_FALSE(empty.serve("/"));
}
