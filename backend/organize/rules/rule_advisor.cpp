/*
 * Prepares a request that asks a model for a one-sentence rule per target directory, then
 * interprets what comes back. A folder is first sampled into a profile, the profiles and the
 * neighbouring directories become one user message, and a function schema fixes the shape of the
 * answer. The returned arguments are matched against the paths the caller allows, so drafts carry
 * the caller's spelling and not the model's. Failures are reduced to a code and a message for the
 * user. The nesting check also serves the organiser's system prompt.
 */
#include "backend/organize/rules/rule_advisor.h"

#include <algorithm>
#include <map>
#include <optional>
#include <system_error>

#include <nlohmann/json.hpp>

#include "backend/ai/openai_client.h"
#include "backend/shared/core/json_dump.h"
#include "backend/shared/core/json_parse.h"
#include "backend/shared/core/text.h"
#include "backend/shared/core/utf8.h"
#include "backend/shared/errors.h"
#include "backend/shared/json_readers.h"
#include "backend/shared/logging.h"
#include "backend/shared/path_utils.h"

namespace quorvane::organize {

namespace fs = std::filesystem;

namespace {

// The folder a path text names: absolute paths resolved (links followed,
// missing parts allowed), relative ones under the base; nullopt for a
// relative path without a base, which names no folder we may read.
std::optional<fs::path> folder_of(const std::string& text, const fs::path& base_dir) {
  std::string p = strip_trailing_slashes(normalize_path(text), true);
  if (p.empty()) return std::nullopt;
  if (p.front() == '/') return resolve_loose(fs::path(p));
  // An absolute path that does not begin with "/" is refused here as well, rather than being
  // joined to the base.
  if (is_absolute_path(p) || base_dir.empty()) return std::nullopt;
  return resolve_loose(base_dir / p);
}

std::string extension_kind(const std::string& name) {
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 >= name.size()) return "<none>";
  return to_lower_ascii(name.substr(dot + 1));
}

// Compares whole path components, so "/a/b" contains "/a/b/c" but not "/a/bc", and no path
// contains itself. An empty parent would contain every non-empty path, so callers must rule it out
// first.
bool strictly_inside(const fs::path& parent, const fs::path& child) {
  auto p = parent.begin(), c = child.begin();
  for (; p != parent.end(); ++p, ++c)
    if (c == child.end() || *p != *c) return false;
  return c != child.end();
}

// Accepts strings only: a number or a list sent by the model reads as empty, which for
// draft_description gets the draft rejected.
std::string field(const Json& obj, const char* key) {
  const Json* v = json_field(obj, key);
  return v && v->is_string() ? trim_white_space(v->get<std::string>()) : std::string{};
}

// Exact key first, then the case-folded key; the caller's text comes back.
class PathMatcher {
 public:
  // emplace keeps the first entry for a key. With "Docs" and "docs" both given, "docs" finds the
  // second by its exact key, while "DOCS" falls to the folded map and finds the first.
  explicit PathMatcher(const std::vector<std::string>& paths) {
    for (const auto& p : paths) {
      std::string k = key(p);
      exact_.emplace(k, p);
      folded_.emplace(to_lower_ascii(k), p);
    }
  }
  bool empty() const { return exact_.empty(); }
  // The pointer refers to a string inside the matcher, so it must not outlive it. Blank text
  // matches nothing, even if a blank path was registered.
  const std::string* find(const std::string& text) const {
    std::string k = key(text);
    if (k.empty()) return nullptr;
    if (auto it = exact_.find(k); it != exact_.end()) return &it->second;
    if (auto it = folded_.find(to_lower_ascii(k)); it != folded_.end()) return &it->second;
    return nullptr;
  }

 private:
  // Purely lexical, with no disk access: "a/./b/" and "a/x/../b" both become "a/b". Stored paths
  // and looked-up texts must go through this same function to meet.
  static std::string key(const std::string& text) {
    std::string p = normalize_path(trim_white_space(text));
    if (p.empty()) return p;
    return strip_trailing_slashes(fs::path(p).lexically_normal().generic_string(), true);
  }
  std::map<std::string, std::string> exact_;  // first one wins
  std::map<std::string, std::string> folded_;
};

}  // namespace

