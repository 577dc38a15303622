/*
 * Checks a final plan against the planning scope and collects each kind of fault in its own list.
 * One pass over the moves resolves each source, checks its target and records the sources seen,
 * the sources per target and the directories needed. The comparisons after the loop depend on
 * those records: seen against expected gives missing, extra, duplicate and misplaced items, and
 * needed against listed gives the directory faults. A move that fails a check is skipped from
 * there on, so it adds no target or directory. pending_from_final turns a plan into a pending one
 * without validating it.
 */
#include "backend/organize/plan/plan_validation.h"

#include <algorithm>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "backend/organize/plan/plan_diff.h"
#include "backend/organize/plan/plan_targets.h"
#include "backend/organize/plan/plan_translation.h"
#include "backend/organize/prompt/organizer_prompt.h"
#include "backend/shared/core/text.h"
#include "backend/shared/path_utils.h"

namespace quorvane::organize {

namespace {

// The first `count` segments joined by "/".
std::string join(const std::vector<std::string>& parts, std::size_t count) {
  // `count` must not exceed the number of parts.
  return join_text({parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(count)}, "/");
}

std::vector<std::string> sorted_unique(std::vector<std::string> v) {
  // std::unique drops only neighbouring duplicates, so the sort has to come first.
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return v;
}

// Double quotes are used only when the item holds a single quote and no double one. With both
// present, single quotes enclose it and the inner ones get a backslash. Line breaks and tabs are
// escaped, so they cannot break up the printed list.
std::string quoted(const std::string& item) {
  const bool single = item.find('\'') != std::string::npos;
  const bool dbl = item.find('"') != std::string::npos;
  const char quote = single && !dbl ? '"' : '\'';
  std::string out(1, quote);
  for (char c : item) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c == quote) out += '\\';
        out += c;
    }
  }
  return out + quote;
}

}  // namespace

std::string bracket_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + quoted(items[i]);
  return out + "]";
}

PendingPlan pending_from_final(const FinalPlan& plan) {
  PendingPlan out;
  out.moves = plan.moves;
  out.unresolved_items = plan.unresolved_items;
  out.directories = derive_directories_from_moves(out.moves);
  // Comes last because the summary is computed from the plan filled in above.
  out.summary = system_pending_summary(out);
  return out;
}

Json validate_final_plan(const std::string& scan_lines, const Json& plan, const Json& planner_items,
                         const Json& planning_context) {
  return validate_final_plan(scan_lines, read_final_plan_args(plan), planner_items, planning_context);
}

