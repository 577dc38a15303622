// Image and audio facts read straight from a file's header give the same
// preview lines as the libraries that read the other files: a table of
// well-formed, unusual, damaged and cut files, each with the text the
// libraries give it.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <string>

#include "backend/analysis/readers/kind_readers.h"
#include "tests/support/temp_dir.h"

namespace quorvane::analysis {
namespace {

// Most significant byte first, as PNG stores numbers; each cast keeps the low eight bits. 2835 is
// 0x0B13 and becomes 00 00 0B 13.
std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// The length counts the data alone, while the checksum covers the type and the data but not the
// length. A chunk is thus 12 bytes longer than its data.
std::string chunk(const std::string& type, const std::string& data) {
  std::string body = type + data;
  auto crc = crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
  return be32(static_cast<std::uint32_t>(data.size())) + body + be32(static_cast<std::uint32_t>(crc));
}

// The data is always 13 bytes: width, height, then depth, colour type, compression, filter and
// interlace. Values are not checked, so that cases can build headers PNG does not allow.
std::string ihdr(std::uint32_t w, std::uint32_t h, int depth, int colour_type, int interlace = 0) {
  return chunk("IHDR", be32(w) + be32(h) +
                           std::string{static_cast<char>(depth), static_cast<char>(colour_type), 0, 0,
                                       static_cast<char>(interlace)});
}

const std::string kSignature("\x89PNG\r\n\x1a\n", 8);
// The explicit length is needed because the data contains zero bytes, at which a plain literal
// would end.
const std::string kIdat = chunk("IDAT", std::string("\x78\x9c\x63\x60\x00\x00\x00\x02\x00\x01", 10));
const std::string kIend = chunk("IEND", "");
const std::string kPalette = chunk("PLTE", std::string("\0\0\0\xff\xff\xff", 6));

// before_data goes between the header and the image data, where a palette and transparency have to
// stand to take effect.
std::string png(const std::string& header, const std::string& before_data = "") {
  return kSignature + header + before_data + kIdat + kIend;
}

std::string facts(const std::string& size, const std::string& mode, const std::string& exif = "EXIF：无") {
  return "图片系统信息：\n- 格式：PNG\n- 尺寸：" + size + "\n- 色彩模式：" + mode + "\n" + exif;
}

TEST(PlainHeaders, PngFactsAsTheImageLibraryGivesThem) {
  const std::string undecodable = "读取图片元数据失败: cannot decode the image";
  // 67 bytes: signature 8, header chunk 25, image data chunk 22, end chunk 12. The cuts below
  // follow from this: dropping 14 bytes removes the end chunk and two bytes of the data chunk's
  // checksum, 20 bytes end right after the width, and 40 end inside the type of the data chunk.
  const std::string whole = png(ihdr(5, 3, 8, 6));
  // A main directory with Make "ZZZ" (big-endian TIFF layout).
  const std::string exif = std::string("MM\0*\0\0\0\x08\0\x01\x01\x0f\0\x02\0\0\0\x04ZZZ\0\0\0\0\0", 26);
  std::string bad_crc = ihdr(5, 3, 8, 2);
  // Flips one bit in the last checksum byte, so the header's values stay valid and only the
  // checksum is wrong.
  bad_crc.back() ^= 1;
  struct Case {
    const char* name;
    std::string bytes;
    std::string expected;
  };
  // A transparent value adds an alpha channel to the mode (grey gives LA, RGB gives RGBA), but a
  // palette image stays P. Plain 16-bit grey is I;16, while 16-bit RGB is reported as plain RGB.
  // In the damaged text chunk, offset 8 holds the single data byte, so replacing offset 9 hits the
  // checksum; the image is still described, whereas a damaged header is refused.
  const Case cases[] = {
      {"grey", png(ihdr(5, 3, 8, 0)), facts("5x3", "L")},
      {"grey 1 bit", png(ihdr(5, 3, 1, 0)), facts("5x3", "L")},
      {"grey 16 bit", png(ihdr(5, 3, 16, 0)), facts("5x3", "I;16")},
      {"grey, transparent value", png(ihdr(4, 4, 16, 0), chunk("tRNS", std::string("\0\1", 2))), facts("4x4", "LA")},
      {"grey and alpha", png(ihdr(2, 9, 16, 4)), facts("2x9", "LA")},
      {"RGB 16 bit", png(ihdr(5, 3, 16, 2)), facts("5x3", "RGB")},
      {"RGB, transparent value", png(ihdr(4, 4, 8, 2), chunk("tRNS", std::string("\0\1\0\1\0\1", 6))),
       facts("4x4", "RGBA")},
      {"RGBA", whole, facts("5x3", "RGBA")},
      {"palette with transparency", png(ihdr(4, 4, 4, 3), kPalette + chunk("tRNS", std::string("\0", 1))),
       facts("4x4", "P")},
      {"interlaced, text and resolution",
       png(ihdr(7, 9, 8, 2, 1),
           chunk("tEXt", std::string("Comment\0hi", 10)) + chunk("pHYs", be32(2835) + be32(2835) + "\1")),
       facts("7x9", "RGB")},
      {"private chunk", png(ihdr(6, 2, 8, 2), chunk("prVt", "x")), facts("6x2", "RGB")},
      {"large", png(ihdr(1000000, 1000000, 8, 2)), facts("1000000x1000000", "RGB")},
      {"cut inside the image data", whole.substr(0, whole.size() - 14), facts("5x3", "RGBA")},
      // read by the image library
      {"EXIF", png(ihdr(4, 4, 8, 2), chunk("eXIf", exif)), facts("4x4", "RGB", "EXIF：\n- Make: ZZZ")},
      {"damaged text chunk", png(ihdr(6, 2, 8, 2), chunk("tEXt", "a").replace(9, 1, "b")), facts("6x2", "RGB")},
      {"grey with a palette", png(ihdr(4, 4, 8, 0), kPalette), facts("4x4", "L")},
      {"wider than its limit", png(ihdr(10000001, 1, 8, 2)), undecodable},
      {"damaged header", png(bad_crc), undecodable},
      {"no palette", png(ihdr(4, 4, 8, 3)), undecodable},
      {"two palettes", png(ihdr(4, 4, 8, 3), kPalette + kPalette), undecodable},
      {"zero width", png(ihdr(0, 4, 8, 2)), undecodable},
      {"RGB of 4 bits", png(ihdr(4, 4, 4, 2)), undecodable},
      {"unknown critical chunk", png(ihdr(6, 2, 8, 2), chunk("CRIT", "x")), undecodable},
      {"no image data", kSignature + ihdr(4, 4, 8, 2) + kIend, undecodable},
      {"chunk longer than the file", kSignature + ihdr(4, 4, 8, 2) + be32(0x80000000u) + "tEXtabc", undecodable},
      {"cut in the header", whole.substr(0, 20), undecodable},
      {"cut before the image data", whole.substr(0, 40), undecodable},
      {"signature only", kSignature, undecodable},
  };
  testing::TempDir dir;
  int n = 0;  // a name of its own each: the image library keeps what it loaded by name
  for (const Case& c : cases)
    EXPECT_EQ(read_image_metadata(dir.write("image" + std::to_string(++n) + ".png", c.bytes)), c.expected) << c.name;
}

// Least significant byte first, as RIFF stores numbers: le(8000, 2) gives 40 1F. At most 4 bytes
// may be asked for, since a shift by 32 is undefined.
std::string le(std::uint32_t v, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; ++i) out += static_cast<char>(v >> (8 * i));
  return out;
}

// The size field never counts the pad byte that follows data of odd length; pad = false leaves
// that byte out to build the irregular case.
std::string riff_chunk(const std::string& name, const std::string& data, bool pad = true) {
  return name + le(static_cast<std::uint32_t>(data.size()), 4) + data +
         std::string(pad && data.size() % 2 ? 1 : 0, '\0');
}

std::string wav_format(int channels, std::uint32_t rate, int bits, int format = 1) {
  // Bits are rounded up to whole bytes per sample: stereo at 24 bits takes 6 bytes a frame, and
  // mono at 4 bits takes 1.
  const int align = channels * ((bits + 7) / 8);
  return riff_chunk("fmt ", le(static_cast<std::uint32_t>(format), 2) + le(static_cast<std::uint32_t>(channels), 2) +
                                le(rate, 4) + le(rate * static_cast<std::uint32_t>(align), 4) +
                                le(static_cast<std::uint32_t>(align), 2) + le(static_cast<std::uint32_t>(bits), 2));
}

// The size covers "WAVE" and the chunks, hence the 4, but not the first 8 bytes. Anything a case
// appends to the result afterwards lies beyond the stated size, as the title's LIST chunk does,
// and that title is still expected.
std::string riff(const std::string& chunks) {
  return "RIFF" + le(static_cast<std::uint32_t>(chunks.size() + 4), 4) + "WAVE" + chunks;
}

// An empty length or bitrate means that its line is left out, as happens when the value rounds
// down to zero. The leading "B" is the text the test passes to read_audio_metadata.
std::string stream(const std::string& length, const std::string& bps, const std::string& rate, int channels) {
  return "B\n音频元数据：" + (length.empty() ? "" : "\n- 时长: " + length + " 秒") +
         (bps.empty() ? "" : "\n- 比特率: " + bps + " bps") + "\n- 采样率: " + rate +
         " Hz\n- 声道数: " + std::to_string(channels);
}

TEST(PlainHeaders, WavFactsAsTheTagLibraryGivesThem) {
  const std::string unrecognised = "B\n音频元数据：无法识别该音频格式或标签为空。";
  // 16000 bytes at 2 bytes a frame are 8000 frames, one second at 8000 Hz, and 16000 * 8 bits in
  // that second give 128000 bps.
  const std::string second = riff(wav_format(1, 8000, 16) + riff_chunk("data", std::string(16000, '\0')));
  struct Case {
    const char* name;
    std::string bytes;
    std::string expected;
  };
  // Bitrates are in whole thousands: 26460 bytes in 0.1 s are 2116800 bps, shown as 2117000. The
  // 57-byte case counts its pad byte: 58 * 8 bits over 3 frames at 22050 Hz are 3410400, shown as
  // 3410000. At a rate of 1 Hz the 144 bps round to nothing and the line disappears. With no whole
  // frame there is no duration, and 706000 matches the header's byte rate, 88200 * 8 = 705600.
  const Case cases[] = {
      {"one second", second, stream("1.0", "128000", "8000", 1)},
      {"stereo 24 bit", riff(wav_format(2, 44100, 24) + riff_chunk("data", std::string(26460, '\0'))),
       stream("0.1", "2117000", "44100", 2)},
      {"odd size with its pad byte", riff(wav_format(1, 8000, 8) + riff_chunk("data", std::string(8001, '\0'))),
       stream("1.0", "64000", "8000", 1)},
      {"odd size without it", riff(wav_format(1, 8000, 8) + riff_chunk("data", std::string(8001, '\0'), false)),
       stream("1.0", "64000", "8000", 1)},
      {"under a millisecond", riff(wav_format(6, 22050, 24) + riff_chunk("data", std::string(57, '\0'))),
       stream("", "3410000", "22050", 6)},
      {"bitrate under 1 kb/s", riff(wav_format(6, 1, 24) + riff_chunk("data", std::string(79380, '\0'))),
       stream("4410.0", "", "1", 6)},
      {"4 bit samples", riff(wav_format(1, 48000, 4) + riff_chunk("data", std::string(100000, '\0'))),
       stream("2.08", "384000", "48000", 1)},
      // read by the tag library
      {"title", second + riff_chunk("LIST", "INFO" + riff_chunk("INAM", std::string("Song\0", 5))),
       "B\n音频元数据：\n- 标题: Song\n- 时长: 1.0 秒\n- 比特率: 128000 bps\n- 采样率: 8000 Hz\n- 声道数: 1"},
      {"float samples", riff(wav_format(2, 44100, 32, 3) + riff_chunk("data", std::string(8000, '\0'))),
       stream("0.02", "2822000", "44100", 2)},
      {"size field too large", "RIFF" + le(99999, 4) + second.substr(8), stream("1.0", "128000", "8000", 1)},
      {"trailing bytes", second + "xx", stream("1.0", "128000", "8000", 1)},
      {"no samples", riff(wav_format(1, 8000, 16) + riff_chunk("data", "")), unrecognised},
      {"no whole frame", riff(wav_format(2, 11025, 32) + riff_chunk("data", std::string(6, '\0'))),
       stream("", "706000", "11025", 2)},
      {"rate 0", riff(wav_format(1, 0, 16) + riff_chunk("data", std::string(100, '\0'))), unrecognised},
      {"rate past 2^31", riff(wav_format(2, 0x80000000u, 16) + riff_chunk("data", std::string(1000, '\0'))),
       unrecognised},
      {"no data chunk", riff(wav_format(1, 8000, 16)), unrecognised},
      {"cut in the samples", second.substr(0, 1000), unrecognised},
      {"cut in the header", second.substr(0, 30), unrecognised},
  };
  testing::TempDir dir;
  // Unlike the PNG cases, all of these reuse one file name, so each sound overwrites the one
  // before it.
  for (const Case& c : cases)
    EXPECT_EQ(read_audio_metadata(dir.write("sound.wav", c.bytes), "B"), c.expected) << c.name;
}

}  // namespace
}  // namespace quorvane::analysis
