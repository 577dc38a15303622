/*
 * Turns a path into a short text for a model, with failures rendered as text as well. A single
 * read normalises the name, checks it against the allowed base, picks a reader kind from the
 * extension and then takes the cheapest lookup that kind allows: facts the caller already has, an
 * open with a first read, or a stat. Folders become listings, plain text may be finished straight
 * from the open file, and the remaining routes meet in file_content, which runs the reader, cuts
 * and frames. Batches run the single read on a pool, one result slot per name.
 */
#include "backend/analysis/readers/file_reader.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "backend/analysis/readers/small_file.h"
#include "backend/analysis/readers/kind_readers.h"
#include "backend/analysis/readers/media_types.h"
#include "backend/analysis/readers/preview_pool.h"
#include "backend/analysis/readers/text_decoding.h"
#include "backend/analysis/readers/video_probe.h"
#include "backend/analysis/vision/image_description.h"
#include "backend/shared/core/text.h"
#include "backend/shared/path_utils.h"

namespace quorvane::analysis {
namespace {

// Empty parts are dropped, so "/a//b/" gives {a, b}, and both "" and "/" give an empty list.
// Whether the path was absolute is lost here; a caller that cares must look at the first character
// itself.
std::vector<std::string> split_parts(const std::string& path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    std::string part = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!part.empty()) parts.push_back(std::move(part));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return parts;
}

// A relative path is placed under the process's working directory, so the result depends on that
// directory at the time of the call.
std::string absolute_lexically(const std::string& path) {
  if (!path.empty() && path.front() == '/') return normalize_lexically(path);
  std::error_code ec;
  std::string cwd = std::filesystem::current_path(ec).string();
  return normalize_lexically(cwd + "/" + path);
}

struct Entry {
  std::string name;
  bool is_dir = false;
};

// Visible entries (not beginning with "."), case-insensitive name order.
// Throws std::runtime_error with the system's text when it cannot be listed.
std::vector<Entry> visible_entries(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) throw std::runtime_error(std::string(std::strerror(errno)) + ": '" + dir + "'");
  std::vector<Entry> out;
  while (dirent* e = ::readdir(d)) {
    // This also drops the "." and ".." entries that readdir delivers.
    if (e->d_name[0] == '.') continue;
    Entry entry{e->d_name, false};
    if (e->d_type == DT_DIR) {
      entry.is_dir = true;
    } else if (e->d_type == DT_LNK || e->d_type == DT_UNKNOWN) {
      // stat follows links, so a link to a folder counts as a folder, while a dangling link fails
      // the stat and stays a file. DT_UNKNOWN comes from file systems that do not report types.
      struct stat st {};
      entry.is_dir = ::stat((dir + "/" + entry.name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    out.push_back(std::move(entry));
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) {
    std::string la = to_lower_ascii(a.name), lb = to_lower_ascii(b.name);
    // Names equal apart from case fall back to the raw bytes ("A.txt" before "a.txt"), so the
    // order does not depend on what readdir returned first.
    return la != lb ? la < lb : a.name < b.name;
  });
  return out;
}

std::string extension_label(const std::string& name) {
  std::string ext = lower_extension(name);
  return ext.empty() ? "无扩展名" : ext;
}

// A folder that already ends in "/" gets no second one: "/" and "a" give "/a".
std::string join_display(const std::string& folder, const std::string& child) {
  return with_forward_slashes(folder.empty() || folder.back() == '/' ? folder + child : folder + "/" + child);
}

// Whole lines from the top within the limit, then the notice line.
std::string limit_listing(const std::vector<std::string>& lines, long long limit) {
  std::string whole;
  for (std::size_t i = 0; i < lines.size(); ++i) whole += (i ? "\n" : "") + lines[i];
  // A limit of 0 or less means no limit.
  if (limit <= 0 || static_cast<long long>(char_count(whole)) <= limit) return whole;
  std::string suffix = "\n";
  suffix += LIST_TRUNCATION_NOTICE;
  // The notice and its line break are paid for out of the limit, so the cut listing still fits it.
  // When not even they fit, the beginning of the notice is all that is returned.
  long long room = limit - static_cast<long long>(char_count(suffix));
  if (room <= 0) return first_chars(LIST_TRUNCATION_NOTICE, static_cast<std::size_t>(limit));
  std::string kept;
  long long used = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Each line after the first also costs its line break. With room for 10 and three lines of 4
    // characters, the costs are 4, 5 and 5: two lines use 9, and the third would make 14.
    long long cost = static_cast<long long>(char_count(lines[i])) + (i ? 1 : 0);
    if (used + cost > room) break;
    kept += (i ? "\n" : "") + lines[i];
    used += cost;
  }
  // Reached when the very first line is too long: its beginning is kept, so that the reply is more
  // than a bare notice.
  if (kept.empty() && !lines.empty()) kept = rstrip_text(first_chars(whole, static_cast<std::size_t>(room)));
  return kept + suffix;
}

// The notice is added after the cut and is not counted in max_len. Sizes are cast to signed for
// the comparisons, because a negative max_len turned unsigned would pass as a huge limit.
std::string cut_with_notice(const std::string& content, long long max_len) {
  // No more bytes than the limit: no more code points either, none counted.
  if (static_cast<long long>(content.size()) <= max_len) return content;
  // Bytes over the limit may still be few characters: 300 Chinese characters of 3 bytes each are
  // 900 bytes, yet fit a max_len of 300.
  if (static_cast<long long>(char_count(content)) <= max_len) return content;
  return truncate_head_tail(content, max_len) + "\n" + TRUNCATION_NOTICE;
}

std::string framed_text(const std::string& name, std::optional<TextPreview> text, long long max_len) {
  if (!text) return UNDECODABLE_TEXT;
  // Text that was already cut while reading gets the notice only; a second cut could remove more
  // of it.
  if (text->cut) return frame_file_preview(name, text->text + "\n" + TRUNCATION_NOTICE);
  return frame_file_preview(name, cut_with_notice(text->text, max_len));
}

// A text file's preview from one open: the open finds the file as a stat
// would, and a file that ends within the first read needs nothing more;
// a larger one is asked for its size. nullopt when it cannot be opened or
// read or is a folder: the stat then gives the answer it always gave.
std::optional<std::string> opened_text_preview(const std::string& name, long long max_len) {
  constexpr std::size_t kFirstRead = 16 * 1024;  // within what is decoded whole (text_decoding.h)
  const OpenFile file(name);
  if (file.get() < 0) return std::nullopt;
  const std::optional<FileStart> start = read_file_start(file, kFirstRead);
  if (!start) return std::nullopt;
  if (start->whole) return framed_text(name, whole_text_preview(start->bytes), max_len);
  struct stat st {};
  // Asking the open descriptor, not the name, ties the size to the file whose bytes are being
  // read, even if the name has been replaced meanwhile.
  if (::fstat(file.get(), &st) != 0 || S_ISDIR(st.st_mode)) return std::nullopt;
  return framed_text(name, read_text_preview(file.get(), static_cast<std::uintmax_t>(st.st_size), max_len), max_len);
}

// Kinds whose preview reads the file's bytes and none of its facts.
bool reads_bytes_only(ReaderKind kind) {
  // A kind listed here can reach file_content without facts. The default keeps a newly added kind
  // on the stat route until its reader is known to need none.
  switch (kind) {
    case ReaderKind::Pdf:
    case ReaderKind::Word:
    case ReaderKind::Spreadsheet:
    case ReaderKind::Csv:
    case ReaderKind::Presentation:
    case ReaderKind::Archive:
    case ReaderKind::Image: return true;
    default: return false;
  }
}

// The first read of a file, opened as a stat would find it; nullopt when it
// cannot be opened or read (a folder cannot be), and the stat answers.
std::optional<FileStart> first_read(const std::string& name) {
  const OpenFile file(name);
  if (file.get() < 0) return std::nullopt;
  return read_file_start(file, FIRST_READ_LIMIT);
}

}  // namespace

