#pragma once
// File previews: the short texts the analysis hands a model in place of a
// file or folder (the model never reads the disk itself).
//
//   read_local_file(name, max_len = 300, allowed_base)
//     "--- 文件 [name] 内容开始 ---\n" + content + "\n--- 内容结束 ---", the
//     content chosen by the lower-cased extension (kind_readers.h) and cut
//     head-and-tail to max_len code points with "\n...[内容过长已截断]"; an
//     image's description block is appended whole after its metadata is
//     cut, so its status line always survives. A folder gives
//     its listing (depth 2, 800 characters) framed "--- 目录 [name] 结构 ---"
//     ... "--- 结构结束 ---". Unframed texts: OUTSIDE_BASE_TEXT for a path
//     outside the allowed base (compared lexically, links not resolved),
//     "错误：文件 name 不存在。", UNDECODABLE_TEXT, and "无法读取文件 name: why"
//     for anything else. `name` in every text is the lexically normalised one.
//   read_local_files_batch(names, ...)
//     the previews in input order joined by "\n\n", read by up to four
//     threads: those of `pool` when one is given (a scan's, kept across its
//     batches), otherwise threads of this call only; "错误：未提供任何文件名。"
//     for an empty list.
//   list_local_files(folder = ".", depth = 1, char_limit = 1800)
//     "路径 | 类型 | 说明" lines of the folder and its visible children (and
//     theirs when depth >= 1), cut to whole lines ending with
//     "...[目录结果过长已截断]"; failures are texts too.
//
// Reads are bounded: a file of a kind without its own reader is read only
// at its two ends, so a multi-GB disk image previews in milliseconds.
// A file is looked up once: plain text and the kinds read from their bytes
// alone are opened at once (a small one is read in one call and its bytes
// handed to the reader), the rest are looked up for their size and time.
// Nothing here throws to the caller.
// Thread-safe: const and stateless; collaborators must be thread-safe.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "backend/analysis/readers/preview_text.h"

namespace quorvane::analysis {

class ImageDescriber;
class PreviewPool;
class MediaTypeTable;
class VideoProbe;

struct FileReaderDeps {
  const MediaTypeTable* media_types = nullptr;
  const ImageDescriber* images = nullptr;
  const VideoProbe* video = nullptr;
};

class FileReader {
 public:
  explicit FileReader(FileReaderDeps deps);

  // `stated`: what a stat of `file_name` just gave a caller that needed it
  // anyway and found no folder; the name is then not looked up again
  // (unless normalising changed it).
  std::string read_local_file(const std::string& file_name, long long max_len = DEFAULT_MAX_LEN,
                              const std::optional<std::string>& allowed_base_dir = std::nullopt,
                              const BasicFileFacts* stated = nullptr) const;
  std::string read_local_files_batch(const std::vector<std::string>& file_names, long long max_len = DEFAULT_MAX_LEN,
                                     const std::optional<std::string>& allowed_base_dir = std::nullopt,
                                     PreviewPool* pool = nullptr) const;
  std::string list_local_files(const std::string& folder = ".", long long depth = DEFAULT_LIST_DEPTH,
                               long long char_limit = DEFAULT_LIST_CHAR_LIMIT) const;

 private:
  // `facts` may be null for the kinds that read only bytes; `whole`, when
  // not null, is every byte of the file, read by the caller.
  std::string file_content(const std::string& name, ReaderKind kind, const BasicFileFacts* facts,
                           const std::string* whole, long long max_len) const;
  FileReaderDeps deps_;
};

// os.path.normpath-style lexical normalisation: "" -> ".", "." parts
// dropped, ".." removes the part before it, repeated "/" folded.
std::string normalize_lexically(const std::string& name);
// Whether `path` lies in `base` (both made absolute lexically, no links
// followed): the base is their longest common leading path.
bool is_within_lexically(const std::string& base, const std::string& path);

}  // namespace quorvane::analysis
