/*
 * Turns file content and file facts into the texts a preview shows. Stripping and the tail cut go
 * by code point, forward with seq_len and backward with previous_start, so they do not split a
 * well-formed character. truncate_head_tail passes the whole text as both ends to
 * truncate_head_tail_parts, which takes its budget from head_tail_budget. lower_extension gives
 * the form that the reader choice and the media type lookup compare against.
 */
#include "backend/analysis/readers/preview_text.h"

#include <cmath>
#include <cstdio>
#include <ctime>

#include "backend/analysis/readers/media_types.h"
#include "backend/shared/core/text.h"
#include "backend/shared/core/utf8.h"

namespace quorvane::analysis {
namespace {

// Length in bytes of the sequence at i (1 for a stray byte).
std::size_t seq_len(std::string_view s, std::size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  std::size_t n = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
  // A sequence cut off by the end of the text, or holding a wrong continuation byte, falls back to
  // 1, so a walk moves on by a single byte and no read passes the end.
  if (i + n > s.size()) return 1;
  for (std::size_t k = 1; k < n; ++k)
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
  return n;
}

// n is 1 or a length seq_len accepted at i, so the bytes are known to exist. E3 80 80 gives 3 <<
// 12 = 0x3000, the ideographic space.
char32_t code_point(std::string_view s, std::size_t i, std::size_t n) {
  auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k])); };
  switch (n) {
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    case 4: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    default: return b(0);
  }
}

// The code points Python's str.strip removes, including the separators 0x1C to 0x1F. The
// zero-width space 0x200B lies just outside the range and stays.
bool is_white(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Start of the code point that ends at `end` (exclusive).
std::size_t previous_start(std::string_view s, std::size_t end) {
  // Needs end > 0, since an end of 0 would wrap around.
  std::size_t i = end - 1;
  std::size_t back = 0;
  while (i > 0 && back < 3 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) {
    --i;
    ++back;
  }
  // The sequence found must fill exactly the bytes up to end, otherwise the last byte stands
  // alone. For "a" followed by E3 80 80 and end 4, i falls to 1 and seq_len gives 3 = 4 - 1, so
  // the start is 1. The result is below end either way, which lets the backward loops finish.
  return seq_len(s, i) == end - i ? i : end - 1;
}

}  // namespace

// Matching is exact and case-sensitive: ".PDF" would fall through to PlainText, so ext must be
// lower-cased first.
ReaderKind reader_kind_for(std::string_view ext) {
  // Views, not C strings: a name of another length is refused without
  // measuring it, and most names fall through every list to plain text.
  using namespace std::string_view_literals;
  if (ext == ".pdf"sv) return ReaderKind::Pdf;
  if (ext == ".docx"sv || ext == ".doc"sv) return ReaderKind::Word;
  if (ext == ".xlsx"sv || ext == ".xlsm"sv || ext == ".xls"sv) return ReaderKind::Spreadsheet;
  if (ext == ".csv"sv) return ReaderKind::Csv;
  if (ext == ".pptx"sv) return ReaderKind::Presentation;
  if (ext == ".ppt"sv) return ReaderKind::OldPresentation;
  if (ext == ".zip"sv) return ReaderKind::Archive;
  if (is_image_extension(ext)) return ReaderKind::Image;
  for (std::string_view e : {".aac"sv, ".m4a"sv, ".mp3"sv, ".ogg"sv, ".wav"sv, ".wma"sv, ".flac"sv, ".opus"sv})
    if (ext == e) return ReaderKind::Audio;
  for (std::string_view e : {".avi"sv, ".mkv"sv, ".mov"sv, ".mp4"sv, ".webm"sv})
    if (ext == e) return ReaderKind::Video;
  if (is_known_binary_extension(ext)) return ReaderKind::KnownBinary;
  return ReaderKind::PlainText;
}

bool is_image_extension(std::string_view ext) {
  using namespace std::string_view_literals;
  return ext == ".bmp"sv || ext == ".jpg"sv || ext == ".png"sv || ext == ".jpeg"sv || ext == ".webp"sv;
}

bool is_known_binary_extension(std::string_view ext) {
  using namespace std::string_view_literals;
  for (std::string_view e : {".7z"sv, ".bin"sv, ".cbr"sv, ".cbz"sv, ".dll"sv, ".dmg"sv, ".exe"sv, ".iso"sv, ".jar"sv,
                             ".msi"sv, ".rar"sv, ".tar"sv, ".tgz"sv, ".webp"sv})
    if (ext == e) return true;
  return false;
}

std::string lower_extension(std::string_view path_text) {
  const std::size_t slash = path_text.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path_text : path_text.substr(slash + 1);
  if (name == "." || name == "..") return {};
  const std::size_t dot = name.rfind('.');
  // A leading dot marks a hidden name, not an extension. "a.tar.gz" gives ".gz", and "name." gives
  // the dot alone, which for_extension refuses.
  if (dot == std::string_view::npos || dot == 0) return {};
  return to_lower_ascii(name.substr(dot));
}