namespace {

// No empty, "." or ".." part and no trailing slash: nothing to normalise (a
// scan's paths, so the split and join are skipped for them).
bool already_normal(std::string_view name) {
  std::size_t at = !name.empty() && name.front() == '/' ? 1 : 0;
  // "/" counts as normal, while "" does not and goes on to become ".".
  if (at == name.size()) return at == 1;
  while (true) {
    const std::size_t end = name.find('/', at);
    const std::string_view part = name.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    // The empty part covers both a doubled slash and a trailing one, after which the remaining
    // part is empty.
    if (part.empty() || part == "." || part == "..") return false;
    if (end == std::string_view::npos) return true;
    at = end + 1;
  }
}

}  // namespace

std::string normalize_lexically(const std::string& name) {
  if (already_normal(name)) return name;
  if (name.empty()) return ".";
  const bool absolute = name.front() == '/';
  std::vector<std::string> out;
  for (std::string& part : split_parts(name)) {
    if (part == ".") continue;
    if (part == "..") {
      // ".." removes a real part but never an earlier kept "..": "a/../b" gives "b", and "../../x"
      // stays as it is. At the root it vanishes, so "/../x" gives "/x".
      if (!out.empty() && out.back() != "..")
        out.pop_back();
      else if (!absolute)
        out.push_back(part);
      continue;
    }
    out.push_back(std::move(part));
  }
  std::string joined = absolute ? "/" : "";
  for (std::size_t i = 0; i < out.size(); ++i) joined += (i ? "/" : "") + out[i];
  // Everything may have cancelled out, as in "a/..", which gives ".".
  return joined.empty() ? "." : joined;
}

