// The asset table the shipped host is linked with holds the built page:
// its pages, the application icon and the 16 template covers, and not the
// notice a build without the page would embed.
#include <gtest/gtest.h>
#include <vips/vips.h>

#include <span>

#include "backend/shared/core/image_library.h"
#include "desktop/src/lib/asset_catalog.h"
#include "desktop/src/lib/embedded_assets.h"

namespace qd = quorvane::desktop;

namespace {

qd::AssetCatalog catalog() { return qd::AssetCatalog(std::span<const qd::AssetEntry>(qd::kEmbeddedAssets, qd::kEmbeddedAssetCount)); }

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
  EXPECT_FALSE(body("/icon.png").empty());
  EXPECT_EQ(body("/icon.png"), body("/app-icon.png"));
}

TEST(EmbeddedPage, HoldsASquareCoverForEveryBuiltInTemplate) {
  quorvane::start_image_library();
  for (const char* id : {"3d_clay", "glassmorphism", "cyberpunk", "low_poly", "paper_cut", "pixel_art", "watercolor",
                         "minimalist_line", "ukiyo_e", "vaporwave", "industrial_metal", "pop_art", "neon_origami",
                         "chalkboard_sketch", "wooden_craft", "vintage_parchment"}) {
    std::string key = std::string("/template-covers/") + id + ".webp";
    std::string webp = body(key.c_str());
    ASSERT_FALSE(webp.empty()) << key;
    EXPECT_EQ(webp.substr(0, 4), "RIFF") << key;
    EXPECT_EQ(webp.substr(8, 4), "WEBP") << key;
    VipsImage* img = vips_image_new_from_buffer(webp.data(), webp.size(), "", nullptr);
    ASSERT_NE(img, nullptr) << key << ": " << vips_error_buffer();
    EXPECT_EQ(img->Xsize, 512) << key;
    EXPECT_EQ(img->Ysize, 512) << key;
    g_object_unref(img);
    EXPECT_EQ(qd::content_type_for(key), "image/webp") << key;
  }
}
