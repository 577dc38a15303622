// The asset table the shipped host is linked with holds the built page:
// its pages, the application icon, the 16 template covers and the 14
// screenshots, and not the notice a build without the page would embed.
#include <gtest/gtest.h>
#include <vips/vips.h>

#include <optional>
#include <span>
#include <string>

#include "backend/shared/core/image_library.h"
#include "desktop/src/icon_apply/folder_shell.h"
#include "desktop/src/assets/asset_catalog.h"
#include "desktop/src/assets/embedded_assets.h"

namespace qd = quorvane::desktop;

namespace {

// Wraps the linked table in a new catalog on each call. The test helper body() uses an entry after
// that temporary is gone, so find() has to return a pointer into kEmbeddedAssets and not into the
// catalog.
qd::AssetCatalog catalog() {
  return qd::AssetCatalog(std::span<const qd::AssetEntry>(qd::kEmbeddedAssets, qd::kEmbeddedAssetCount));
}

// Unpacks one asset by its exact key, without the fallbacks of serve(). A missing key gives an
// empty string, so callers check for that before they compare contents.
std::string body(const char* key) {
  const qd::AssetEntry* e = catalog().find(key);
  if (!e) return "";
  return qd::brotli_decompress(e->data, e->size, e->raw_size);
}

}  // namespace

TEST(EmbeddedPage, TheShippedHostEmbedsTheBuiltPage) {
  std::string index = body("/index.html");
  ASSERT_FALSE(index.empty()) << "no /index.html in the asset table";
  EXPECT_EQ(index.find("页面尚未构建"), std::string::npos) << "the table holds the notice page, not the built page";
  EXPECT_NE(index.find("<script"), std::string::npos);
  for (const char* page : {"/icons.html", "/settings.html", "/history.html", "/rules.html", "/404.html"})
    EXPECT_NE(catalog().find(page), nullptr) << page;
  // Checked before the comparison, because two missing icons would both read as empty and count as
  // equal.
  EXPECT_FALSE(body("/icon.png").empty());
  EXPECT_EQ(body("/icon.png"), body("/app-icon.png"));
}

TEST(EmbeddedPage, HoldsASquareCoverForEveryBuiltInTemplate) {
  // Must run before the first vips call below.
  quorvane::start_image_library();
  for (const char* id : {"3d_clay", "glassmorphism", "cyberpunk", "low_poly", "paper_cut", "pixel_art", "watercolor",
                         "minimalist_line", "ukiyo_e", "vaporwave", "industrial_metal", "pop_art", "neon_origami",
                         "chalkboard_sketch", "wooden_craft", "vintage_parchment"}) {
    std::string key = std::string("/template-covers/") + id + ".webp";
    // Must outlive img: vips reads from this buffer and does not copy it.
    std::string webp = body(key.c_str());
    ASSERT_FALSE(webp.empty()) << key;
    // A WebP file is a RIFF container: bytes 0 to 3 are "RIFF", bytes 4 to 7 hold the size, and
    // bytes 8 to 11 are "WEBP".
    EXPECT_EQ(webp.substr(0, 4), "RIFF") << key;
    EXPECT_EQ(webp.substr(8, 4), "WEBP") << key;
    VipsImage* img = vips_image_new_from_buffer(webp.data(), webp.size(), "", nullptr);
    ASSERT_NE(img, nullptr) << key << ": " << vips_error_buffer();
    // The size checks do not end the test when they fail, so the image is still released below.
    EXPECT_EQ(img->Xsize, 512) << key;
    EXPECT_EQ(img->Ysize, 512) << key;
    g_object_unref(img);
    EXPECT_EQ(qd::content_type_for(key), "image/webp") << key;
  }
}

TEST(EmbeddedPage, ServesTheFourteenScreenshotsAlsoByTheirEscapedNames) {
  // A request of the application scheme names a Chinese file percent-escaped, as the browser sends it.
  auto escaped = [](const std::string& path) { return qd::file_uri(path).substr(std::string("file://").size()); };
  for (const char* name : {"历史记录页", "决定整理方式", "整理前", "整理完成页", "填写必要信息", "启动工作台",
                           "整理完成", "开始扫描", "整理页", "整理工作台", "预检页", "扫描", "设置页", "选择来源"}) {
    const std::string key = std::string("/screenshots/") + name + ".png";
    SCOPED_TRACE(key);
    ASSERT_NE(catalog().find(key), nullptr);
    const std::optional<qd::ServedAsset> served = catalog().serve(escaped(key));
    ASSERT_TRUE(served.has_value());
    // Shows that the screenshot itself was found: an unknown path would be answered with a
    // fallback page under another key.
    EXPECT_EQ(served->key, key);
    EXPECT_EQ(served->content_type, "image/png");
    // These eight bytes are the signature that opens every PNG file.
    EXPECT_EQ(served->body.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    EXPECT_EQ(served->body, body(key.c_str()));
  }
  // Spells the escapes out by hand, so that this check does not depend on file_uri.
  EXPECT_EQ(catalog().serve("/screenshots/%E6%89%AB%E6%8F%8F.png")->key, "/screenshots/扫描.png");
}
