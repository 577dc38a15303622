/*
 * Walks a PNG's chunks from the signature to the first IDAT and takes size and colour mode from
 * them. Each chunk before IDAT must fit in the bytes given and match its CRC. The header, palette
 * and transparency flags carry the order rules from one chunk to the next: IHDR first, and PLTE
 * before tRNS. The first thing that does not fit ends the walk with nullopt.
 */
#include "backend/analysis/readers/kinds/png_header.h"

#include <zlib.h>

#include <cstdint>

namespace quorvane::analysis::kinds {
namespace {

// The image library's own limit on a side is 10,000,000; only sizes it was
// seen to read this way are answered here.
constexpr std::uint32_t kMaxSide = 1'000'000;

// The caller must have checked that four bytes exist at `at`. The cast to unsigned char keeps
// bytes from 0x80 up from being sign-extended.
std::uint32_t be32(std::string_view b, std::size_t at) {
  auto u = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + i])); };
  return u(0) << 24 | u(1) << 16 | u(2) << 8 | u(3);
}

bool valid_depth(unsigned colour_type, unsigned depth) {
  switch (colour_type) {
    case 0: return depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
    case 3: return depth == 1 || depth == 2 || depth == 4 || depth == 8;
    case 2:
    case 4:
    case 6: return depth == 8 || depth == 16;
    default: return false;
  }
}

}  // namespace

std::optional<PngFacts> plain_png_facts(std::string_view head) {
  static constexpr std::string_view kSignature("\x89PNG\r\n\x1a\n", 8);
  if (head.substr(0, kSignature.size()) != kSignature) return std::nullopt;
  PngFacts facts;
  unsigned colour_type = 0, depth = 0;
  bool header = false, palette = false, transparency = false;
  for (std::size_t at = kSignature.size();;) {
    // `at` never passes the end, because each chunk was checked to fit before it was skipped, so
    // this subtraction cannot wrap.
    if (head.size() - at < 8) return std::nullopt;
    const std::uint32_t length = be32(head, at);
    const std::string_view type = head.substr(at + 4, 4);
    for (char c : type)
      if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return std::nullopt;
    if (type == "IDAT") break;
    // Twelve bytes are length, type and CRC. Comparing length with what remains, instead of adding
    // to it, avoids overflow.
    if (head.size() - at < 12 || length > head.size() - at - 12) return std::nullopt;
    const std::string_view data = head.substr(at + 8, length);
    // The CRC covers type and data but not the length field.
    const auto crc = crc32(0, reinterpret_cast<const Bytef*>(head.data() + at + 4), length + 4);
    if (crc != be32(head, at + 8 + length)) return std::nullopt;
    if (!header) {
      if (type != "IHDR" || length != 13) return std::nullopt;
      facts.width = be32(data, 0);
      facts.height = be32(data, 4);
      depth = static_cast<unsigned char>(data[8]);
      colour_type = static_cast<unsigned char>(data[9]);
      const bool methods = data[10] == 0 && data[11] == 0 && (data[12] == 0 || data[12] == 1);
      if (facts.width == 0 || facts.height == 0 || facts.width > kMaxSide || facts.height > kMaxSide ||
          !valid_depth(colour_type, depth) || !methods)
        return std::nullopt;
      header = true;
    } else if (type == "PLTE") {
      if (palette || transparency || colour_type == 0 || colour_type == 4 || length == 0 || length % 3 != 0 ||
          length / 3 > 256)
        return std::nullopt;
      palette = true;
    } else if (type == "tRNS") {
      // Grey needs one 16-bit sample, RGB three, and a palette image one alpha byte per entry.
      const bool fits = colour_type == 0   ? length == 2
                        : colour_type == 2 ? length == 6
                        : colour_type == 3 ? palette && length > 0 && length <= 256
                                           : false;
      if (transparency || !fits) return std::nullopt;
      transparency = true;
    } else if (type == "eXIf" || (static_cast<unsigned char>(type[0]) & 0x20) == 0) {
      // EXIF is read by the library; any other critical chunk (a second
      // IHDR, IEND) is the library's to judge.
      return std::nullopt;
    }
    at += 12 + static_cast<std::size_t>(length);
  }
  // A palette image stays P even with tRNS, and 16-bit grey with tRNS is LA, not I;16.
  if (!header || (colour_type == 3 && !palette)) return std::nullopt;
  switch (colour_type) {
    case 0: facts.colour_mode = transparency ? "LA" : depth == 16 ? "I;16" : "L"; break;
    case 2: facts.colour_mode = transparency ? "RGBA" : "RGB"; break;
    case 3: facts.colour_mode = "P"; break;
    case 4: facts.colour_mode = "LA"; break;
    default: facts.colour_mode = "RGBA";
  }
  return facts;
}

}  // namespace quorvane::analysis::kinds
