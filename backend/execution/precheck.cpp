/*
 * Turns mapped plans, final plans or JSON commands into actions with resolved paths, then judges
 * them against the disk without changing it. The builders pass their moves through
 * sort_move_actions, so the later checks see them in execution order and can refer to a step by
 * its position. Validation marks duplicate destinations first, then warns of nested sources, then
 * gives each remaining move the first skip reason that applies. The preview prints a plan together
 * with its validation result, so validation has to run before it. The search for order conflicts
 * stands apart: it returns its texts and leaves the result untouched.
 */
#include "backend/execution/precheck.h"

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>

#include "backend/execution/execution_paths.h"
#include "backend/execution/report_text.h"
#include "backend/shared/core/text.h"
#include "backend/shared/core/utf8.h"
#include "backend/shared/errors.h"
#include "backend/shared/path_utils.h"

namespace quorvane {

namespace fs = std::filesystem;

namespace {

// Blank text becomes nullopt, so a skip record carries no item id or display name instead of an
// empty one.
std::optional<std::string> trimmed(const std::string& s) {
  std::string t = trim(s);
  if (t.empty()) return std::nullopt;
  return t;
}

// The display name wins and a blank one falls back to the item id. When both are blank the result
// is empty, which the preview takes as having no label to print.
std::string label_of(const ExecutionAction& a) {
  std::string label = trim(a.display_name);
  return label.empty() ? trim(a.item_id) : label;
}

// Empty means the text carries no drive letter, and crosses_volumes then compares devices instead.
// A normalized text "C:/a" gives "c:", so the case of the letter does not matter.
std::string drive_key(const std::string& text) {
  const std::string t = normalize_path(text);
  if (t.size() >= 2 && t[1] == ':') return to_lower_ascii(t.substr(0, 2));
  return {};
}

// Rejects the value with its original text in the error, otherwise rebuilds it from its parts: "a"
// and "b" give "a/b". Both builders of relative plans depend on this to keep joined paths under
// the base.
std::string clean_relative(const std::string& value) {
  auto parts = split_relative_parts(value);
  if (!parts) throw invalid_input("EXECUTION_PLAN_PATH_INVALID", value);
  std::string out;
  for (const auto& p : *parts) out += (out.empty() ? "" : "/") + p;
  return out;
}

// A name that is not UTF-8 is stored as text with its bad bytes replaced
// (U+FFFD), and that text names nothing on disk: the item is there under
// its own bytes. Each folder is listed once.
class LossyNames {
 public:
  explicit LossyNames(const FileSystem& fs) : fs_(fs) {}

  // `missing` (nothing there) is such a text of an entry that is there: its
  // first missing component is the replaced text of a name in the folder
  // above it.
  bool names_an_entry(const fs::path& missing) {
    // Without the replacement character anywhere in the path there is nothing to look for, so
    // ordinary missing items cost no directory listing.
    if (missing.native().find(kReplacement) == std::string::npos) return false;
    // Climbs until the parent exists; `at` is then the first missing component and it alone
    // decides the answer. For /d/x/y with only /d present, the first round finds /d/x missing and
    // goes on, and the second looks for the name x among the replaced names of /d.
    for (fs::path at = missing; at.has_parent_path() && at.parent_path() != at; at = at.parent_path()) {
      const fs::path folder = at.parent_path();
      if (!fs_.lstatus(folder).exists) continue;
      const std::string& name = at.filename().native();
      return name.find(kReplacement) != std::string::npos && replaced_names(folder).count(name) > 0;
    }
    return false;
  }

 private:
  static constexpr const char* kReplacement = "\xEF\xBF\xBD";

  // The set is entered in the cache before the folder is read, so a folder whose listing fails is
  // not tried again either. The returned reference stays valid while other folders are added,
  // because map nodes do not move.
  const std::set<std::string>& replaced_names(const fs::path& folder) {
    auto [it, fresh] = folders_.try_emplace(folder.native());
    if (!fresh) return it->second;
    try {
      for (const std::string& entry : fs_.list_directory(folder))
        if (!is_valid_utf8(entry)) it->second.insert(to_valid_utf8(entry));
    } catch (const std::exception&) {
      // A folder that cannot be listed tells nothing: the item counts as missing.
    }
    return it->second;
  }

