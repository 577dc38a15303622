/*
 * Checks that a file is exactly a 44-byte header followed by its samples, then computes length and
 * bitrate from the header's fields. Any mismatch gives nullopt.
 */
#include "backend/analysis/readers/kinds/wav_header.h"

#include <climits>

namespace quorvane::analysis::kinds {
namespace {

// Little-endian: starts at the highest byte, so 44 AC 00 00 (hex) gives 44100.
std::uint32_t le(std::string_view b, std::size_t at, int bytes) {
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
  return v;
}

}  // namespace

std::optional<WavFacts> plain_wav_facts(std::string_view head, std::uint64_t file_size) {
  constexpr std::size_t kFmt = 12, kData = 36;  // "fmt " (16 bytes) and "data" chunk headers
  if (head.size() < kData + 8 || head.substr(0, 4) != "RIFF" || head.substr(8, 4) != "WAVE" ||
      head.substr(kFmt, 4) != "fmt " || le(head, kFmt + 4, 4) != 16 || head.substr(kData, 4) != "data")
    return std::nullopt;
  const std::uint64_t data_size = le(head, kData + 4, 4);
  const std::uint64_t stream = data_size + (data_size & 1);  // with its pad byte
  // The RIFF size leaves out its own 8-byte header. Both sums must equal the file's size, which
  // rules out truncated files and trailing chunks.
  if (le(head, 4, 4) + 8ull != file_size || kData + 8 + stream != file_size || stream == 0) return std::nullopt;
  const std::uint32_t format = le(head, kFmt + 8, 2), channels = le(head, kFmt + 10, 2);
  const std::uint32_t rate = le(head, kFmt + 12, 4), bits = le(head, kFmt + 22, 2);
  if (format != 1 || channels == 0 || channels > SHRT_MAX || bits == 0 || bits > SHRT_MAX || rate == 0 ||
      rate > INT_MAX)
    return std::nullopt;
  // At 44100 Hz, 16-bit stereo has 4 bytes per frame: 176400 bytes are 44100 frames, 1000 ms and
  // 1411 kbit/s.
  const std::uint64_t frames = stream / (channels * ((bits + 7) / 8));
  if (frames == 0) return std::nullopt;
  const double length = static_cast<double>(frames) * 1000.0 / rate;
  const double bitrate = static_cast<double>(stream) * 8.0 / length + 0.5;
  if (length + 0.5 > INT_MAX || bitrate > INT_MAX) return std::nullopt;
  return WavFacts{static_cast<int>(length + 0.5), static_cast<int>(bitrate), static_cast<int>(rate),
                  static_cast<int>(channels)};
}

}  // namespace quorvane::analysis::kinds
