#pragma once
// Bytes of small sample files that tests and benchmarks write themselves:
// ZIP archives (libzip), a one-page PDF with a text layer, PCM WAV audio,
// a PNG of noise (libvips).
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace quorvane::testing {

using ZipEntries = std::vector<std::pair<std::string, std::string>>;  // name, bytes

// Writes a ZIP archive at `p` (a name ending in "/" is a folder entry).
std::filesystem::path write_zip_file(const std::filesystem::path& p, const ZipEntries& entries);
// A one-page PDF showing `text` (ASCII) in Helvetica.
std::string pdf_with_text(const std::string& text);
// 16-bit mono PCM silence at 8 kHz.
std::string wav_silence(double seconds);
// A `side` x `side` RGB PNG of random noise: it hardly compresses, so a cut
// anywhere after the header lands inside the image data.
std::string noise_png(int side);

}  // namespace quorvane::testing
