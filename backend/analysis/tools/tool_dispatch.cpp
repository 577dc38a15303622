/*
 * Answers a model's tool calls about files with text, refusals and errors included.
 * _dispatch_tool_call resolves the folder and picks a handler by tool name; the handlers check a
 * path against the folder it must lie in before the reader opens it. Batch reads go by entry id
 * when the caller supplies a context, else by file name. The entry blocks that
 * _sanitize_file_preview builds have the same shape _extract_image_probe_statuses later looks for
 * in a reply, so a change to their header or footer must be made in both.
 */
#include "backend/analysis/tools/tool_dispatch.h"

#include <dirent.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "backend/analysis/catalogue/analysis_prompt.h"
#include "backend/analysis/readers/file_reader.h"
#include "backend/analysis/readers/preview_pool.h"
#include "backend/analysis/readers/preview_text.h"
#include "backend/analysis/vision/image_description.h"
#include "backend/shared/core/text.h"
#include "backend/shared/core/utf8.h"
#include "backend/shared/json_readers.h"
#include "backend/shared/path_utils.h"

namespace quorvane::analysis {
namespace {

namespace fs = std::filesystem;

// Given for a folder as well as for a path outside the target folder.
const char* const kOutsideFolder = "错误：仅读取目标目录内的文件，不允许访问目录外路径。";

std::string refusal_block(const std::string& head, const std::string& message) {
  return head + "\n" + message + "\n--- 结束 ---";
}

// Follows symbolic links; a path that cannot be examined counts as no folder.
bool is_dir_now(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Texts of a list argument; a single value counts as a list of one.
std::vector<std::string> text_items(const Json& value) {
  // Null, true, false and objects give an empty list, which the callers treat as nothing asked
  // for.
  std::vector<std::string> out;
  if (value.is_array()) {
    for (const Json& item : value) out.push_back(json_text(item));
  } else if (value.is_string() || value.is_number()) {
    out.push_back(json_text(value));
  }
  return out;
}

// Returns a reference into `arguments`, which must outlive it, or to one shared null when the key
// is absent or `arguments` is not an object. Callers can thus test for null without checking the
// key first.
const Json& argument(const Json& arguments, const char* key) {
  static const Json null_value;
  if (!arguments.is_object() || !arguments.contains(key)) return null_value;
  return arguments[key];
}

std::string join_blocks(const std::vector<std::string>& blocks) {
  std::string out;
  for (std::size_t i = 0; i < blocks.size(); ++i) out += (i ? "\n\n" : "") + blocks[i];
  return out;
}

// Rest of the line after the first `key` in `body`, white space trimmed.
std::string field_after(const std::string& body, const std::string& key) {
  // Finds `key` anywhere, not just at the start of a line. In "status: OK\nsummary: x" the key
  // "status:" gives "OK"; a missing key gives an empty string.
  std::size_t at = body.find(key);
  if (at == std::string::npos) return {};
  std::size_t start = at + key.size();
  std::size_t end = body.find('\n', start);
  return strip_text(body.substr(start, end == std::string::npos ? std::string::npos : end - start));
}

}  // namespace

// Lists one level of a folder between a begin and an end line that carry the same tag. A folder
// that cannot be opened gives the system's error between those lines, so the block keeps its
// shape.
std::string _describe_directory_for_model(const std::string& entry_id, const std::string& display_name,
                                          const fs::path& directory) {
  const std::string tag = entry_id + " | " + display_name;
  const std::string begin = "--- 条目 [" + tag + "] 结构开始 ---";
  const std::string end = "--- 条目 [" + tag + "] 结构结束 ---";
  DIR* d = ::opendir(directory.c_str());
  if (!d) return begin + "\n无法列出目录 " + display_name + ": " + std::strerror(errno) + "\n" + end;
  struct Child {
    std::string name;
    std::string lower;
    bool dir;
  };
  std::vector<Child> children;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::string name = e->d_name;
    // The type readdir reports saves a stat per child; only a link, or a file system that reports
    // no type, needs one.
    bool dir =
        e->d_type == DT_DIR || ((e->d_type == DT_LNK || e->d_type == DT_UNKNOWN) && is_dir_now(directory / name));
    children.push_back({name, to_lower_ascii(name), dir});
  }
  ::closedir(d);
  // readdir's order is arbitrary. Sorting without regard to case, then by the exact name, gives
  // the same text each time: "b", "a", "A" become "A", "a", "b".
  std::sort(children.begin(), children.end(),
            [](const Child& a, const Child& b) { return a.lower != b.lower ? a.lower < b.lower : a.name < b.name; });
  std::string out = begin + "\n" + display_name + " | dir | 包含 " + std::to_string(children.size()) + " 个条目";
  for (const Child& c : children) {
    std::string ext = lower_extension(c.name);
    out += "\n" + c.name +
           (c.dir ? std::string(" | dir | 子目录") : " | file | " + (ext.empty() ? std::string("无扩展名") : ext));
  }
  return out + "\n" + end;
}

// Swaps the reader's own header for one with the entry's id and display name and puts the footer
// back in a fixed place. Text with neither is kept and simply wrapped, so an error message from
// the reader gets the same frame as a preview.
std::string _sanitize_file_preview(const std::string& preview, const std::string& entry_id,
                                   const std::string& display_name) {
  std::string body = preview;
  const std::string head = "--- 文件 [";
  const std::string head_end = "] 内容开始 ---";
  if (body.starts_with(head)) {
    std::size_t close = body.find(head_end);
    if (close != std::string::npos) {
      std::size_t cut = close + head_end.size();
      if (cut < body.size() && body[cut] == '\n') ++cut;
      body.erase(0, cut);
    }
  }
  // Trailing white space would hide the footer from ends_with, so the test runs on a trimmed copy,
  // which replaces the body only when the footer is found.
  std::string trimmed = rstrip_text(body);
  const std::string footer = PREVIEW_FOOTER;
  if (trimmed.ends_with(footer)) {
    trimmed.resize(trimmed.size() - footer.size());
    if (!trimmed.empty() && trimmed.back() == '\n') trimmed.pop_back();
    body = trimmed;
  }
  return "--- 条目 [" + entry_id + " | " + display_name + "] 内容开始 ---\n" + strip_text(body) + "\n" + PREVIEW_FOOTER;
}

// Walks the reply block by block and records a status for those whose body holds an image block.
// An id that occurs more than once keeps its last status.
ImageProbeStatuses _extract_image_probe_statuses(const std::string& reply) {
  ImageProbeStatuses statuses;
  const std::string open = "--- 条目 [";
  const std::string open_end = "] 内容开始 ---\n";
  const std::string close = std::string("\n") + PREVIEW_FOOTER;
  std::size_t at = 0;
  while ((at = reply.find(open, at)) != std::string::npos) {
    std::size_t id_start = at + open.size();
    std::size_t stop = reply.find_first_of("]|", id_start);
    if (stop == std::string::npos) break;
    // A header with content has "id | name" in its brackets. A refusal's "[id] ---" reaches "]"
    // first and is passed over, as is an empty id.
    if (reply[stop] != '|' || stop == id_start) {
      at = id_start;
      continue;
    }
    std::size_t header_end = reply.find(open_end, stop);
    std::size_t next_line = reply.find('\n', stop);
    // A folder's block also has "id | name" but no content marker on that line; without this test,
    // the marker of a later block would be taken for its own.
    if (header_end == std::string::npos || next_line < header_end) {  // the header is one line
      at = id_start;
      continue;
    }
    std::size_t body_start = header_end + open_end.size();
    std::size_t body_end = reply.find(close, body_start);
    // No footer means the reply ends inside this block, so nothing after it can be read either.
    if (body_end == std::string::npos) break;
    std::string id = strip_text(reply.substr(id_start, stop - id_start));
    std::string body = reply.substr(body_start, body_end - body_start);
    if (body.find(IMAGE_BLOCK_BEGIN) != std::string::npos) {
      ImageProbeStatus status;
      status.status = to_lower_ascii(field_after(body, "status:"));
      status.summary = field_after(body, "summary:");
      status.error_code = field_after(body, "error_code:");
      status.error_message = field_after(body, "error_message:");
      statuses[id] = status;
    }
    // Goes on after the footer, so an opening marker quoted inside a body is not taken for a new
    // block.
    at = body_end + close.size();
  }
  return statuses;
}

std::string AnalysisToolDispatcher::_dispatch_tool_call(const fs::path& folder, const std::string& tool_name,
                                                        const Json& arguments, const EntryContext* context,
                                                        PreviewPool* previews) const {
  // The handlers compare paths with this resolved form; list_files even tests for equality with
  // it.
  const fs::path base = resolve_loose(folder);
  if (tool_name == READ_BATCH_TOOL) {
    // Ids mean something only with a context to look them up in. Without one, or when every id is
    // blank, the call falls through to file names.
    if (context && !context->empty()) {
      std::vector<std::string> ids;
      for (const std::string& raw : text_items(argument(arguments, "entry_ids")))
        if (std::string id = strip_text(raw); !id.empty()) ids.push_back(std::move(id));
      if (!ids.empty()) return read_by_ids(base, ids, *context, previews);
    }
    return read_by_filenames(base, argument(arguments, "filenames"), previews);
  }
  if (tool_name == READ_FILE_TOOL) return read_one(base, arguments);
  if (tool_name == LIST_FILES_TOOL) return list_files(base, arguments);
  return "Unknown tool";
}

std::string AnalysisToolDispatcher::read_by_ids(const fs::path& folder, const std::vector<std::string>& ids,
                                                const EntryContext& context, PreviewPool* previews) const {
  // Each named entry is answered once, however often the model repeats it.
  std::vector<std::string> unique;
  // Maps an id to its place in `unique`. Ids A, B, A give unique A, B with slots 0 and 1; A is
  // read once and its answer appears twice in the reply.
  std::map<std::string, std::size_t> slot;
  for (const auto& id : ids)
    if (slot.emplace(id, unique.size()).second) unique.push_back(id);
  // Sized before the work starts: each index writes its own element and the vector never grows, so
  // the tasks need no lock among themselves.
  std::vector<std::string> answers(unique.size());
  auto answer = [&](std::size_t i) {
    const std::string& id = unique[i];
    const EntryRecord* record = context.find(id);
    const std::string head = "--- 条目 [" + id + "] ---";
    if (!record) {
      answers[i] = refusal_block(head, "错误：未找到对应条目。");
      return;
    }
    // An entry may bring its own permitted folder; without one the call's folder applies. The same
    // choice is passed on to the reader below.
    fs::path allowed = record->allowed_base_dir.empty() ? folder : fs::path(record->allowed_base_dir);
    // Comes before the stat, so a path outside the permitted folder is not even examined.
    if (record->absolute_path.empty() || !is_inside(allowed, record->absolute_path)) {
      answers[i] = refusal_block(head, "错误：条目路径超出授权范围。");
      return;
    }
    // One stat per entry: the reader is handed what this one found.
    struct stat st {};
    const bool stated = ::stat(record->absolute_path.c_str(), &st) == 0;
    if (stated && S_ISDIR(st.st_mode)) {
      answers[i] = _describe_directory_for_model(id, record->display_name, record->absolute_path);
      return;
    }
    // Handed over only when the stat succeeded; otherwise these are zeros and the reader gets a
    // null pointer.
    const BasicFileFacts facts{static_cast<std::uintmax_t>(st.st_size), st.st_mtime, S_ISREG(st.st_mode)};
    std::string preview =
        reader_.read_local_file(record->absolute_path, DEFAULT_MAX_LEN,
                                record->allowed_base_dir.empty() ? std::optional<std::string>(path_to_utf8(folder))
                                                                 : std::optional<std::string>(record->allowed_base_dir),
                                stated ? &facts : nullptr);
    answers[i] = _sanitize_file_preview(preview, id, record->display_name);
  };
  auto work = [&](std::size_t i) {
    // Caught for each entry, so one that fails becomes a refusal block and the others keep their
    // answers.
    try {
      answer(i);
    } catch (const std::exception& e) {
      answers[i] = refusal_block("--- 条目 [" + unique[i] + "] ---", std::string("无法读取条目: ") + e.what());
    }
  };
  // Either way `run` must not return before all its tasks are done, as they write to this
  // function's locals.
  if (previews) {
    previews->run(unique.size(), work);
  } else {
    PreviewPool own;
    own.run(unique.size(), work);
  }
  std::vector<std::string> blocks;
  // Follows the ids as asked, repeats included, whatever order the tasks finished in.
  for (const auto& id : ids) blocks.push_back(answers[slot[id]]);
  return join_blocks(blocks);
}

std::string AnalysisToolDispatcher::read_by_filenames(const fs::path& folder, const Json& filenames,
                                                      PreviewPool* pool) const {
  std::vector<std::string> names = text_items(filenames);
  if (names.empty()) return "错误：未提供条目标识列表。";
  std::vector<std::string> refused, readable;
  // Sorts the names into refusals and paths the reader may open. In the reply the refusals come
  // first, so its order can differ from the request's.
  for (const std::string& name : names) {
    fs::path placed = resolve_tool_path(folder, name);
    if (!is_inside(folder, placed) || is_dir_now(placed))
      refused.push_back(refusal_block("--- 文件 [" + name + "] ---", kOutsideFolder));
    else
      readable.push_back(path_to_utf8(placed));
  }
  // The reader is not called when nothing is left to read, and the empty text then leaves the
  // refusals standing alone.
  std::string previews = readable.empty()
                             ? std::string()
                             : reader_.read_local_files_batch(readable, DEFAULT_MAX_LEN, path_to_utf8(folder), pool);
  std::string refusals = join_blocks(refused);
  if (refusals.empty()) return previews;
  if (previews.empty()) return refusals;
  return refusals + "\n\n" + previews;
}

std::string AnalysisToolDispatcher::read_one(const fs::path& folder, const Json& arguments) const {
  const Json& raw = argument(arguments, "filename");
  std::optional<std::string> name;
  // A missing or null name stays nullopt, so resolve_tool_path can tell it from an empty one.
  if (!raw.is_null()) name = json_text(raw);
  fs::path placed = resolve_tool_path(folder, name);
  if (!is_inside(folder, placed) || is_dir_now(placed)) return kOutsideFolder;
  return reader_.read_local_file(path_to_utf8(placed), DEFAULT_MAX_LEN, path_to_utf8(folder));
}

std::string AnalysisToolDispatcher::list_files(const fs::path& folder, const Json& arguments) const {
  const Json& raw = argument(arguments, "directory");
  std::optional<std::string> name;
  if (!raw.is_null()) name = json_text(raw);
  fs::path placed = resolve_loose(resolve_tool_path(folder, name));
  const bool is_folder = placed == folder;
  // Allows the folder itself and its direct children: with /d as the folder, /d/a passes and
  // /d/a/b is refused.
  if (!is_folder && placed.parent_path() != folder) return "错误：动态扫描最多只能深入目标目录下一层。";
  // The target folder is always listed at depth 0, and `max_depth` is not even looked at there.
  long long depth = 0;
  if (!is_folder) {
    const Json& max_depth = argument(arguments, "max_depth");
    long long asked = 0;
    if (!max_depth.is_null()) {
      std::optional<std::int64_t> number = json_int(max_depth);
      if (!number) return "错误：max_depth 必须是整数，收到 " + to_valid_utf8(json_text(max_depth)) + "。";
      asked = *number;
    }
    // Clamped to 0 or 1: 5 becomes 1, -3 becomes 0, and a missing value stays 0.
    depth = std::min(1LL, std::max(0LL, asked));
  }
  return reader_.list_local_files(path_to_utf8(placed), depth, DEFAULT_LIST_CHAR_LIMIT);
}

}  // namespace quorvane::analysis
