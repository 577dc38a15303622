#pragma once
// Fixtures of the folder-icon tests: images made in memory (PNG, JPEG,
// float TIFF), a temporary tree with the per-user root in it, and a
// snapshot of every file under a folder to compare states byte for byte.
#include <gtest/gtest.h>
#include <unistd.h>
#include <vips/vips.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "backend/shared/core/environment.h"
#include "backend/shared/core/image_library.h"

namespace icon_fixtures {

namespace fs = std::filesystem;

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_file(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// An image of `bands` channels whose pixels vary with x and y, saved by
// the named saver ("png", "jpeg", "tiff").
inline std::string image_bytes(int width, int height, int bands, const char* format = "png",
                               VipsBandFormat band_format = VIPS_FORMAT_UCHAR) {
  quorvane::start_image_library();
  std::vector<unsigned char> pixels(static_cast<size_t>(width) * height * bands);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      for (int b = 0; b < bands; ++b)
        pixels[(static_cast<size_t>(y) * width + x) * bands + b] =
            static_cast<unsigned char>(b == 3 ? (x * 255 / std::max(1, width - 1)) : (x + 2 * y + 60 * b) % 256);
  VipsImage* img =
      vips_image_new_from_memory_copy(pixels.data(), pixels.size(), width, height, bands, VIPS_FORMAT_UCHAR);
  img->Type = bands >= 3 ? VIPS_INTERPRETATION_sRGB : VIPS_INTERPRETATION_B_W;
  if (band_format != VIPS_FORMAT_UCHAR) {
    VipsImage *cast = nullptr, *tagged = nullptr;
    vips_cast(img, &cast, band_format, nullptr);
    bool sixteen = band_format == VIPS_FORMAT_USHORT;
    VipsInterpretation type =
        sixteen ? (bands >= 3 ? VIPS_INTERPRETATION_RGB16 : VIPS_INTERPRETATION_GREY16) : img->Type;
    vips_copy(cast, &tagged, "interpretation", type, nullptr);
    g_object_unref(cast);
    g_object_unref(img);
    img = tagged;
  }
  void* buf = nullptr;
  size_t len = 0;
  std::string suffix = std::string(".") + format;
  int failed = vips_image_write_to_buffer(img, suffix.c_str(), &buf, &len, nullptr);
  g_object_unref(img);
  EXPECT_EQ(failed, 0) << vips_error_buffer();
  std::string out(static_cast<const char*>(buf), len);
  g_free(buf);
  return out;
}

// Every file and directory under `root`: relative path -> bytes ("<dir>").
inline std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    std::string rel = fs::relative(e.path(), root).generic_string();
    files[rel] = e.is_directory() ? "<dir>" : read_file(e.path());
  }
  return files;
}

// A temporary tree per test: `folder` to give icons, `appdata` as the
// per-user root's parent.
class TempTree : public ::testing::Test {
 protected:
  void SetUp() override {
    base = fs::temp_directory_path() / ("qd-icons-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(base);
    folder = base / "Photos";
    appdata = base / "AppData" / "Roaming";
    fs::create_directories(folder);
    fs::create_directories(appdata);
    env.set("APPDATA", appdata.string());
  }
  void TearDown() override { fs::remove_all(base); }

  fs::path icon_root() const { return appdata / "Quorvane"; }

  fs::path base, folder, appdata;
  quorvane::ProcessEnvironment env{std::map<std::string, std::string>{}};
};

}  // namespace icon_fixtures
