// Audio tags and stream properties through TagLib; a plain WAV's stream
// facts straight from its header (wav_header.h).
#include <taglib/fileref.h>
#include <taglib/tpropertymap.h>

#include <optional>
#include <string>
#include <vector>

#include "backend/analysis/readers/kinds/kinds.h"
#include "backend/analysis/readers/kinds/wav_header.h"
#include "backend/analysis/readers/preview_text.h"
#include "backend/analysis/readers/small_file.h"

namespace quorvane::analysis::kinds {
namespace {

// The first non-empty value among the tag names, a list joined by ", ".
std::string first_value(const TagLib::PropertyMap& tags, const std::vector<const char*>& names) {
  for (const char* name : names) {
    auto it = tags.find(name);
    if (it == tags.end()) continue;
    std::string joined;
    for (const auto& item : it->second) {
      std::string value = strip_text(item.to8Bit(true));
      if (value.empty()) continue;
      joined += (joined.empty() ? "" : ", ") + value;
    }
    if (!joined.empty()) return joined;
  }
  return {};
}

void add_stream_lines(std::vector<std::string>& lines, int length_ms, int kilobits, int rate, int channels) {
  if (length_ms > 0) lines.push_back("- 时长: " + format_rounded_seconds(length_ms / 1000.0) + " 秒");
  // TagLib reports kilobits per second.
  if (kilobits > 0) lines.push_back("- 比特率: " + std::to_string(kilobits * 1000) + " bps");
  if (rate > 0) lines.push_back("- 采样率: " + std::to_string(rate) + " Hz");
  if (channels > 0) lines.push_back("- 声道数: " + std::to_string(channels));
}

std::string with_lines(std::string text, std::vector<std::string> lines) {
  text += "\n音频元数据：";
  if (lines.empty()) lines.push_back("- 未读取到可用于整理的常见音频标签。");
  for (const auto& line : lines) text += "\n" + line;
  return text;
}

// A plain WAV (TagLib goes by the extension, so only a .wav one): TagLib
// reads such a file five times over to find no tags in it.
std::optional<WavFacts> plain_wav(const std::filesystem::path& p) {
  if (lower_extension(p) != ".wav") return std::nullopt;
  constexpr std::size_t kHeadBytes = 44;
  std::optional<FileHead> head = read_file_head(p, kHeadBytes, true);
  if (!head || head->bytes.size() != kHeadBytes) return std::nullopt;
  return plain_wav_facts(head->bytes, *head->size);
}

}  // namespace

std::string read_audio_metadata(const std::filesystem::path& p, const std::string& basic_block) {
  if (std::optional<WavFacts> wav = plain_wav(p)) {
    std::vector<std::string> lines;
    add_stream_lines(lines, wav->length_ms, wav->kilobits_per_second, wav->sample_rate, wav->channels);
    return with_lines(basic_block, std::move(lines));
  }
  std::string text = basic_block;
  try {
    TagLib::FileRef file(p.c_str(), true, TagLib::AudioProperties::Average);
    // A file of an audio extension that holds no audio stream (TagLib goes by
    // the extension) is as unrecognised as an unknown format.
    if (file.isNull() || !file.audioProperties() || file.audioProperties()->sampleRate() <= 0)
      return text + "\n音频元数据：无法识别该音频格式或标签为空。";
    std::vector<std::string> lines;
    TagLib::PropertyMap tags = file.file()->properties();
    const std::vector<std::pair<const char*, std::vector<const char*>>> labels = {
        {"标题", {"TITLE"}},         {"艺术家", {"ARTIST"}},
        {"专辑", {"ALBUM"}},         {"专辑艺术家", {"ALBUMARTIST", "ALBUM_ARTIST"}},
        {"曲目号", {"TRACKNUMBER"}}, {"碟号", {"DISCNUMBER"}},
        {"年份", {"DATE", "YEAR"}},  {"类型", {"GENRE"}},
    };
    for (const auto& [label, names] : labels)
      if (std::string value = first_value(tags, names); !value.empty())
        lines.push_back("- " + std::string(label) + ": " + value);
    if (const TagLib::AudioProperties* props = file.audioProperties())
      add_stream_lines(lines, props->lengthInMilliseconds(), props->bitrate(), props->sampleRate(), props->channels());
    return with_lines(std::move(text), std::move(lines));
  } catch (const std::exception& e) {
    return basic_block + "\n音频元数据：读取失败: " + e.what();
  }
}

}  // namespace quorvane::analysis::kinds
