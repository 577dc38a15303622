/*
 * Builds the texts sent to the text and image models. For an analysis, a folder is walked into
 * tree lines, its parent's name is judged for extra meaning, and both are joined with the folder's
 * name into the user message that goes with the fixed Chinese system prompt. For image prompts, a
 * visual subject, a style phrase and fixed constraints are joined with commas. The walk keeps its
 * line list and entry count in one object, so the overall limit holds across the whole recursion.
 */
#include "backend/icon_workbench/prompts/icon_prompts.h"

#include <algorithm>
#include <stdexcept>

#include "backend/shared/core/text.h"
#include "backend/shared/core/utf8.h"

namespace quorvane::icon {

const char* const TEXT_ANALYSIS_SYSTEM_PROMPT =
    "你是一个敏锐的 Windows 文件夹视觉概念提取专家。\n"
    "\n"
    "你的任务是分析：\n"
    "1. 当前文件夹名称\n"
    "2. 父级/上层目录名称（如果有语义）\n"
    "3. 当前文件夹的目录树摘要\n"
    "\n"
    "然后提取出最适合拿来画成文件夹图标主体的核心视觉元素。\n"
    "\n"
    "请只返回 JSON，不要输出 Markdown，不要输出解释。\n"
    "返回结构必须是：\n"
    "{\n"
    "  \"category\": \"一句中文精准分类\",\n"
    "  \"visual_subject\": \"一个适合直接拿去绘制的英文主体短语\",\n"
    "  \"summary\": \"一句简短中文分析说明\"\n"
    "}\n"
    "\n"
    "规则：\n"
    "\n"
    "一、关于信息权重\n"
    "1. 如果父文件夹或当前文件夹名称本身很有语义，例如“音乐”“图片”“视频”“财务”“项目”“课程”“照片”，要提高名称线索的权重。\n"
    "2. 如果文件夹名称模糊，但目录树中的子目录、文件类型、文件名模式更明确，则优先依据目录内容判断。\n"
    "3. 如果名称和目录内容冲突，以更具体、更稳定、更能代表主要用途的线索为准。\n"
    "4. 如果信息不足，不要胡乱脑补，选择一个稳妥、常见、易于图标化的主体。\n"
    "\n"
    "二、关于 visual_subject\n"
    "1. visual_subject 只描述画什么，不要描述风格、材质、镜头、背景、构图。\n"
    "2. 严禁出现这些类型的词：icon, logo, vector, flat, minimal, 3d, render, glossy, realistic, isometric, centered, "
    "isolated, white background.\n"
    "3. 尽量具体，优先选择 1 到 2 个可以直接画出来的主体，不要空泛抽象。\n"
    "4. 优先可图标化，优先选择适合单个文件夹图标表达的主体，不要过长、不要复杂场景。\n"
    "5. visual_subject 必须是英文。\n"
    "6. category 和 summary 必须是中文。\n"
    "\n"
    "三、关于输出质量\n"
    "1. category 要简洁准确，例如“音乐素材”“项目源码”“课程资料”“财务文档”“个人照片”。\n"
    "2. summary 只说明你为何选择这个主体，不要复述整个目录树。\n"
    "3. 如果目录明显是技术项目，可以提取该项目最稳定的视觉隐喻，而不是简单输出 code。\n"
    "4. 如果目录是个人内容、资料汇总、杂项归档，优先选择最常见、最具代表性的可视化对象。\n"
    "\n"
    "示例：\n"
    "- 音乐文件夹 -> \"a musical note and headphones\"\n"
    "- 财务报表 -> \"a calculator and a checkmark\"\n"
    "- 个人照片 -> \"a photo album stack\"\n"
    "- Rust 项目 -> \"a crab and a gear\"\n";

std::string normalize_visual_subject(const std::string& subject, const std::string& fallback) {
  std::string s = trim(subject);
  return s.empty() ? fallback : s;
}

std::string compose_icon_prompt(const std::string& subject, const std::string& style_phrase) {
  std::string style = trim(style_phrase);
  // The fallback is chosen after trimming, so a style of only spaces also gives the default
  // phrase; the constraints are appended whatever the style is.
  if (style.empty()) style = DEFAULT_STYLE_PHRASE;
  return normalize_visual_subject(subject) + ", " + style + ", " + ICON_CONSTRAINTS;
}

std::string build_default_icon_prompt(const std::string& subject) { return compose_icon_prompt(subject); }

namespace {

struct Entry {
  std::string name;
  std::string key;  // lower-cased, for sorting
  bool directory = false;
};

// Names are compared without ASCII case, so "Desktop.INI" is left out too. Names dropped here use
// up no limit and are not part of the "还有 N 项" count.
bool hidden_from_summary(const std::string& name) {
  if (name.empty() || name[0] == '.') return true;
  const std::string lower = to_lower_ascii(name);
  return lower == "icon.ico" || lower == "desktop.ini" || lower == "quorvane-icon.ico";
}

class TreeWalk {
 public:
  TreeWalk(const FileSystem& fs, int max_depth) : fs_(fs), max_depth_(max_depth) {}