bool is_within_lexically(const std::string& base, const std::string& path) {
  // Comparing whole parts, not characters, keeps "/database" out of "/data". The base itself
  // counts as within.
  std::vector<std::string> b = split_parts(absolute_lexically(base));
  std::vector<std::string> p = split_parts(absolute_lexically(path));
  // Also a precondition of std::equal below, which would otherwise read past the end of p.
  if (b.size() > p.size()) return false;
  return std::equal(b.begin(), b.end(), p.begin());
}

FileReader::FileReader(FileReaderDeps deps) : deps_(deps) {
  // Checked once here, so that the reads can dereference these pointers freely. They are not owned
  // and must outlive the reader.
  if (!deps_.media_types || !deps_.images || !deps_.video)
    throw std::invalid_argument("FileReader needs media types, an image describer and a video probe");
}

std::string FileReader::read_local_file(const std::string& file_name, long long max_len,
                                        const std::optional<std::string>& allowed_base_dir,
                                        const BasicFileFacts* stated) const {
  // Normalised first, so that the base check and the read judge the same path. A missing or empty
  // base allows every path.
  const std::string name = normalize_lexically(file_name);
  if (allowed_base_dir && !allowed_base_dir->empty() && !is_within_lexically(*allowed_base_dir, name))
    return OUTSIDE_BASE_TEXT;
  try {
    const ReaderKind kind = reader_kind_for(lower_extension(name));
    // The facts describe file_name as given, so they are used only if normalising left it
    // unchanged. No folder check follows on this route, which is why the caller must have ruled
    // folders out.
    if (stated && name == file_name) return file_content(name, kind, stated, nullptr, max_len);
    // A failed open is not reported here: falling through to the stat tells a missing file from a
    // folder or another error.
    if (kind == ReaderKind::PlainText)
      if (std::optional<std::string> text = opened_text_preview(name, max_len)) return *std::move(text);
    // The open finds the file as a stat would; a small one's bytes go to
    // its reader, which then reads nothing itself.
    if (reads_bytes_only(kind))
      if (std::optional<FileStart> start = first_read(name))
        return file_content(name, kind, nullptr, start->whole ? &start->bytes : nullptr, max_len);
    struct stat st {};
    if (::stat(name.c_str(), &st) != 0) {
      // These three codes mean that the path leads to no file. Others, such as a refused
      // permission, go through the throw to the catch below and keep the system's reason.
      if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return "错误：文件 " + name + " 不存在。";
      throw std::runtime_error(std::strerror(errno));
    }
    if (S_ISDIR(st.st_mode))
      return "--- 目录 [" + name + "] 结构 ---\n" + list_local_files(name, DIR_INSPECT_DEPTH, DIR_INSPECT_CHAR_LIMIT) +
             "\n--- 结构结束 ---";
    const BasicFileFacts facts{static_cast<std::uintmax_t>(st.st_size), st.st_mtime, S_ISREG(st.st_mode)};
    return file_content(name, kind, &facts, nullptr, max_len);
  } catch (const std::exception& e) {
    return "无法读取文件 " + name + ": " + e.what();
  }
}

