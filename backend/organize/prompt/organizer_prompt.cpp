/*
 * Turns a session's JSON into the first two messages of a planning conversation, and separately
 * into the list of sources that a plan has to cover. build_initial_messages picks the item lines,
 * build_prompt puts them into the template together with the strategy text and the mode rules, and
 * the user's confirmed preferences go into a second message. scope_sources works on the same
 * inputs but yields real relative paths, whereas the rendered item lines lead with planner ids.
 * Absent values fall back to defaults or leave their line out, and no state is kept between calls.
 */
#include "backend/organize/prompt/organizer_prompt.h"

#include <nlohmann/json.hpp>

#include "backend/organize/plan/plan_targets.h"
#include "backend/organize/rules/rule_advisor.h"
#include "backend/organize/strategy_templates.h"
#include "backend/organize/target_slots.h"
#include "backend/shared/core/text.h"
#include "backend/shared/json_readers.h"
#include "backend/shared/path_utils.h"

namespace quorvane::organize {

// The markers must stand in the order strategy, mode, scan lines, because build_prompt searches
// forward only; one moved ahead of its predecessor would stay in the prompt as literal text. The
// column order described near the end has to match what render_planner_scan_line writes.
const std::string_view PROMPT_TEMPLATE =
    "你是一名擅长整理用户文件的专家。你的任务是为当前规划范围生成一份可编辑的整理方案。\n"
    "\n"
    "一、结构化工具\n"
    "- inspect_entry_content：仅当摘要不足以判断时，按 item_id 查看条目的详细内容或目录结构。\n"
    "- submit_plan_diff：提交整理方案的增量变更；每当方案状态发生变化时都必须调用。\n"
    "\n"
    "submit_plan_diff 只有四个字段：\n"
    "- directory_renames：本轮的目录改名，仅在“整理整个目录”模式下允许使用。\n"
    "- move_updates：本轮目标位置发生变化的条目。\n"
    "- unresolved_adds：本轮新增的、需要用户确认的条目。\n"
    "- unresolved_removals：本轮已确认、不再待定的条目。\n"
    "\n"
    "二、硬规则\n"
    "- 当前规划范围内的每个 item_id 最终都必须有且只有一个去向。\n"
    "- move_updates[*].item_id 必须来自当前规划范围，绝不能用真实文件名作为键。\n"
    "- move_updates 只给出目录，不写文件名；系统会保留每个条目自己的名称。\n"
    "- 优先用 target_slot 指向已有的 D 编号；只有新建目录或没有合适槽位时才使用 target_dir。\n"
    "- target_dir 是相对于“新目录生成位置”的路径，绝不能是绝对路径。\n"
    "- 保留在根目录的条目，target_dir 为空。\n"
    "- 不确定的条目只列入 unresolved_adds，不要为它写指向 Review 的 move_updates；系统会把它放入待确认区。\n"
    "- 用户确认某个条目后，把它列入 unresolved_removals。\n"
    "- 不要输出候选目录、提问、请求编号、理由或统计信息，也不要输出 Review/... "
    "路径（用户会在右侧预览区确认）。\n"
    "\n"
    "三、整理原则\n"
    "- 默认按用途整理；用户提出意愿时，以用户意愿为先。\n"
    "- 先依据建议用途判断，再参考内容摘要。\n"
    "- 只有摘要不足以判断时才调用 inspect_entry_content；不要查看全部条目，只查看少数真正不确定的条目。\n"
    "- 需要查看时，先调用 inspect_entry_content，看到结果后再提交 submit_plan_diff。\n"
    "- 仍不确定时不要猜测，把条目列入 unresolved_adds。\n"
    "- “新目录生成位置”和“待确认区目录位置”由系统提供，你只需表达目录的含义，不要输出绝对路径。\n"
    "\n"
    "四、整理策略\n"
    "<<<STRATEGY_RULES>>>\n"
    "\n"
    "五、当前模式规则\n"
    "<<<MODE_RULES>>>\n"
    "\n"
    "六、回复规则\n"
    "- 调用工具之前，必须先给用户写一段自然语言回复，不能只调用工具。\n"
    "- 使用稳定的 Markdown 结构：第一段用一句话概括本轮处理；有明确调整时写“### 本轮调整”，其后只跟项目符号列表；"
    "有需要确认的条目时写“### 需要你确认”，其后只跟项目符号列表；方案可以进入检查时写“### 下一步”，其后只跟一句话。\n"
    "- 只描述本轮的判断和变化，不要复述整个方案，也不要重复上一轮的解释。\n"
    "- 说明分类思路时使用项目符号列表，不要使用表格。\n"
    "- 不要展示内部编号或字段名（如 F001、D001、item_id、target_slot、target_slot_id、source_ref_id）。\n"
    "- 用显示名称称呼文件，用目录名、目录路径或“待确认区”称呼目标位置，不要写 Review。\n"
    "- 不要使用“调用工具”之类的机械表述。\n"
    "- 仍有待确认条目时，只写简短提示“仍有 N 项暂放待确认区，请在右侧预览区确认”。\n"
    "- 没有待确认条目时，只写谨慎的提醒“如果界面已显示可检查，请点击‘检查移动风险’。”\n"
    "\n"
    "================\n"
    "当前规划范围\n"
    "================\n"
    "说明：\n"
    "- 每行的格式为 `item_id | entry_type | display_name | suggested_purpose | summary`。\n"
    "- item_id 是唯一的操作键，display_name 只用于理解。\n"
    "- entry_type 只有 file 或 dir。\n"
    "- 只能处理这里列出的 item_id。\n"
    "\n"
    "<<<SCAN_LINES>>>\n";

namespace {

// Trims before returning, so the callers' empty() tests treat a value of nothing but white space
// like a missing key.
std::string field(const Json& obj, const char* key) {
  const Json* v = json_field(obj, key);
  return v ? trim_white_space(json_text(*v)) : std::string{};
}

constexpr const char* kInitialRules[] = {
    "- 当前任务类型为“整理整个目录”，必须覆盖当前规划范围内的每一个条目。",
    "- 可以新建目标目录并为其命名，但每个 item_id 仍然只能有一个最终去向。",
    "- 只处理当前规划范围内的条目，最终方案必须覆盖它们全部的 item_id。",
};

// These lines refer to a selected list and to numbered slots, which build_mode_rules appends right
// after them; text and appended lists have to be changed together.
constexpr const char* kIncrementalRules[] = {
    "- 当前任务类型为“归入已有目录”，只能处理当前规划范围内被选中的条目，不得处理未选中的条目。",
    "- 条目只能归入明确配置的目标目录，或交给系统的待确认区。",
    "- 父目录不代表其子目录也获得授权；子目录必须自己出现在已选列表中。",
    "- 不得新建目标目录，也不得移动到未配置的目录。",
    "- 不得使用 directory_renames；已有结构只是可供归入的目标池。",
    "- 优先使用带 D 编号的 target_slot；只有列表中没有匹配的槽位时才给出 target_dir。",
    "- target_dir 必须与某个已选目标目录完全一致，不能是新目录、绝对路径或 Review 子目录。",
    "- 需要暂缓决定时只使用 unresolved_adds，不要使用 Review 或其子目录。",
};

}  // namespace

std::string organize_mode_of(const Json& planning_context) {
  return to_lower_ascii(field(planning_context, "organize_mode")) == ORGANIZE_MODE_INCREMENTAL
             ? ORGANIZE_MODE_INCREMENTAL
             : ORGANIZE_MODE_INITIAL;
}

bool is_incremental_mode(const Json& planning_context) {
  return organize_mode_of(planning_context) == ORGANIZE_MODE_INCREMENTAL;
}

// Each column but the last has a fallback, so the column count stays at five. An item with only
// planner_id "F001" and display_name "a.txt" gives "F001 | item | a.txt | 待判断 |": the final trim
// removes the space after the last bar but keeps the bar.
std::string render_planner_scan_line(const Json& item) {
  std::string id = field(item, "planner_id");
  if (id.empty()) return {};
  std::string type = to_lower_ascii(field(item, "entry_type"));
  if (type.empty()) type = "item";
  std::string name = field(item, "display_name");
  if (name.empty()) name = trim_white_space(path_name(normalize_path(field(item, "source_relpath"))));
  if (name.empty()) name = id;
  std::string purpose = field(item, "suggested_purpose");
  if (purpose.empty()) purpose = "待判断";
  // Added after the default purpose is set, so an item with a hint but no purpose reads
  // "待判断（hint）" and the hint is not lost.
  if (std::string hint = field(item, "parent_hint"); !hint.empty()) purpose += "（" + hint + "）";
  return trim_white_space(id + " | " + type + " | " + name + " | " + purpose + " | " + field(item, "summary"));
}

// Anything but an array renders as an empty string.
std::string render_planner_scan_lines(const Json& planner_items) {
  std::vector<std::string> lines;
  if (planner_items.is_array())
    for (const auto& item : planner_items)
      if (std::string line = render_planner_scan_line(item); !line.empty()) lines.push_back(std::move(line));
  return join_text(lines, "\n");
}

std::vector<std::string> context_text_list(const Json& planning_context, const char* key) {
  std::vector<std::string> out;
  const Json* list = json_field(planning_context, key);
  if (!list || !list->is_array()) return out;
  for (const auto& v : *list)
    if (std::string t = trim_white_space(json_text(v)); !t.empty()) out.push_back(std::move(t));
  return out;
}

std::map<std::string, TargetDirectoryDetail> target_directory_details_from_context(const Json& planning_context) {
  std::map<std::string, TargetDirectoryDetail> out;
  const Json* details = json_field(planning_context, "target_directory_details");
  if (!details || !details->is_array()) return out;
  for (const auto& d : *details) {
    if (!d.is_object()) continue;
    std::string path = field(d, "path");
    if (path.empty()) continue;
    out[path] = {field(d, "label"), field(d, "description")};
  }
  return out;
}

// The lookup compares trimmed text only, without normalising, so "docs" finds no detail stored
// under "docs/" and is then shown as the bare path. The detail map is built anew from the context
// on each call.
std::string format_target_directory_for_prompt(const std::string& directory, const Json& planning_context) {
  std::string path = trim_white_space(directory);
  auto details = target_directory_details_from_context(planning_context);
  auto it = details.find(path);
  if (it == details.end()) return path;
  const auto& [label, description] = it->second;
  if (!label.empty() && !description.empty()) return path + "（标签：" + label + "；说明：" + description + "）";
  if (!label.empty()) return path + "（标签：" + label + "）";
  if (!description.empty()) return path + "（说明：" + description + "）";
  return path;
}

// Outside incremental mode the result is just the three fixed lines; selected directories, slots
// and root folders are added for incremental mode alone. There the order is fixed rules,
// directories, nesting hints, slots, roots.
std::string build_mode_rules(const Json& ctx) {
  if (!is_incremental_mode(ctx)) return join_text({std::begin(kInitialRules), std::end(kInitialRules)}, "\n");
  std::vector<std::string> lines(std::begin(kIncrementalRules), std::end(kIncrementalRules));
  lines.push_back("已选目标目录：");
  std::vector<std::string> dirs = context_text_list(ctx, "target_directories");
  if (dirs.empty()) {
    lines.push_back("- （当前尚未选定目标目录。）");
  } else {
    for (const auto& d : dirs) lines.push_back("- " + format_target_directory_for_prompt(d, ctx));
    // The context carries no session folder, so relative targets are
    // compared as written; they are never resolved against the process's
    // working directory.
    auto pairs = detect_nested_pairs(dirs, {});
    if (!pairs.empty()) {
      lines.push_back("目录层级关系：");
      for (const auto& [parent, child] : pairs) lines.push_back("- " + parent + "（父） ⊃ " + child + "（子）");
      lines.push_back("嵌套分流硬规则：");
      lines.push_back("- 同时符合父目录和子目录的文件，归入更具体的子目录（优先最窄匹配）。");
      lines.push_back("- 父目录只接收不属于任何专门子目录的通用文件。");
    }
  }
  // Slots are gathered before their heading is written, so a list holding only review slots or
  // slots without an id leaves no heading with nothing under it.
  std::vector<std::string> slot_lines;
  const Json* slots = json_field(ctx, "target_slots");
  if (slots && slots->is_array())
    for (const auto& slot : *slots) {
      // Review slots stay out of the list because the rules tell the model to use unresolved_adds
      // for undecided items; offering such a slot would contradict them.
      if (!slot.is_object() || is_review_slot(slot)) continue;
      std::string id = field(slot, "slot_id");
      if (id.empty()) continue;
      std::int64_t depth = 0;
      // A negative or unreadable depth counts as 0, so the slot is still listed, without
      // indentation.
      if (const Json* d = json_field(slot, "depth")) depth = std::max<std::int64_t>(0, json_int(*d).value_or(0));
      std::string indent;
      // Two spaces per level, stopping at 64 levels: depth 3 gives 6 spaces, and a huge depth
      // gives 128 at most instead of flooding the prompt.
      for (std::int64_t i = 0; i < depth && i < 64; ++i) indent += "  ";
      slot_lines.push_back(indent + "- " + id + " -> " + trim_white_space(slot_label(slot)));
    }
  if (!slot_lines.empty()) {
    lines.push_back("可用目标槽位：");
    lines.insert(lines.end(), slot_lines.begin(), slot_lines.end());
  }
  if (std::string root = field(ctx, "new_directory_root"); !root.empty()) lines.push_back("新目录生成位置：" + root);
  if (std::string root = field(ctx, "review_root"); !root.empty()) lines.push_back("待确认区目录位置：" + root);
  return join_text(lines, "\n");
}

std::string build_prompt(const StrategyCatalog& catalog, const std::string& scan_lines, const Json& strategy,
                         const Json& planning_context) {
  // Listed in template order, as the loop below needs. All three texts are built before any
  // output, so a strategy conflict thrown by the catalog leaves no half-built prompt.
  const std::pair<std::string_view, std::string> fills[] = {
      {STRATEGY_RULES_MARKER, catalog.build_strategy_prompt_fragment(strategy)},
      {MODE_RULES_MARKER, build_mode_rules(planning_context)},
      {SCAN_LINES_MARKER, scan_lines},
  };
  std::string out;
  std::string_view rest = PROMPT_TEMPLATE;
  for (const auto& [marker, text] : fills) {
    auto at = rest.find(marker);
    // A marker absent from the remaining template is skipped along with its text; the other
    // sections are still filled.
    if (at == std::string_view::npos) continue;
    out.append(rest.substr(0, at));
    out += text;
    rest.remove_prefix(at + marker.size());
  }
  out.append(rest);
  return out;
}

// Preferences are inserted as given, one bullet each; without any, the heading is left out too.
std::string build_initial_request_text(const std::vector<std::string>& user_constraints) {
  std::vector<std::string> lines = {
      "请根据以上扫描结果和规则生成整理方案，按系统提示要求的 Markdown 结构简要说明你的判断，"
      "不要在自然语言中暴露内部编号或字段名。"};
  if (!user_constraints.empty()) {
    lines.push_back("本次已确认的补充偏好：");
    for (const auto& c : user_constraints) lines.push_back("- " + c);
  }
  return join_text(lines, "\n");
}

Json build_initial_messages(const StrategyCatalog& catalog, const std::string& scan_lines, const Json& strategy,
                            const std::vector<std::string>& user_constraints, const Json& planner_items,
                            const Json& planning_context) {
  // The choice depends on the array having elements, not on the rendered text: items that all lack
  // an id still take the place of the raw scan lines.
  const bool has_items = planner_items.is_array() && !planner_items.empty();
  const std::string lines = has_items ? render_planner_scan_lines(planner_items) : scan_lines;
  return Json::array({
      {{"role", "system"}, {"content", build_prompt(catalog, lines, strategy, planning_context)}},
      {{"role", "user"}, {"content", build_initial_request_text(user_constraints)}},
  });
}

std::string normalize_scope_source(std::string_view raw) {
  auto parts = split_relative_parts(raw);
  // Text that cannot be split as a relative path becomes an empty string, which the callers here
  // take as "no source" and drop.
  if (!parts) return {};
  std::string out;
  for (const auto& p : *parts) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

std::vector<std::string> extract_scan_items(const std::string& scan_lines) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // The bound is inclusive so that the last line is read without a trailing newline. For
  // "a|x\nb|y" (7 characters) the lines start at 0 and 4, then start becomes 8 and the loop ends;
  // a trailing newline only adds one blank line, which is skipped.
  while (start <= scan_lines.size()) {
    std::size_t end = scan_lines.find('\n', start);
    if (end == std::string::npos) end = scan_lines.size();
    std::string line = trim_white_space(std::string_view(scan_lines).substr(start, end - start));
    start = end + 1;
    if (line.empty()) continue;
    // Checked before the search for a bar, since a header whose path contains "|" could otherwise
    // pass as a source.
    if (line.starts_with("分析目录路径:") || line.starts_with("分析目录路径：")) continue;
    auto bar = line.find('|');
    if (bar == std::string::npos) continue;
    if (std::string source = normalize_scope_source(trim_white_space(line.substr(0, bar))); !source.empty())
      out.push_back(std::move(source));
  }
  return out;
}

std::vector<std::string> scope_sources(const std::string& scan_lines, const Json& planner_items,
                                       const Json& planning_context) {
  std::vector<std::string> out;
  if (const Json* given = json_field(planning_context, "scope_sources"); given && given->is_array())
    for (const auto& s : *given)
      if (std::string source = normalize_scope_source(json_text(s)); !source.empty()) out.push_back(source);
  // The lists are not mixed. One usable entry in scope_sources settles the scope, and entries
  // dropped from it are not made up from the planner items; only a list with no usable entry lets
  // the next one be tried.
  if (!out.empty()) return out;
  if (planner_items.is_array())
    for (const auto& item : planner_items)
      if (std::string source = normalize_scope_source(field(item, "source_relpath")); !source.empty())
        out.push_back(source);
  if (!out.empty()) return out;
  return extract_scan_items(scan_lines);
}

}  // namespace quorvane::organize
