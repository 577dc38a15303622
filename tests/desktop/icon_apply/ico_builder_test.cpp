// The icon file builder: header, directory and six PNG layers read back
// with the image library, the source layouts kept, and failures that leave
// an existing file as it was.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <functional>

#include "desktop/src/icon_apply/formats/ico_builder.h"
#include "desktop/src/common/host_error.h"
#include "tests/desktop/icon_apply/icon_fixtures.h"

namespace qd = quorvane::desktop;
namespace fs = std::filesystem;
using icon_fixtures::image_bytes;
using icon_fixtures::read_file;
using icon_fixtures::write_file;

namespace {

// Two bytes joined low byte first, as an icon file stores them: 06 00 reads as 6. The casts to
// unsigned char keep a byte above 0x7F from being widened as a negative number and filling the
// upper bits. Nothing checks the range, so `at + 1` has to lie inside the string.
unsigned u16(const std::string& b, size_t at) {
  return static_cast<unsigned char>(b[at]) | (static_cast<unsigned char>(b[at + 1]) << 8);
}
std::uint32_t u32(const std::string& b, size_t at) { return u16(b, at) | (u16(b, at + 2) << 16); }

// One 16-byte directory record together with the layer it points at. `width` and `height` are the
// raw bytes, so a 256-pixel layer shows up here as 0.
struct Entry {
  unsigned width, height, planes, bits;
  std::uint32_t size, offset;
  std::string png;
};

std::vector<Entry> directory(const std::string& ico) {
  std::vector<Entry> entries;
  for (unsigned i = 0; i < u16(ico, 4); ++i) {
    // The header takes 6 bytes and each record 16, so record 2 starts at 6 + 32 = 38.
    size_t at = 6 + 16 * i;
    Entry e{static_cast<unsigned char>(ico[at]),
            static_cast<unsigned char>(ico[at + 1]),
            u16(ico, at + 4),
            u16(ico, at + 6),
            u32(ico, at + 8),
            u32(ico, at + 12),
            {}};
    // `substr` throws when the offset lies past the end, but quietly shortens a size that is too
    // large; the sum against the file size in the first test catches that.
    e.png = ico.substr(e.offset, e.size);
    entries.push_back(e);
  }
  return entries;
}

// Colour type and bit depth from the PNG header.
std::pair<int, int> png_layout(const std::string& png) { return {png[25], png[24]}; }

struct Decoded {
  int width, height, bands;
};
// A failed load is recorded and answered with zeros, so the caller's size checks fail too instead
// of a null image being read.
Decoded decode(const std::string& png) {
  VipsImage* img = vips_image_new_from_buffer(png.data(), png.size(), "", nullptr);
  EXPECT_NE(img, nullptr) << vips_error_buffer();
  if (!img) return {0, 0, 0};
  Decoded d{img->Xsize, img->Ysize, img->Bands};
  g_object_unref(img);
  return d;
}

// Gives the text of the CommandFailure that `f` throws, or an empty string when it finishes. An
// unexpected success therefore fails the callers' prefix checks, and an exception of another type
// goes on to gtest.
std::string failure(const std::function<void()>& f) {
  try {
    f();
  } catch (const qd::CommandFailure& e) {
    return e.what();
  }
  return "";
}

std::uint32_t crc32(const std::string& bytes) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : bytes) {
    c ^= b;
    // `0u - (c & 1u)` is all ones when the low bit is set and zero otherwise, so the polynomial is
    // mixed in without a branch.
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}

