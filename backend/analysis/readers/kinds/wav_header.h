#pragma once
// The stream facts of a plain PCM WAV file (a "fmt " chunk and a "data"
// chunk, nothing else), read from its first 44 bytes without the tag
// library, computed as the tag library computes them. A file with tags or
// any other chunk, another encoding, or a layout that does not add up to the
// file's size gives nullopt, and the tag library reads it as before.
// Thread-safe: a pure function.
#include <cstdint>
#include <optional>
#include <string_view>

namespace quorvane::analysis::kinds {

struct WavFacts {
  int length_ms = 0;
  int kilobits_per_second = 0;
  int sample_rate = 0;
  int channels = 0;
};

std::optional<WavFacts> plain_wav_facts(std::string_view head, std::uint64_t file_size);

}  // namespace quorvane::analysis::kinds