std::size_t char_count(std::string_view text) { return utf8_length(text); }

std::string lstrip_text(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t n = seq_len(text, i);
    if (!is_white(code_point(text, i, n))) break;
    i += n;
  }
  return std::string(text.substr(i));
}

std::string rstrip_text(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    std::size_t start = previous_start(text, end);
    if (!is_white(code_point(text, start, end - start))) break;
    end = start;
  }
  return std::string(text.substr(0, end));
}

std::string strip_text(std::string_view text) { return lstrip_text(rstrip_text(text)); }

std::string first_chars(std::string_view text, std::size_t n) { return utf8_prefix(text, n); }

std::string last_chars(std::string_view text, std::size_t n) {
  std::size_t start = text.size();
  // Walks from the end, so the cost follows n and not the text's size; an n beyond the length
  // gives the whole text.
  for (std::size_t k = 0; k < n && start > 0; ++k) start = previous_start(text, start);
  return std::string(text.substr(start));
}

std::pair<std::size_t, std::size_t> head_tail_budget(long long max_chars) {
  const long long notice = static_cast<long long>(char_count(HEAD_TAIL_NOTICE));
  // The notice is 17 code points, so a limit of 300 leaves 283: 141 for the head and 142 for the
  // tail. At 17 or less there is no room for it, and the head takes the whole limit, or 0 when the
  // limit is negative.
  long long room = max_chars - notice;
  if (room <= 0) return {static_cast<std::size_t>(std::max(0LL, max_chars)), 0};
  long long head = std::max(1LL, room / 2);
  long long tail = std::max(1LL, room - head);
  return {static_cast<std::size_t>(head), static_cast<std::size_t>(tail)};
}

std::string truncate_head_tail_parts(std::string_view head, std::string_view tail, long long max_chars) {
  const long long notice = static_cast<long long>(char_count(HEAD_TAIL_NOTICE));
  auto [head_n, tail_n] = head_tail_budget(max_chars);
  if (max_chars - notice <= 0) return first_chars(head, head_n);
  // White space at the two inner edges goes after the cut, so the notice's own newlines are the
  // ones that separate it, and the result may be shorter than max_chars.
  return rstrip_text(first_chars(head, head_n)) + HEAD_TAIL_NOTICE + lstrip_text(last_chars(tail, tail_n));
}

std::string truncate_head_tail(std::string_view text, long long max_chars) {
  if (max_chars <= 0 || char_count(text) <= static_cast<std::size_t>(max_chars)) return std::string(text);
  return truncate_head_tail_parts(text, text, max_chars);
}

std::string frame_file_preview(const std::string& name, const std::string& content) {
  constexpr std::string_view head = "--- 文件 [", head_end = "] 内容开始 ---\n";
  const std::string_view footer = PREVIEW_FOOTER;
  std::string framed;
  framed.reserve(head.size() + name.size() + head_end.size() + content.size() + 1 + footer.size());
  framed.append(head).append(name).append(head_end).append(content).append("\n").append(footer);
  return framed;
}

std::string format_rounded_seconds(double seconds) {
  double rounded = std::round(seconds * 100.0) / 100.0;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", rounded);
  // One digit stays after the point: 60.00 becomes 60.0, 7.50 becomes 7.5, and 215.43 is
  // unchanged.
  std::string text = buf;
  while (text.size() > 1 && text.back() == '0' && text[text.size() - 2] != '.') text.pop_back();
  return text;
}

std::string basic_info_block(std::string_view p, const BasicFileFacts& facts, const MediaTypeTable& media_types,
                             std::string_view reason) {
  std::time_t t = static_cast<std::time_t>(facts.mtime_seconds);
  std::tm local{};
  // localtime_r fills this call's own struct; localtime would share a static one between threads.
  localtime_r(&t, &local);
  char when[32];
  std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%S", &local);
  const std::string ext = lower_extension(p);
  const std::optional<std::string_view> type = media_types.for_extension(ext);
  // Built in one string: this block is most of a metadata-only preview.
  std::string text;
  text.reserve(256 + reason.size());
  text.append("系统信息：\n- 文件大小：")
      .append(std::to_string(facts.size))
      .append(" bytes\n- 修改时间：")
      .append(when);
  text.append("\n- 扩展名：").append(ext.empty() ? std::string_view("无扩展名") : std::string_view(ext));
  text.append("\n- MIME 类型：").append(type.value_or("unknown"));
  if (!reason.empty()) text.append("\n- 无法直读原因：").append(reason);
  return text;
}

}  // namespace quorvane::analysis