// A PNG that declares its size and holds no pixels.
std::string png_header_only(std::uint32_t width, std::uint32_t height) {
  // PNG numbers are big-endian, the reverse of what `u16` and `u32` read: 20000 is 0x4E20 and
  // becomes 00 00 4E 20.
  auto be32 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
  };
  // The length is passed because the literal holds zero bytes, which would otherwise end it early.
  // Width, height and these five bytes make the 13 declared in front of the chunk.
  std::string ihdr = "IHDR" + be32(width) + be32(height) + std::string("\x08\x06\x00\x00\x00", 5);
  std::string idat = "IDAT" + std::string("\x78\x9c\x03\x00\x00\x00\x00\x01", 8);
  std::string iend = "IEND";
  // A chunk's checksum covers its type and data but not its length, which is why the type name is
  // already part of `ihdr` and `idat`.
  return std::string("\x89PNG\r\n\x1a\n", 8) + be32(13) + ihdr + be32(crc32(ihdr)) + be32(8) + idat +
         be32(crc32(idat)) + be32(0) + iend + be32(crc32(iend));
}

class IcoBuilderTest : public icon_fixtures::TempTree {
 protected:
  qd::IcoBuilder builder;
};

}  // namespace

TEST_F(IcoBuilderTest, ARgbaPngBecomesSixPngLayersBehindTheHeader) {
  fs::path out = folder / "quorvane-icon.ico";
  builder.build(image_bytes(1024, 1024, 4), out);
  std::string ico = read_file(out);
  EXPECT_EQ(ico.substr(0, 6), std::string("\x00\x00\x01\x00\x06\x00", 6));
  // The first record: width and height are 0 because 256 does not fit in a byte, then one plane
  // and 0x20 = 32 bits, both low byte first.
  EXPECT_EQ(ico.substr(6, 8), std::string("\x00\x00\x00\x00\x01\x00\x20\x00", 8));
  auto entries = directory(ico);
  ASSERT_EQ(entries.size(), 6u);
  // Six records of 16 bytes after the 6-byte header: 6 + 96 = 102.
  EXPECT_EQ(entries[0].offset, 102u);
  std::vector<unsigned> widths;
  // Runs along as the offset the next layer must have. Ending at the file size shows there are no
  // gaps, overlaps or trailing bytes.
  size_t total = 102;
  const unsigned edges[] = {256, 128, 64, 48, 32, 16};
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    widths.push_back(e.width);
    EXPECT_EQ(e.height, e.width);
    EXPECT_EQ(e.planes, 1u);
    EXPECT_EQ(e.bits, 32u);
    EXPECT_EQ(e.offset, total);
    total += e.size;
    EXPECT_EQ(e.png.substr(1, 3), "PNG");
    EXPECT_EQ(png_layout(e.png), (std::pair<int, int>{6, 8}));
    Decoded d = decode(e.png);
    EXPECT_EQ(d.width, static_cast<int>(edges[i]));
    EXPECT_EQ(d.height, static_cast<int>(edges[i]));
    EXPECT_EQ(d.bands, 4);
  }
  EXPECT_EQ(widths, (std::vector<unsigned>{0, 128, 64, 48, 32, 16}));
  EXPECT_EQ(ico.size(), total);
  // Only the icon is left in the folder, no temporary file.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}

TEST_F(IcoBuilderTest, EverySourceShapeAndLayoutGivesSquareLayersOfItsOwnLayout) {
  struct Case {
    const char* name;
    std::string bytes;
    int colour_type, depth, bands;
  } cases[] = {
      {"1x1 RGB", image_bytes(1, 1, 3), 2, 8, 3},
      {"300x100 RGBA, squeezed", image_bytes(300, 100, 4), 6, 8, 4},
      {"JPEG", image_bytes(64, 40, 3, "jpeg"), 2, 8, 3},
      {"grey", image_bytes(20, 20, 1), 0, 8, 1},
      {"grey with alpha", image_bytes(20, 20, 2), 4, 8, 2},
      {"16-bit RGBA", image_bytes(40, 40, 4, "png", VIPS_FORMAT_USHORT), 6, 16, 4},
  };
  for (const auto& c : cases) {
    // The layers are taken straight from memory; no icon file is written in this test.
    auto layers = builder.make_layers(c.bytes);
    ASSERT_EQ(layers.size(), 6u) << c.name;
    for (const auto& l : layers) {
      EXPECT_EQ(png_layout(l.png), (std::pair<int, int>{c.colour_type, c.depth})) << c.name << " " << l.edge;
      Decoded d = decode(l.png);
      EXPECT_EQ(d.width, static_cast<int>(l.edge)) << c.name;
      EXPECT_EQ(d.height, static_cast<int>(l.edge)) << c.name;
      EXPECT_EQ(d.bands, c.bands) << c.name;
    }
    // Whatever the layout, the directory declares 32 bits per pixel.
    std::string ico = qd::assemble_icon_file(layers);
    for (const auto& e : directory(ico)) EXPECT_EQ(e.bits, 32u) << c.name;
  }
}