std::string FileReader::file_content(const std::string& name, ReaderKind kind, const BasicFileFacts* facts,
                                     const std::string* whole, long long max_len) const {
  // Dereferences facts unchecked, so only cases for kinds outside reads_bytes_only may call it.
  auto basic = [&](std::string_view reason = {}) { return basic_info_block(name, *facts, *deps_.media_types, reason); };
  // A path object splits the name into its parts: only the readers get one.
  auto p = [&] { return std::filesystem::path(name); };
  // Reading a pipe or a device could block or never end, so with facts at hand anything but a
  // regular file gets its basic information only.
  if (facts && !facts->regular) return frame_file_preview(name, basic());
  std::string content;
  switch (kind) {
    case ReaderKind::Pdf: content = read_pdf(p(), max_len, whole); break;
    case ReaderKind::Word: content = read_docx(p(), max_len, whole); break;
    case ReaderKind::Spreadsheet: content = read_excel(p(), max_len, whole); break;
    case ReaderKind::Csv: content = read_csv(p(), max_len, whole); break;
    case ReaderKind::Presentation: content = read_pptx(p(), max_len, whole); break;
    // max_len serves as the reader's max_names here, so it bounds the number of names; the cut by
    // characters comes at the end.
    case ReaderKind::Archive: content = read_archive_index(p(), max_len, whole); break;
    case ReaderKind::Audio: content = read_audio_metadata(p(), basic()); break;
    case ReaderKind::Video: content = deps_.video->read_video_metadata(p(), basic()); break;
    case ReaderKind::OldPresentation: content = basic(OLD_PPT_REASON); break;
    case ReaderKind::KnownBinary: content = basic(BINARY_REASON); break;
    // Returns by itself, because the shared ending would cut the description block too. The
    // describer is given the path even when the bytes are already in memory.
    case ReaderKind::Image: {
      const std::filesystem::path image = p();
      std::string metadata = read_image_metadata(image, whole);
      std::string block = format_image_description_result(deps_.images->describe_image(image));
      return frame_file_preview(name, cut_with_notice(metadata, max_len) + "\n" + block);
    }
    // Also returns by itself: framed_text handles undecodable and already cut text, which the
    // shared ending cannot tell apart.
    case ReaderKind::PlainText: return framed_text(name, read_text_preview(p(), facts->size, max_len), max_len);
  }
  return frame_file_preview(name, cut_with_notice(content, max_len));
}

std::string FileReader::read_local_files_batch(const std::vector<std::string>& file_names, long long max_len,
                                               const std::optional<std::string>& allowed_base_dir,
                                               PreviewPool* pool) const {
  if (file_names.empty()) return "错误：未提供任何文件名。";
  // Sized up front, and each task writes only its own slot: no lock is needed, and the output
  // keeps the input order whichever read ends first.
  std::vector<std::string> results(file_names.size());
  auto read = [&](std::size_t i) {
    // read_local_file normalises and checks the base outside its own try; a throw from there
    // becomes this entry's text and leaves the other previews intact.
    try {
      results[i] = read_local_file(file_names[i], max_len, allowed_base_dir);
    } catch (const std::exception& e) {
      results[i] = "无法读取文件 " + file_names[i] + ": " + e.what();
    }
  };
  // The tasks refer to local variables and the results are joined right afterwards, so run must
  // not return before every task has finished.
  if (pool) {
    pool->run(file_names.size(), read);
  } else {
    PreviewPool own;
    own.run(file_names.size(), read);
  }
  std::string out;
  for (std::size_t i = 0; i < results.size(); ++i) out += (i ? BATCH_READ_SEPARATOR : "") + results[i];
  return out;
}

std::string FileReader::list_local_files(const std::string& folder, long long depth, long long char_limit) const {
  const std::string name = normalize_lexically(folder);
  struct stat st {};
  if (::stat(name.c_str(), &st) != 0) return "错误：目录 " + name + " 不存在。";
  if (!S_ISDIR(st.st_mode)) return "错误：" + name + " 不是目录。";
  try {
    std::vector<Entry> entries = visible_entries(name);
    // The column heads and the folder's own line come first, so they are the last to go when
    // limit_listing cuts.
    std::vector<std::string> lines{"路径 | 类型 | 说明",
                                   name + " | dir | 包含 " + std::to_string(entries.size()) + " 个条目"};
    for (const Entry& entry : entries) {
      std::string path = join_display(name, entry.name);
      if (!entry.is_dir) {
        lines.push_back(path + " | file | " + extension_label(entry.name));
        continue;
      }
      // Opened even at depth 0, since the line states how many visible children there are.
      std::vector<Entry> children = visible_entries(name + "/" + entry.name);
      lines.push_back(path + " | dir | 包含 " + std::to_string(children.size()) + " 个条目");
      // Any depth from 1 up gives the same listing: the children are named, and folders among them
      // are marked as the limit and not opened.
      if (depth < 1) continue;
      for (const Entry& child : children)
        lines.push_back(join_display(path, child.name) + (child.is_dir ? std::string(" | dir | 已达到递归深度限制")
                                                                       : " | file | " + extension_label(child.name)));
    }
    return limit_listing(lines, char_limit);
  } catch (const std::exception& e) {
    return "无法列出目录 " + name + ": " + e.what();
  }
}

}  // namespace quorvane::analysis