// build_rule_draft_prompt writes this object into the model's message, so a changed key changes
// the prompt as well.
Json DirectoryContentProfile::to_dict() const {
  Json counts = Json::object();
  for (const auto& [kind, n] : extension_counts) counts[kind] = n;
  return Json{{"path", path},
              {"label", label},
              {"current_description", current_description},
              {"total_entries", total_entries},
              {"extension_counts", std::move(counts)},
              {"sample_names", sample_names},
              {"readable", readable}};
}

Json RuleDraft::to_dict() const {
  return Json{{"path", path},
              {"draft_description", draft_description},
              {"basis", basis},
              {"overlap_paths", overlap_paths},
              {"overlap_note", overlap_note}};
}

DirectoryContentProfile collect_directory_content_profile(const Logger& log, const std::string& path,
                                                          const std::string& label,
                                                          const std::string& current_description,
                                                          const fs::path& base_dir) {
  DirectoryContentProfile profile{path, label, current_description, 0, {}, {}, true};
  // Called only before the first entry is counted, so an unreadable profile has zero entries; the
  // flag is what tells it from an empty folder.
  auto unreadable = [&] {
    log.warning("rule_advisor.directory_unreadable path={}", path);
    profile.readable = false;
    return profile;
  };
  auto folder = folder_of(path, base_dir);
  if (!folder) return unreadable();
  std::error_code ec;
  fs::directory_iterator it(*folder, ec);
  if (ec) return unreadable();
  std::vector<std::string> order;
  std::map<std::string, std::int64_t> counts;
  // The cap limits the work on huge folders, so total_entries is the number of entries looked at,
  // not necessarily the folder's size.
  for (; it != fs::directory_iterator() && profile.total_entries < std::int64_t(MAX_PROFILE_ENTRIES);
       it.increment(ec)) {
    // An error partway through ends the scan but keeps what was counted so far, and the profile
    // stays marked readable.
    if (ec) break;
    // Kept apart from the iterator's error: an entry whose type cannot be read is counted by its
    // extension and the scan goes on. A link to a directory counts as "<dir>", since is_directory
    // follows links.
    std::error_code type_ec;
    const bool is_dir = it->is_directory(type_ec);
    std::string name = path_to_utf8(it->path().filename());
    std::string kind = is_dir ? "<dir>" : extension_kind(name);
    // Notes each kind when first seen, because the map itself sorts by name and would lose that
    // order.
    if (counts[kind]++ == 0) order.push_back(kind);
    if (profile.sample_names.size() < MAX_SAMPLE_NAMES) profile.sample_names.push_back(std::move(name));
    ++profile.total_entries;
  }
  for (const auto& kind : order) profile.extension_counts.emplace_back(kind, counts[kind]);
  // Most frequent first, and the stable sort leaves ties in the order first seen: pdf 2, txt 5,
  // jpg 2 becomes txt, pdf, jpg.
  std::stable_sort(profile.extension_counts.begin(), profile.extension_counts.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  return profile;
}

std::vector<std::pair<std::string, std::string>> detect_nested_pairs(const std::vector<std::string>& paths,
                                                                     const fs::path& base_dir) {
  // Must hold exactly one entry per input path, since the loops below use the same index for both
  // lists.
  std::vector<fs::path> resolved;
  resolved.reserve(paths.size());
  for (const auto& text : paths) {
    if (auto folder = folder_of(text, base_dir)) {
      resolved.push_back(*folder);
    } else {
      // Compared as written: "a" and "a/b" still nest, "a" and "/x/a" do not.
      resolved.push_back(fs::path(strip_trailing_slashes(normalize_path(text), true)).lexically_normal());
    }
  }
  // Reports every ancestor, not just the nearest: "a", "a/b", "a/b/c" yield (a, a/b), (a, a/b/c)
  // and (a/b, a/b/c). Pairs carry the caller's original texts. Two inputs naming the same folder
  // do not pair with each other, but each pairs with their common children.
  std::vector<std::pair<std::string, std::string>> out;
  for (std::size_t i = 0; i < paths.size(); ++i)
    for (std::size_t j = 0; j < paths.size(); ++j)
      if (i != j && !resolved[i].empty() && strictly_inside(resolved[i], resolved[j]))
        out.emplace_back(paths[i], paths[j]);
  return out;
}

Json build_rule_draft_prompt(const std::vector<DirectoryContentProfile>& profiles,
                             const std::vector<RuleDraftContextEntry>& context_entries, const fs::path& base_dir) {
  std::vector<std::string> lines = {
      "你正在帮助用户为一组「目标目录」撰写分类规则。请为每个目录写出一句话规则（什么样的文件应该放进这个目录），"
      "以及依据（基于目录现有内容观察到了什么）。",
      "要求：",
      "1. 规则是写给未来的分类器看的，要描述文件的特征，不要罗列具体文件名。",
      "2. 边界优先：含义相近的两个目录，规则必须说明如何区分它们。",
      "3. 目录为空或无法读取时，在依据中如实说明，并根据目录名和标签保守推断规则。",
      "4. 规则使用目录标签所用的语言，默认使用中文。",
  };
  std::vector<std::string> all_paths;
  for (const auto& p : profiles) all_paths.push_back(p.path);
  for (const auto& c : context_entries) all_paths.push_back(c.path);
  // Directories to be drafted and context directories are checked together, so nesting between the
  // two groups is pointed out too.
  if (auto pairs = detect_nested_pairs(all_paths, base_dir); !pairs.empty()) {
    lines.insert(lines.end(), {"", "【目录层级关系提示】", "以下目录之间存在包含关系，规则必须把它们区分开："});
    for (const auto& [parent, child] : pairs) lines.push_back("- " + parent + "（父） ⊃ " + child + "（子）");
    lines.insert(lines.end(), {"嵌套分流原则：", "- 同时符合父目录和子目录规则的文件，归入子目录（最窄匹配）。",
                               "- 父目录的规则只描述不属于任何子目录的通用文件。"});
  }
  // The overlap instructions appear only along with context entries; parse_rule_drafts likewise
  // ignores overlap paths when it has no context.
  if (!context_entries.empty()) {
    lines.insert(lines.end(), {"", "【同一配置中其他目录（勿重复，注意边界）】"});
    for (const auto& c : context_entries) {
      // A blank relation or label leaves no gap in the line: label "工作", path "/w" and no
      // description give "- 「工作」/w：（暂无规则）".
      std::string line = "- ";
      if (std::string relation = trim_white_space(c.relation); !relation.empty()) line += relation + " ";
      if (std::string label = trim_white_space(c.label); !label.empty()) line += "「" + label + "」";
      std::string description = trim_white_space(c.description);
      line += c.path + "：" + (description.empty() ? std::string("（暂无规则）") : description);
      lines.push_back(std::move(line));
    }
    lines.insert(lines.end(), {"", "冲突检测规则：",
                               "- 若任务中的某个目录与上面列出的目录含义高度重叠，请在它的 overlap_paths "
                               "中列出被重叠目录的完整路径，并在 overlap_note 中用一句话说明原因。",
                               "- 即使存在重叠，也仍然要给出 draft_description。"});
  }
  lines.insert(lines.end(), {"", "【分析任务】（为以下目录生成规则）："});
  // One JSON object per line. Its path is the text the model is told to send back, which
  // parse_rule_drafts then looks up.
  for (const auto& p : profiles) lines.push_back(compact_json(p.to_dict()));
  return Json::array({{{"role", "user"}, {"content", join_text(lines, "\n")}}});
}

// The property names must stay in step with the keys parse_rule_drafts reads. The overlap fields
// are left out of the required list, so a model with nothing to report may omit them.
Json rule_draft_tool() {
  Json draft = {
      {"type", "object"},
      {"properties",
       {{"path", {{"type", "string"}, {"description", "目录路径，必须与输入一致"}}},
        {"draft_description", {{"type", "string"}, {"description", "一句话规则：什么样的文件应该放进这个目录"}}},
        {"basis", {{"type", "string"}, {"description", "依据：基于目录现有内容观察到了什么"}}},
        {"overlap_paths",
         {{"type", "array"},
          {"items", {{"type", "string"}}},
          {"description",
           "可选。若该目录与已有规则中某些目录高度重叠，在此列出被重叠目录的完整路径（必须来自已有规则上下文）。"}}},
        {"overlap_note",
         {{"type", "string"},
          {"description",
           "可选。当 overlap_paths 非空时，用一句话说明重叠原因，例如：\"与「工作文档」收录范围高度重合，建议合并。\""}}}}},
      {"required", {"path", "draft_description", "basis"}}};
  return Json{{"type", "function"},
              {"function",
               {{"name", RULE_DRAFTS_TOOL_NAME},
                {"description", "为每个目标目录提交规则描述初稿"},
                {"parameters",
                 {{"type", "object"},
                  {"properties", {{"drafts", {{"type", "array"}, {"items", std::move(draft)}}}}},
                  {"required", {"drafts"}}}}}}};
}

// Naming the function obliges the model to call it instead of answering in prose. Some models
// refuse this in thinking mode, a case classify_rule_draft_error reports separately.
Json rule_draft_tool_choice() { return Json{{"type", "function"}, {"function", {{"name", RULE_DRAFTS_TOOL_NAME}}}}; }

bool looks_like_deepseek(const std::string& model, const std::string& base_url) {
  const std::string url = strip_trailing_slashes(trim(base_url));
  // The space between model and address keeps a match from forming across the two, as "deep"
  // followed by "seek" would.
  return to_lower_ascii(model + " " + url).find("deepseek") != std::string::npos;
}

std::vector<RuleDraft> parse_rule_drafts(const Logger& log, const std::string& arguments,
                                         const std::vector<std::string>& allowed_paths,
                                         const std::vector<std::string>& context_paths) {
  Json data = Json::object();
  // Blank arguments stand for an empty object and end in an empty result; only text that fails to
  // parse raises an error.
  if (!trim(arguments).empty()) {
    try {
      data = parse_json(arguments);
    } catch (const Json::parse_error& e) {
      // The RULE_DRAFTS_ prefix matters: classify_rule_draft_error recognises its own codes by it.
      throw lookup_failure("RULE_DRAFTS_INVALID_JSON", e.what());
    }
  }
  const PathMatcher allowed(allowed_paths);
  const PathMatcher context(context_paths);
  std::vector<RuleDraft> out;
  const Json* drafts = json_field(data, "drafts");
  if (!drafts || !drafts->is_array()) return out;
  for (const auto& element : *drafts) {
    if (!element.is_object()) continue;
    const Json* raw_path = json_field(element, "path");
    const std::string path_text = raw_path ? json_text(*raw_path) : std::string{};
    const std::string* path = raw_path && raw_path->is_string() ? allowed.find(path_text) : nullptr;
    std::string description = field(element, "draft_description");
    // A draft for a path nobody asked about, or without a rule, is dropped alone and the rest are
    // still read. Two drafts for one path are both kept, in reply order.
    if (!path || description.empty()) {
      log.warning("rule_advisor.draft_rejected path={}", path_text);
      continue;
    }
    RuleDraft draft{*path, std::move(description), field(element, "basis"), {}, field(element, "overlap_note")};
    const Json* overlaps = json_field(element, "overlap_paths");
    if (overlaps && overlaps->is_array() && !context.empty())
      for (const auto& o : *overlaps) {
        // Overlaps are matched against the context paths only, so naming another directory of the
        // same task is discarded while the draft itself stays.
        const std::string* match = o.is_string() ? context.find(o.get<std::string>()) : nullptr;
        if (match)
          draft.overlap_paths.push_back(*match);
        else
          log.debug("rule_advisor.overlap_path_rejected path={}", json_text(o));
      }
    out.push_back(std::move(draft));
  }
  return out;
}

// The tests run from specific to general and the first match wins, so their order is part of the
// result. The needles must be lower case, as they are searched in lower-cased text.
RuleDraftError classify_rule_draft_error(const std::exception& failure) {
  static constexpr const char* kUnreadable = "生成规则初稿失败，模型返回的内容无法解析，请重试。";
  if (const auto* own = dynamic_cast<const ServiceError*>(&failure); own && own->code().starts_with("RULE_DRAFTS_"))
    return {own->code(), kUnreadable};
  const std::string outer = trim(failure.what());
  std::string all;
  // The newline after each text keeps a phrase from matching across two messages.
  for (const auto& text : ai::failure_chain(failure)) all += text + "\n";
  const std::string t = to_lower_ascii(all);
  auto has = [&](const char* s) { return t.find(s) != std::string::npos; };
  // A status code counts as a number of its own, never as digits inside a
  // port or a size ("127.0.0.1:54017" is no 401).
  const std::optional<int> status = ai::failure_status(failure);
  auto has_status = [&](int code) {
    if (status == code) return true;
    const std::string digits = std::to_string(code);
    auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
    // Moves on after a rejected hit: in "size 4010, status 401" the first 401 is followed by a
    // digit and the second one counts.
    for (auto at = t.find(digits); at != std::string::npos; at = t.find(digits, at + 1))
      if ((at == 0 || !is_digit(t[at - 1])) && (at + digits.size() >= t.size() || !is_digit(t[at + digits.size()])))
        return true;
    return false;
  };
  // Has to precede the general tool test: "thinking mode does not support this tool_choice" also
  // contains "tool" and "not support" and would get the less precise advice.
  if (has("thinking mode does not support this tool_choice") || (has("thinking") && has("tool_choice")))
    return {"RULE_DRAFTS_THINKING_TOOL_UNSUPPORTED",
            "当前模型处于思考模式，不支持强制工具调用。请关闭 thinking，或换用支持工具调用的非思考模型。"};
  if (has("tool") && (has("not support") || has("unsupported") || has("does not support")))
    return {"RULE_DRAFTS_TOOL_UNSUPPORTED",
            "当前模型不支持工具调用，无法自动生成规则初稿。请在设置中换用支持 function calling 的文本模型。"};
  if (has_status(401) || has("unauthorized") || has("authentication") || has("invalid api key"))
    return {"RULE_DRAFTS_MODEL_AUTH", "模型服务认证失败，请检查设置中的 API 密钥。"};
  if (has_status(429) || has("rate limit"))
    return {"RULE_DRAFTS_MODEL_RATE_LIMIT", "模型服务请求过于频繁，请稍后再试。"};
  // Tested before the network words, so "connection timed out" is reported as a timeout.
  if (has("timeout") || has("timed out")) return {"RULE_DRAFTS_MODEL_TIMEOUT", "模型服务响应超时，请稍后重试。"};
  if (has("connection") || has("connect") || has("name or service"))
    return {"RULE_DRAFTS_MODEL_NETWORK", "无法连接到模型服务，请检查网络与接口地址。"};
  // A code carried only in the message text is cut at the first colon: "RULE_DRAFTS_X: detail"
  // gives "RULE_DRAFTS_X", and without a colon the whole text is taken. Coming last, it yields to
  // the causes recognised above.
  if (outer.starts_with("RULE_DRAFTS_")) return {trim(outer.substr(0, outer.find(':'))), kUnreadable};
  return {"RULE_DRAFTS_MODEL_ERROR", "生成规则初稿失败，请确认模型配置后重试。"};
}

}  // namespace quorvane::organize