Json validate_final_plan(const std::string& scan_lines, const FinalPlan& plan, const Json& planner_items,
                         const Json& ctx) {
  const std::vector<std::string> expected = scope_sources(scan_lines, planner_items, ctx);
  // The exact source first, then letter case ignored (a later duplicate wins).
  std::set<std::string> expected_exact(expected.begin(), expected.end());
  // Maps the lower-case form to the scope's own spelling, which replaces the model's when only
  // letter case differs.
  std::map<std::string, std::string> expected_folded;
  for (const auto& e : expected) expected_folded[to_lower_ascii(e)] = e;
  const bool incremental = is_incremental_mode(ctx);

  std::vector<std::string> invalid_lines, path_errors, rename_errors, mode_errors;
  std::vector<std::string> seen;
  std::map<std::string, std::set<std::string>> sources_by_target;
  std::set<std::string> required;

  std::map<std::string, int> listed_count;
  // Counted exactly as written: if the moves need "Docs" and the plan lists "Docs/", the first is
  // reported missing and the second unused.
  for (const auto& d : plan.directories) ++listed_count[d];
  std::vector<std::string> duplicate_mkdirs;
  for (const auto& [d, n] : listed_count)
    if (n > 1) duplicate_mkdirs.push_back(d);

  for (const auto& move : plan.moves) {
    std::string source = normalize_scope_source(move.source);
    if (source.empty()) {
      // Not entered in `seen`, so the scope item that was meant is reported as missing too.
      path_errors.push_back("非法源路径: " + move.to_move_command());
      continue;
    }
    if (expected_exact.count(source)) {
      // as written
    } else if (auto it = expected_folded.find(to_lower_ascii(source)); it != expected_folded.end()) {
      source = it->second;
    } else {
      // Recorded although unknown, so that it turns up under `extra`; its target is not examined.
      seen.push_back(source);
      continue;
    }
    // Recorded before the target is checked, so an item with a bad target is not reported as
    // missing as well.
    seen.push_back(source);
    // `source` is a scope entry by now, and the unchecked dereference relies on such entries
    // splitting as plan paths.
    const std::vector<std::string> source_parts = *split_plan_path(source);
    const std::string name = source_parts.back();

    std::string target_text, target_dir;
    std::vector<std::string> target_parts;
    if (auto parts = split_plan_path(move.target)) {
      target_parts = *parts;
      // A name that differs only in letter case is set to the real one, so "Docs/A.TXT" for
      // "a.txt" counts as "Docs/a.txt" and not as a rename.
      if (to_lower_ascii(target_parts.back()) == to_lower_ascii(name)) target_parts.back() = name;
      target_text = join(target_parts, target_parts.size());
      // Moving "A/B" to "A/B/C/B" is caught, since the target is longer and starts with all the
      // source's segments. The length test comes first: it keeps std::equal inside the target and
      // lets a target equal to the source pass.
      const bool into_itself = target_parts.size() > source_parts.size() &&
                               std::equal(source_parts.begin(), source_parts.end(), target_parts.begin());
      if (into_itself) {
        path_errors.push_back("不能移动到自身子路径: " + move.to_move_command());
        continue;
      }
      if (target_parts.back() != name) {
        rename_errors.push_back(source + " -> " + target_text);
        continue;
      }
      target_dir = join(target_parts, target_parts.size() - 1);
    } else {
      // What does not split as a plan path is accepted only as an absolute path lying directly in
      // a configured destination. `target_parts` stays empty on this branch, so no directories are
      // required for it.
      const std::string absolute = normalize_path(move.target);
      if (absolute.empty() || absolute.front() != '/' ||
          !matches_configured_destination(parent_path_text(absolute), ctx)) {
        path_errors.push_back("非法目标路径: " + move.to_move_command());
        continue;
      }
      if (to_lower_ascii(path_name(normalize_path(absolute))) != to_lower_ascii(name)) {
        rename_errors.push_back(source + " -> " + absolute);
        continue;
      }
      target_text = absolute;
      target_dir = parent_path_text(absolute);
    }
    const std::string lowered = to_lower_ascii(target_text);
    // Letter case is ignored, and the "/" in the prefix keeps a folder such as "Reviews" out of
    // this rule.
    if (lowered == "review" || lowered.starts_with("review/")) {
      path_errors.push_back("最终计划中不允许存在待确认区目录：" + source + " -> " + target_text);
      continue;
    }
    // An empty directory, meaning a target of a single segment, is not tested.
    if (incremental && !target_dir.empty() && !incremental_target_dir_allowed(target_dir, ctx)) {
      mode_errors.push_back("“归入已有目录”任务的目标目录不在允许范围内：" + source + " -> " + target_dir);
      continue;
    }
    // A set, so the same item moved twice to one target is a duplicate and not a conflict.
    sources_by_target[target_text].insert(source);
    // An item left where it is needs no folder made for it.
    if (!target_parts.empty() && target_text != source)
      for (std::size_t n = 1; n < target_parts.size(); ++n) required.insert(join(target_parts, n));
  }

  std::map<std::string, int> seen_count;
  for (const auto& s : seen) ++seen_count[s];
  std::vector<std::string> duplicates, missing, extra;
  for (const auto& [s, n] : seen_count) {
    if (n > 1) duplicates.push_back(s);
    if (!expected_exact.count(s)) extra.push_back(s);
  }
  // The scope list may repeat a source; each missing one is reported once.
  for (const auto& e : sorted_unique(expected))
    if (!seen_count.count(e)) missing.push_back(e);

  std::vector<std::string> order_errors;
  // Only positions present in both lists are compared. One skipped item shifts the rest: with a,
  // b, c expected and a, c seen, position 2 is an order error and b is missing too.
  for (std::size_t i = 0; i < expected.size() && i < seen.size(); ++i)
    if (seen[i] != expected[i])
      order_errors.push_back("第 " + std::to_string(i + 1) + " 项应为 " + expected[i] + "，实际为 " + seen[i]);

  std::vector<std::string> missing_mkdirs, unused_mkdirs, conflicting_targets;
  // `required` holds every parent level, so "Docs/2024/a.txt" needs both "Docs" and "Docs/2024"
  // listed.
  for (const auto& d : required)
    if (!listed_count.count(d)) missing_mkdirs.push_back(d);
  for (const auto& [d, n] : listed_count)
    if (!required.count(d)) unused_mkdirs.push_back(d);
  for (const auto& [target, sources] : sources_by_target)
    if (sources.size() > 1) conflicting_targets.push_back(target);

  // This line is what makes a plan with open entries invalid, because `valid` does not look at
  // unresolved_items itself.
  if (!plan.unresolved_items.empty()) invalid_lines.push_back("仍有待确认条目: " + bracket_list(plan.unresolved_items));

  const bool valid = missing.empty() && extra.empty() && duplicates.empty() && order_errors.empty() &&
                     invalid_lines.empty() && path_errors.empty() && rename_errors.empty() &&
                     duplicate_mkdirs.empty() && missing_mkdirs.empty() && unused_mkdirs.empty() &&
                     conflicting_targets.empty() && mode_errors.empty();
  return Json{{"is_valid", valid},
              {"missing", missing},
              {"extra", extra},
              {"duplicates", duplicates},
              {"order_errors", order_errors},
              {"invalid_lines", invalid_lines},
              {"path_errors", path_errors},
              {"rename_errors", rename_errors},
              {"duplicate_mkdirs", duplicate_mkdirs},
              {"missing_mkdirs", missing_mkdirs},
              {"unused_mkdirs", unused_mkdirs},
              {"conflicting_targets", conflicting_targets},
              {"mode_errors", mode_errors},
              {"unresolved_items", plan.unresolved_items}};
}

}  // namespace quorvane::organize