TEST_F(IcoBuilderTest, BuildingTwiceGivesTheSameBytes) {
  std::string source = image_bytes(200, 120, 4);
  builder.build(source, folder / "a.ico");
  builder.build(source, folder / "b.ico");
  EXPECT_EQ(read_file(folder / "a.ico"), read_file(folder / "b.ico"));
}

// The library's decode used to accept a cut file now and then (a read error
// lost between its workers), so each cut is tried many times.
TEST_F(IcoBuilderTest, ACutImageNeverBuilds) {
  std::string png = image_bytes(64, 64, 4);
  for (std::size_t cut : {png.size() / 4, png.size() / 2, png.size() * 3 / 4}) {
    for (int attempt = 0; attempt < 40; ++attempt) {
      // A build that succeeds makes `failure` return an empty string, which fails the prefix check
      // below.
      std::string text = failure([&] { builder.build(png.substr(0, cut), folder / "cut.ico"); });
      ASSERT_TRUE(text.starts_with("加载预览图失败: "))
          << "cut at " << cut << " of " << png.size() << ", attempt " << attempt;
    }
  }
  EXPECT_FALSE(fs::exists(folder / "cut.ico"));
}

TEST_F(IcoBuilderTest, FailuresLeaveAnExistingIconAsItWas) {
  fs::path out = folder / "quorvane-icon.ico";
  // Not a valid icon on purpose: any write to the file during the failures below would change this
  // text.
  write_file(out, "old icon");
  EXPECT_TRUE(failure([&] { builder.build("not an image at all", out); }).starts_with("加载预览图失败: "));
  std::string png = image_bytes(64, 64, 4);
  EXPECT_TRUE(failure([&] { builder.build(png.substr(0, png.size() / 2), out); }).starts_with("加载预览图失败: "));
  // 20000 x 20000 pixels at 4 bytes are about 1526 MiB, well above the limit named in the message.
  std::string too_big = failure([&] { builder.build(png_header_only(20000, 20000), out); });
  EXPECT_TRUE(too_big.starts_with("加载预览图失败: "));
  EXPECT_NE(too_big.find("512 MiB"), std::string::npos) << too_big;
  // This source gets through loading and fails one stage later, as the different prefix shows.
  EXPECT_TRUE(failure([&] {
                builder.build(image_bytes(8, 8, 3, "tiff", VIPS_FORMAT_FLOAT), out);
              }).starts_with("编码 ICO 图层失败: "));
  ::chmod(out.c_str(), 0444);
  // The image is good here, so the read-only target is what makes the build fail.
  EXPECT_TRUE(failure([&] { builder.build(png, out); }).starts_with("创建 ICO 文件失败: "));
  ::chmod(out.c_str(), 0644);
  EXPECT_EQ(read_file(out), "old icon");
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);

  // A missing parent folder is an error and is not created on the way.
  EXPECT_TRUE(failure([&] { builder.build(png, folder / "missing" / "x.ico"); }).starts_with("创建 ICO 文件失败: "));
  EXPECT_FALSE(fs::exists(folder / "missing"));
  EXPECT_FALSE(fs::exists(folder / "nothing.ico"));
  EXPECT_TRUE(failure([&] { builder.build("", folder / "nothing.ico"); }).starts_with("加载预览图失败: "));
  EXPECT_FALSE(fs::exists(folder / "nothing.ico"));
}
