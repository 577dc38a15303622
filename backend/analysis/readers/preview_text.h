#pragma once
// The fixed texts and small text rules every file preview shares: lengths
// counted in code points, the head-and-tail cut, the file and folder frames,
// the basic information block of a file that cannot be read as text, and
// the extension sets that choose a reader.
// Thread-safe: pure functions and constants.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace quorvane::analysis {

class MediaTypeTable;

inline constexpr int DEFAULT_MAX_LEN = 300;
inline constexpr int DEFAULT_LIST_DEPTH = 1;
inline constexpr int DEFAULT_LIST_CHAR_LIMIT = 1800;
inline constexpr int DIR_INSPECT_DEPTH = 2;
inline constexpr int DIR_INSPECT_CHAR_LIMIT = 800;
inline constexpr int DEFAULT_ARCHIVE_ENTRY_LIMIT = 20;
inline constexpr const char* BATCH_READ_SEPARATOR = "\n\n";

inline constexpr const char* TRUNCATION_NOTICE = "...[内容过长已截断]";
inline constexpr const char* LIST_TRUNCATION_NOTICE = "...[目录结果过长已截断]";
inline constexpr const char* HEAD_TAIL_NOTICE = "\n...[中间内容已省略]...\n";
inline constexpr const char* PREVIEW_FOOTER = "--- 内容结束 ---";

inline constexpr const char* OUTSIDE_BASE_TEXT = "错误：基于安全考虑，本程序仅限读取允许目录内的文件。";
inline constexpr const char* UNDECODABLE_TEXT = "该文件可能是二进制格式或使用了非 UTF-8 编码，请检查文件后缀是否正确。";
inline constexpr const char* BINARY_REASON = "该文件是已知二进制格式，当前扫描工具不会按文本解码读取其内容。";
inline constexpr const char* OLD_PPT_REASON =
    "该文件为旧版 PPT 复合二进制格式，暂不支持直接提取文本，建议转存为 .pptx 格式后分析。";

// Which reader a file gets, by its lower-cased extension (rows tried from
// the top, so ".webp" is an image although it is also a known binary).
enum class ReaderKind {
  Pdf,
  Word,
  Spreadsheet,
  Csv,
  Presentation,
  OldPresentation,
  Archive,
  Image,
  Audio,
  Video,
  KnownBinary,
  PlainText
};
ReaderKind reader_kind_for(std::string_view lower_extension);
bool is_image_extension(std::string_view lower_extension);
bool is_known_binary_extension(std::string_view lower_extension);

// ".pdf" for "Report.PDF"; "" when the name has no extension (".env" has none).
// The path's last part as std::filesystem takes it, found in the text itself:
// building a path object splits every part of it, for each preview.
std::string lower_extension(std::string_view path_text);
inline std::string lower_extension(const std::string& path_text) {
  return lower_extension(std::string_view(path_text));
}
inline std::string lower_extension(const char* path_text) { return lower_extension(std::string_view(path_text)); }
inline std::string lower_extension(const std::filesystem::path& p) {
  return lower_extension(std::string_view(p.native()));
}

// Code points of UTF-8 text (an ill-formed byte counts as one).
std::size_t char_count(std::string_view text);
// Strips Unicode white space (ASCII, NBSP, ideographic space, ...) at either end.
std::string strip_text(std::string_view text);
std::string rstrip_text(std::string_view text);
std::string lstrip_text(std::string_view text);
// The first / last n code points.
std::string first_chars(std::string_view text, std::size_t n);
std::string last_chars(std::string_view text, std::size_t n);

// Head-and-tail cut: a text within `max_chars` (or a limit of 0 or less)
// stays whole; with no room after the notice the first `max_chars`; else
// head + "\n...[中间内容已省略]...\n" + tail.
std::string truncate_head_tail(std::string_view text, long long max_chars);
// The same cut of a text known to be longer than `max_chars` (> 0), given
// only its two ends: `head` holds at least the first and `tail` at least the
// last head_tail_budget() code points. Lets a large file be previewed from
// its ends with the result truncate_head_tail gives on the whole text.
std::string truncate_head_tail_parts(std::string_view head, std::string_view tail, long long max_chars);
// Code points the cut keeps from each end for a limit (head, tail).
std::pair<std::size_t, std::size_t> head_tail_budget(long long max_chars);

// "--- 文件 [name] 内容开始 ---\n" + content + "\n--- 内容结束 ---"
std::string frame_file_preview(const std::string& name, const std::string& content);

// Seconds as Python prints round(x, 2): "60.0", "215.43".
std::string format_rounded_seconds(double seconds);

struct BasicFileFacts {
  std::uintmax_t size = 0;
  std::int64_t mtime_seconds = 0;
  // False for a pipe, socket or device: its preview is this block alone,
  // since opening or reading one can wait for a writer forever.
  bool regular = true;
};

// "系统信息：" block: size, local modification time, extension, media type,
// and the reason line when `reason` is not empty.
std::string basic_info_block(std::string_view path_text, const BasicFileFacts& facts, const MediaTypeTable& media_types,
                             std::string_view reason = {});

}  // namespace quorvane::analysis