  const FileSystem& fs_;
  std::map<std::string, std::set<std::string>> folders_;
};

}  // namespace

// The root counts as a component: /a/b has depth 3 on POSIX. A missing source gives 0, which
// places that move after those that have one.
long source_depth(const std::optional<fs::path>& source) {
  return source ? static_cast<long>(std::distance(source->begin(), source->end())) : 0;
}

// Deepest first lets an item leave a folder before the folder itself moves: a source /a/b/c (4
// components) comes before /a/b (3).
std::vector<ExecutionAction> sort_move_actions(std::vector<ExecutionAction> actions) {
  sort_into_execution_order(actions, &ExecutionAction::source);
  return actions;
}

ExecutionPlan Precheck::build_execution_plan_from_mapped(const MappedExecutionPlan& mapped) const {
  ExecutionPlan plan;
  plan.base_dir = fs::path(path_key(fs_.resolve(mapped.base_dir)));
  EntryResolver resolve(fs_);
  // The folders below which links are kept have to be registered before the first path is
  // resolved, or earlier targets would be resolved under other rules than later ones.
  resolve.keep_links_below(plan.base_dir);
  for (const auto& folder : mapped.chosen_folders) resolve.keep_links_below(folder);
  for (const auto& m : mapped.mkdir_actions) {
    ExecutionAction a;
    a.type = ACTION_MKDIR;
    a.target = resolve(m.target_path);
    a.raw = m.raw;
    a.item_id = m.item_id;
    a.source_ref_id = m.source_ref_id;
    a.target_slot_id = m.target_slot_id;
    a.display_name = m.display_name;
    plan.mkdir_actions.push_back(std::move(a));
  }
  std::vector<ExecutionAction> moves;
  for (const auto& m : mapped.move_actions) {
    ExecutionAction a;
    a.type = ACTION_MOVE;
    a.target = resolve(m.target_path);
    // A move without a source stays in the plan with an empty one; validation reports it as a skip
    // instead of the builder failing.
    if (m.source_path) a.source = resolve(*m.source_path);
    a.raw = m.raw;
    a.item_id = m.item_id;
    a.source_ref_id = m.source_ref_id;
    a.target_slot_id = m.target_slot_id;
    a.display_name = m.display_name;
    a.decision_basis = m.decision_basis;
    moves.push_back(std::move(a));
  }
  plan.move_actions = sort_move_actions(std::move(moves));
  return plan;
}

// Common end of both relative builders. Each path is cleaned before it is joined to the base, and
// the first bad one throws, so no partial plan is returned. No item ids are set here, so moves of
// equal depth keep the order in which they were given.
ExecutionPlan Precheck::plan_from_relative(const std::vector<std::string>& directories,
                                           const std::vector<PlanMove>& moves, const fs::path& base) const {
  ExecutionPlan plan;
  plan.base_dir = fs::path(path_key(fs_.resolve(base)));
  EntryResolver resolve(fs_);
  resolve.keep_links_below(plan.base_dir);
  for (const auto& dir : directories) {
    const std::string rel = clean_relative(dir);
    ExecutionAction a;
    a.type = ACTION_MKDIR;
    a.target = resolve(plan.base_dir / rel);
    // The raw text quotes the directory as it was passed in, not its cleaned form.
    a.raw = "MKDIR \"" + dir + "\"";
    plan.mkdir_actions.push_back(std::move(a));
  }
  std::vector<ExecutionAction> steps;
  for (const auto& move : moves) {
    ExecutionAction a;
    a.type = ACTION_MOVE;
    a.source = resolve(plan.base_dir / clean_relative(move.source));
    a.target = resolve(plan.base_dir / clean_relative(move.target));
    a.raw = move.to_move_command();
    steps.push_back(std::move(a));
  }
  plan.move_actions = sort_move_actions(std::move(steps));
  return plan;
}

ExecutionPlan Precheck::build_execution_plan(const FinalPlan& plan, const fs::path& base) const {
  return plan_from_relative(plan.directories, plan.moves, base);
}

ExecutionPlan Precheck::build_execution_plan(const Json& plan, const fs::path& base) const {
  if (!plan.is_object()) throw std::invalid_argument(std::string("不支持的执行计划输入类型: ") + plan.type_name());
  // Only the presence of "commands" selects the command form; its content is not read here.
  if (!plan.contains("commands")) return build_execution_plan(FinalPlan::from_dict(plan), base);
  std::vector<std::string> dirs;
  std::vector<PlanMove> moves;
  // Reading is lenient about shape: a list that is absent or not an array counts as empty, and
  // entries of the wrong type are dropped without an error.
  if (auto it = plan.find("mkdirs"); it != plan.end() && it->is_array()) {
    for (const auto& d : *it)
      if (d.is_string()) dirs.push_back(d.get<std::string>());
  }
  if (auto it = plan.find("moves"); it != plan.end() && it->is_array()) {
    for (const auto& m : *it) {
      if (!m.is_object()) continue;
      PlanMove move;
      // A missing "source" or "target" becomes an empty string, which clean_relative later
      // rejects, so such a move fails the whole build. A value that is present but not a string
      // already throws here.
      move.source = m.value("source", "");
      move.target = m.value("target", "");
      if (auto raw = m.find("raw"); raw != m.end() && raw->is_string()) move.raw = raw->get<std::string>();
      moves.push_back(std::move(move));
    }
  }
  return plan_from_relative(dirs, moves, base);
}

bool Precheck::crosses_volumes(const fs::path& source, const fs::path& target) const {
  // The destination folder may not exist yet, so the nearest ancestor that does stands in for it.
  // For /data/a/b/f with only /data present, the probe ends at /data. Comparing with the parent
  // stops the loop at the root.
  fs::path probe = target.parent_path();
  while (!probe.empty() && !fs_.lstatus(probe).exists && probe != probe.parent_path()) probe = probe.parent_path();
  const std::string a = drive_key(source.string());
  const std::string b = drive_key(probe.string());
  if (!a.empty() && !b.empty()) return a != b;
  const FileStatus s = fs_.status(source);
  const FileStatus t = fs_.status(probe);
  // With either side missing there is no device to compare, and the answer is "same volume": the
  // warning is left out rather than guessed.
  if (!s.exists || !t.exists) return false;
  return s.device != t.device;
}

PrecheckResult Precheck::validate_execution_preconditions(const ExecutionPlan& plan) const {
  const fs::path& base = plan.base_dir;
  auto show = [&](const fs::path& p) { return display_path(p, base); };
  auto name = [&](const fs::path& p) { return text_path(p, base); };  // in texts
  std::set<std::string> planned;
  for (const auto& a : plan.mkdir_actions) planned.insert(path_key(a.target));
  // What the MKDIR steps will have made (with their parents) by the time the
  // moves run: a move onto one of these is refused then.
  std::set<std::string> made;
  for (const auto& a : plan.mkdir_actions) {
    made.insert(path_key(a.target));
    // Adds the parents up to, but not including, the base: MKDIR base/a/b yields base/a/b and
    // base/a. A target outside the base adds only itself.
    for (fs::path p = a.target.parent_path(); is_strictly_below(base, p); p = p.parent_path()) made.insert(path_key(p));
  }

  PrecheckResult result;
  // Records the skip and nothing more; the caller has to leave the current move itself with
  // `continue`.
  auto skip = [&](const ExecutionAction& a, const char* reason, std::string message) {
    PrecheckItemSkip s;
    s.reason = reason;
    s.message = std::move(message);
    s.item_id = trimmed(a.item_id);
    s.display_name = trimmed(a.display_name);
    if (a.source) s.source = show(*a.source);
    s.target = show(a.target);
    result.item_skips.push_back(std::move(s));
  };

  // Duplicates: every step after the first of a destination is skipped;
  // groups in the order of their first step, execution order inside.
  std::map<std::string, std::vector<std::size_t>> groups;
  // The map iterates by key, so the order of first appearance is kept separately. Destinations X,
  // Y, X give X the members 0 and 2 and Y the member 1; step 2 is then skipped with the
  // destination of step 0 in its message.
  std::vector<std::string> group_order;
  for (std::size_t i = 0; i < plan.move_actions.size(); ++i) {
    const std::string key = path_key(plan.move_actions[i].target);
    auto& members = groups[key];
    if (members.empty()) group_order.push_back(key);
    members.push_back(i);
  }
  std::vector<bool> duplicate(plan.move_actions.size(), false);
  for (const auto& key : group_order) {
    const auto& members = groups[key];
    for (std::size_t m = 1; m < members.size(); ++m) {
      // The first step keeps its claim even if a later test skips it; the others are not promoted
      // in its place.
      duplicate[members[m]] = true;
      skip(plan.move_actions[members[m]], "duplicate_target",
           "计划内多个项目指向同一目标: " + name(plan.move_actions[members[0]].target));
    }
  }

  // Nested sources.
  std::map<std::string, std::size_t> last_with_source;
  // When several steps share a source the last one overwrites the earlier entries. The warning
  // only prints that path, so which step is kept matters little.
  for (std::size_t i = 0; i < plan.move_actions.size(); ++i)
    if (plan.move_actions[i].source) last_with_source[path_key(*plan.move_actions[i].source)] = i;
  for (const auto& a : plan.move_actions) {
    if (!a.source) continue;
    // Starting at the parent keeps a source from matching itself. The search stops at the nearest
    // moved ancestor, so with a, a/b and a/b/c all moved, a/b/c is reported once, as lying inside
    // a/b.
    fs::path ancestor = a.source->parent_path();
    while (!ancestor.empty()) {
      auto it = last_with_source.find(path_key(ancestor));
      if (it != last_with_source.end()) {
        result.warnings.push_back("来源 " + name(*a.source) + " 位于同批移动的 " +
                                  name(*plan.move_actions[it->second].source) + " 内部，两者将被分别移动");
        break;
      }
      if (ancestor == ancestor.parent_path()) break;
      ancestor = ancestor.parent_path();
    }
  }

  LinkFinder link_on_the_way(fs_);
  LossyNames lossy_names(fs_);
  std::vector<std::string> cross_volume;
  std::set<std::pair<std::string, std::string>> cross_pairs;
  bool any_executable = false;
  // The first test that applies ends the round, so a move gets at most one skip and the order of
  // the tests decides which reason the user sees.
  for (std::size_t i = 0; i < plan.move_actions.size(); ++i) {
    if (duplicate[i]) continue;
    const ExecutionAction& a = plan.move_actions[i];
    // The moves never pass through a link: a folder on the way that is one
    // (a folder of the plan replaced by a link) keeps the item where it is.
    std::optional<fs::path> link = link_on_the_way(a.target);
    if (!link && a.source) link = link_on_the_way(*a.source);
    if (link) {
      skip(a, "link_in_path", "路径中的文件夹是链接，移动不会经过它: " + name(*link));
      continue;
    }
    // The entry itself is examined, not what it points to, so a link whose target is gone still
    // counts as a source that is there.
    if (!a.source || !fs_.lstatus(*a.source).exists) {
      if (a.source && lossy_names.names_an_entry(*a.source)) {
        skip(a, "name_not_utf8", "名称不是有效的 UTF-8 文本，无法按名称找到并移动，留在原地: " + name(*a.source));
        continue;
      }
      skip(a, "source_missing", "源项目不存在: " + (a.source ? name(*a.source) : std::string()));
      continue;
    }
    const fs::path& source = *a.source;
    // Has to come before the target_exists test: the destination is the source itself, so it
    // exists and would be refused. Nothing needs to move, yet the plan counts as executable.
    if (path_key(source) == path_key(a.target)) {
      any_executable = true;
      continue;
    }
    // A dangling link at the destination also occupies the name. `made` covers what is not on disk
    // yet: with MKDIR a/b planned, moving a file to a is refused because a will be a folder by
    // then.
    if (fs_.lstatus(a.target).exists || made.count(path_key(a.target))) {
      skip(a, "target_exists", "目标已存在: " + name(a.target));
      continue;
    }
    // Moving /s/a to /s/a/b would put a folder inside itself.
    if (is_strictly_below(source, a.target)) {
      skip(a, "self_subpath", "不能移动到自身子路径: " + name(a.target));
      continue;
    }
    const fs::path parent = a.target.parent_path();
    // The parent may be absent now if a MKDIR step has exactly that folder as its target.
    if (!fs_.status(parent).exists && !planned.count(path_key(parent))) {
      skip(a, "parent_missing", "目标父目录不存在: " + name(parent));
      continue;
    }
    if (auto reason = safety_.movability_skip_reason(source)) {
      skip(a, "not_movable", *reason + ": " + name(source));
      continue;
    }
    if (safety_.protected_entry(source) || safety_.protected_entry(a.target)) {
      // When both ends are protected the message names the source.
      const fs::path& hit = safety_.protected_entry(source) ? source : a.target;
      skip(a, "protected_path", "系统保护位置，不能移动: " + name(hit));
      continue;
    }
    any_executable = true;
    if (crosses_volumes(source, a.target) && cross_pairs.emplace(path_key(source), path_key(a.target)).second) {
      cross_volume.push_back("检测到可能跨磁盘分区移动: " + name(source) + " -> " + name(a.target) +
                             "（可能耗时较久）");
    }
  }
  result.warnings.insert(result.warnings.end(), cross_volume.begin(), cross_volume.end());
  // Without moves, only blocking errors can stop the plan, so one that just creates folders may
  // run. With moves, one that passed is enough: two skips out of three still give true.
  result.can_execute = plan.move_actions.empty() ? result.blocking_errors.empty() : any_executable;
  return result;
}

// Gathers two kinds of conflict, each listed by the position of the earliest step concerned.
// Sources that are absent or already at their destination do not leave anything, so they cannot
// conflict.
std::vector<std::string> Precheck::order_conflicts(const ExecutionPlan& plan) const {
  struct Leaving {
    std::size_t step;
    bool directory;
    std::size_t incoming = 0;
  };
  // Sources that really leave their place, and every step that takes each.
  std::map<std::string, Leaving> leaving;
  std::map<std::string, std::vector<std::size_t>> takers;
  for (std::size_t i = 0; i < plan.move_actions.size(); ++i) {
    const ExecutionAction& a = plan.move_actions[i];
    if (!a.source || path_key(*a.source) == path_key(a.target)) continue;
    const FileStatus status = fs_.lstatus(*a.source);
    if (!status.exists) continue;
    // emplace keeps the first step for a source, while `takers` collects each one. A link to a
    // directory is not treated as a directory, since nothing can be moved into the link itself;
    // the flag selects the wording below.
    leaving.emplace(path_key(*a.source), Leaving{i, status.is_directory && !status.is_symlink});
    takers[path_key(*a.source)].push_back(i);
  }
  if (leaving.empty()) return {};
  // Every destination against itself and its ancestors (plans are wide,
  // not deep).
  for (std::size_t j = 0; j < plan.move_actions.size(); ++j) {
    fs::path p = plan.move_actions[j].target;
    while (!p.empty()) {
      auto it = leaving.find(path_key(p));
      // A step does not count against its own source, so moving a to a/b alone raises nothing
      // here. With a to b and x to a/x, the walk up from a/x meets a, and a gets one incoming
      // step.
      if (it != leaving.end() && it->second.step != j) ++it->second.incoming;
      if (p == p.parent_path()) break;
      p = p.parent_path();
    }
  }
  std::vector<const Leaving*> hit;
  for (const auto& [key, l] : leaving)
    if (l.incoming > 0) hit.push_back(&l);
  // The map is ordered by key, so the hits are sorted back into execution order. The pointers stay
  // valid because `leaving` is no longer changed.
  std::sort(hit.begin(), hit.end(), [](const Leaving* a, const Leaving* b) { return a->step < b->step; });
  std::vector<std::string> out;
  for (const Leaving* l : hit) {
    const ExecutionAction& a = plan.move_actions[l->step];
    const std::string from = text_path(*a.source, plan.base_dir);
    const std::string to = text_path(a.target, plan.base_dir);
    const std::string n = std::to_string(l->incoming);
    out.push_back(l->directory ? "目录 " + from + " 将被移到 " + to + "，但计划中另有 " + n +
                                     " 项要移入其中；请在规划中调整它的去向（例如留在原处）"
                               : from + " 将被移到 " + to + "，但计划中另有 " + n +
                                     " 项要放到它现在的位置；请在规划中调整它的去向");
  }
  // One item, several destinations (one shared destination is a skip the
  // preview already lists).
  std::vector<const std::vector<std::size_t>*> twice;
  for (const auto& [key, steps] : takers) {
    std::set<std::string> destinations;
    for (std::size_t i : steps) destinations.insert(path_key(plan.move_actions[i].target));
    // Distinct destinations decide whether the item is listed, but the text counts the steps. For
    // a to b, a to c and a to b again there are two destinations, and the text says three times
    // and lists all three places.
    if (destinations.size() > 1) twice.push_back(&steps);
  }
  std::sort(twice.begin(), twice.end(), [](const auto* a, const auto* b) { return a->front() < b->front(); });
  for (const auto* steps : twice) {
    std::string places;
    for (std::size_t i : *steps)
      places += (places.empty() ? "" : "、") + text_path(plan.move_actions[i].target, plan.base_dir);
    out.push_back(text_path(*plan.move_actions[steps->front()].source, plan.base_dir) + " 在计划中被移动 " +
                  std::to_string(steps->size()) + " 次（" + places +
                  "），只有一次能执行；请在规划中只保留一个去向（其余留在原处）");
  }
  return out;
}

std::string Precheck::render_execution_preview(const ExecutionPlan& plan, const PrecheckResult& result) const {
  const fs::path& base = plan.base_dir;
  std::vector<std::string> lines = {"即将执行以下整理方案：", "", "创建目录："};
  for (const auto& a : plan.mkdir_actions) lines.push_back("- " + text_path(a.target, base));
  if (plan.mkdir_actions.empty()) lines.push_back("- 无");
  lines.push_back("");
  lines.push_back("移动项目：");
  int n = 0;
  // Numbers follow the execution order and include moves that will be skipped; the skips are
  // listed again with their reasons further down.
  for (const auto& a : plan.move_actions) {
    std::string line = std::to_string(++n) + ". ";
    if (std::string label = label_of(a); !label.empty()) line += "[" + label + "] ";
    line +=
        "\"" + (a.source ? text_path(*a.source, base) : std::string()) + "\" -> \"" + text_path(a.target, base) + "\"";
    lines.push_back(std::move(line));
  }
  if (plan.move_actions.empty()) lines.push_back("- 无");
  lines.push_back("");
  lines.push_back("统计：");
  lines.push_back("- 新建目录：" + std::to_string(plan.mkdir_actions.size()) + " 个");
  lines.push_back("- 移动项目：" + std::to_string(plan.move_actions.size()) + " 个");
  lines.push_back("- 阻断问题：" + std::to_string(result.blocking_errors.size()) + " 个");
  // The skip count appears only when there is something to skip, unlike the three counts above it,
  // which are printed even at zero.
  if (!result.item_skips.empty()) lines.push_back("- 将跳过：" + std::to_string(result.item_skips.size()) + " 个");
  append_list_section(lines, "阻断问题：", result.blocking_errors);
  std::vector<std::string> skips;
  for (const auto& s : result.item_skips) skips.push_back(s.message);
  append_list_section(lines, "将跳过（留在原地）：", skips);
  append_list_section(lines, "提示：", result.warnings);
  return join_lines(lines);
}

}  // namespace quorvane