  void walk(const fs::path& dir, int depth, const std::string& prefix) {
    // Depth 0 is the scanned folder. With max_depth 2, directories at depths 0, 1 and 2 are
    // listed; one found at depth 2 still gets its own line, but its content is not read.
    if (depth > max_depth_ || count_ >= TREE_MAX_ENTRIES) return;
    std::vector<Entry> entries;
    for (std::string& name : fs_.list_directory(dir)) {
      if (hidden_from_summary(name)) continue;
      const bool is_dir = fs_.status(dir / name).is_directory;
      std::string key = to_lower_ascii(name);
      // The status and the key are taken before this line because the name is moved away here.
      entries.push_back({std::move(name), std::move(key), is_dir});
    }
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
      if (a.directory != b.directory) return a.directory;
      // The plain name breaks ties such as "A.txt" and "a.txt", so the order does not depend on
      // how the file system lists them.
      return a.key != b.key ? a.key < b.key : a.name < b.name;
    });
    // Cut after sorting, so directories are kept ahead of files: of 11 entries 8 are shown and 3
    // are only counted.
    const std::size_t visible = std::min<std::size_t>(entries.size(), TREE_MAX_PER_DIRECTORY);
    const std::size_t hidden = entries.size() - visible;
    for (std::size_t i = 0; i < visible; ++i) {
      if (count_ >= TREE_MAX_ENTRIES) {
        lines_.push_back(prefix + "... (已达上限)");
        break;
      }
      const Entry& e = entries[i];
      // When entries are hidden, the closing connector is left for the "还有" line, so no visible
      // entry takes it.
      const bool last = i + 1 == visible && hidden == 0;
      const std::string connector = last ? "└─" : "├─";
      lines_.push_back(e.directory ? prefix + connector + "📁 " + e.name + "/" : prefix + connector + " " + e.name);
      ++count_;
      // Three more columns line the children up under their parent; the bar goes on only while
      // siblings follow. The shared count also grows inside this call, so the limit is tested
      // again for the next sibling.
      if (e.directory) walk(dir / e.name, depth + 1, prefix + (last ? "   " : "│  "));
    }
    if (hidden > 0 && count_ < TREE_MAX_ENTRIES)
      lines_.push_back(prefix + "└─ ... (还有 " + std::to_string(hidden) + " 项)");
  }

  std::vector<std::string> take() { return std::move(lines_); }

 private:
  const FileSystem& fs_;
  const int max_depth_;
  int count_ = 0;
  std::vector<std::string> lines_;
};

}  // namespace

std::vector<std::string> scan_folder_tree(const FileSystem& fs, const fs::path& folder, int max_depth) {
  if (!fs.status(folder).is_directory) throw std::runtime_error(path_to_utf8(folder));
  TreeWalk walk(fs, max_depth);
  walk.walk(folder, 0, "");
  return walk.take();
}

std::string meaningful_parent_name(const FileSystem& fs, const fs::path& folder, const std::string& folder_name) {
  // When resolving fails, the path is used as given, so the parent name is still found where the
  // text of the path has one.
  fs::path resolved = folder;
  try {
    resolved = fs.resolve(folder);
  } catch (const std::exception&) {}
  // A bare root such as "C:\" has no relative part and counts as its own parent, which gives an
  // empty name below.
  const fs::path parent = resolved.has_relative_path() ? resolved.parent_path() : resolved;
  std::string name = parent == resolved ? std::string() : trim(path_to_utf8(parent.filename()));
  // A parent that repeats the folder's name, ignoring ASCII case and outer spaces, adds nothing:
  // "Music" inside "music" gives an empty string.
  if (name.empty() || to_lower_ascii(name) == to_lower_ascii(trim(folder_name))) return {};
  return name;
}

std::string build_analysis_user_prompt(const std::string& parent_name, const std::string& folder_name,
                                       const std::vector<std::string>& tree_lines) {
  std::string out = "父级文件夹名称: " + (parent_name.empty() ? std::string("(无明显上级语义)") : parent_name);
  out += "\n当前文件夹名称: " + folder_name;
  out += "\n\n目录树摘要:";
  if (tree_lines.empty()) out += "\n(空文件夹)";
  for (const std::string& line : tree_lines) out += "\n" + line;
  return out;
}

}  // namespace quorvane::icon
