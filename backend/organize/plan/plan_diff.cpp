/*
 * Turns a pending plan and a diff into a new plan, a list of errors and readable change lines. In
 * the typed apply_plan_diff, renames rewrite existing targets first, then move updates are checked
 * and stored, scope sources still without a move get one, and the unresolved list, directories and
 * summaries are worked out from the result. A faulty rename or update is reported and skipped
 * while the rest still applies, so a plan comes back even when there are errors.
 */
#include "backend/organize/plan/plan_diff.h"

#include <algorithm>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "backend/organize/plan/plan_targets.h"
#include "backend/organize/plan/plan_translation.h"
#include "backend/organize/prompt/organizer_prompt.h"
#include "backend/shared/core/text.h"
#include "backend/shared/path_utils.h"

namespace quorvane::organize {

namespace {

// Scope lookup: the exact source first, then letter case ignored (a later
// duplicate wins), so "A.txt" and "a.txt" in one scope each keep their own.
class SourceLookup {
 public:
  explicit SourceLookup(const std::vector<std::string>& sources) {
    for (const auto& s : sources) {
      exact_.insert(s);
      folded_[to_lower_ascii(s)] = s;
    }
  }
  // Returns the scope's own spelling, not the caller's, or null if there is no match. The pointer
  // leads into this object's containers, so it must not outlive the lookup.
  const std::string* find(const std::string& source) const {
    if (auto it = exact_.find(source); it != exact_.end()) return &*it;
    if (auto it = folded_.find(to_lower_ascii(source)); it != folded_.end()) return &it->second;
    return nullptr;
  }

 private:
  std::set<std::string> exact_;
  std::map<std::string, std::string> folded_;
};

// The slash keeps names such as "Reviewed/a.txt" from counting as Review.
bool is_review_target(const std::string& target) {
  std::string t = to_lower_ascii(normalize_path(target));
  return t == "review" || t.starts_with("review/");
}

}  // namespace

// Works in both directions, so either side may carry the note: "a.txt (blurry)" matches "a.txt",
// but "a.txt.bak" does not, as no blank or parenthesis follows the shorter text. Blank text
// matches nothing.
bool unresolved_entry_matches(const std::string& entry, const std::string& removal) {
  const std::string e = trim_white_space(entry), r = trim_white_space(removal);
  if (e.empty() || r.empty()) return false;
  if (e == r) return true;
  // A note may follow the path after a blank or an opening parenthesis.
  auto noted = [](const std::string& longer, const std::string& path) {
    if (longer.size() <= path.size() || !longer.starts_with(path)) return false;
    std::string_view rest = std::string_view(longer).substr(path.size());
    return rest[0] == ' ' || rest[0] == '\t' || rest[0] == '(' || rest.starts_with("（") || rest.starts_with("\u3000");
  };
  return noted(e, r) || noted(r, e);
}

std::string system_pending_summary(const PendingPlan& plan) {
  const std::size_t total = plan.moves.size(), unresolved = plan.unresolved_items.size();
  // The sizes are unsigned, so the comparison prevents a wrap to a huge number when unresolved
  // items outnumber moves; 5 moves with 2 unresolved give 3.
  const std::size_t classified = total > unresolved ? total - unresolved : 0;
  return "已分类 " + std::to_string(classified) + " 项，待移动 " + std::to_string(total) + " 项，待确认 " +
         std::to_string(unresolved) + " 项";
}

std::vector<std::string> build_plan_change_summary(const PendingPlan& previous, const PendingPlan& updated) {
  std::vector<std::string> lines;
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
    return v;
  };
  auto minus = [&](const std::vector<std::string>& a, const std::vector<std::string>& b) {
    std::set<std::string> other(b.begin(), b.end());
    std::vector<std::string> out;
    for (const auto& x : a)
      if (!other.count(x)) out.push_back(x);
    return sorted(out);
  };
  for (const auto& d : minus(updated.directories, previous.directories)) lines.push_back("新增目录：" + d);
  for (const auto& d : minus(previous.directories, updated.directories)) lines.push_back("移除目录：" + d);
  std::map<std::string, std::string> before, after;
  for (const auto& m : previous.moves) before[m.source] = m.target;
  for (const auto& m : updated.moves) after[m.source] = m.target;
  for (const auto& [source, target] : after) {
    auto it = before.find(source);
    if (it == before.end())
      lines.push_back("新增移动：" + source + " -> " + target);
    else if (it->second != target)
      lines.push_back("调整移动：" + source + " -> " + target);
  }
  for (const auto& [source, target] : before)
    if (!after.count(source)) lines.push_back("移除移动：" + source);
  for (const auto& u : minus(previous.unresolved_items, updated.unresolved_items))
    lines.push_back("已解决待确认项：" + u);
  for (const auto& u : minus(updated.unresolved_items, previous.unresolved_items))
    lines.push_back("新增待确认项：" + u);
  // The summary goes in front of the changes, so the fallback line below appears only when the
  // summary is empty and nothing changed.
  if (!updated.summary.empty()) lines.insert(lines.begin(), updated.summary);
  if (lines.empty()) lines.push_back("计划未发生结构性变化");
  return lines;
}

PlanDiffOutcome apply_plan_diff(const PendingPlan* current, const Json& diff,
                                const std::optional<std::vector<std::string>>& valid_sources, const Json& ctx) {
  return apply_plan_diff(current, read_plan_diff_args(diff), valid_sources, ctx);
}

PlanDiffOutcome apply_plan_diff(const PendingPlan* current, const PlanDiff& diff,
                                const std::optional<std::vector<std::string>>& valid_sources, const Json& ctx) {
  const PendingPlan previous = (current ? *current : PendingPlan{}).with_derived_directories();
  const bool incremental = is_incremental_mode(ctx);
  PlanDiffOutcome out;
  // One move per source: a later move of a source replaces the earlier one
  // in its place.
  std::vector<PlanMove> moves;
  // `order` and `position` gain an entry together with `moves`, and nothing is erased, so stored
  // indexes stay valid and position.at() below finds each source in `order`.
  std::vector<std::string> order;
  std::map<std::string, std::size_t> position;  // source -> index in `moves`
  auto put = [&](const PlanMove& move) {
    if (auto it = position.find(move.source); it != position.end()) {
      moves[it->second] = move;
      return;
    }
    position.emplace(move.source, moves.size());
    order.push_back(move.source);
    moves.push_back(move);
  };
  for (const auto& m : previous.moves) put(m);
  // Without valid_sources the scope checks are skipped and the lookup is not asked; a list that is
  // present but empty rejects each update instead.
  const SourceLookup lookup(valid_sources.value_or(std::vector<std::string>{}));

  for (const auto& rename : diff.directory_renames) {
    if (incremental) {
      out.errors.push_back("“归入已有目录”任务禁止目录改名");
      continue;
    }
    auto from = normalize_source_name(rename.from_name);
    auto to = normalize_source_name(rename.to_name);
    if (!from || !to) {
      out.errors.push_back("目录改名的名称必须是单层目录名: " + rename.from_name + " -> " + rename.to_name);
      continue;
    }
    // Renames run in turn over the targets left by earlier ones, and before the move updates, so
    // they do not alter targets set by this diff. `raw` is cleared on every move, even if its
    // target stays the same.
    for (auto& m : moves) {
      m.target = rename_target_root(m.target, *from, *to);
      m.raw.clear();
    }
  }

  std::vector<std::string> removals = diff.unresolved_removals;
  for (const auto& update : diff.move_updates) {
    std::string source = update.source;
    std::string target = update.target;
    if (valid_sources) {
      const std::string* known = lookup.find(source);
      if (!known) {
        out.errors.push_back("无法移动不存在的源文件或目录: " + source);
        continue;
      }
      source = *known;
    }
    std::string directory;
    if (auto parts = split_plan_path(target)) {
      const std::string name = path_name(normalize_path(source));
      // Restores the source's letter case in the last part: for source "docs/Report.PDF", target
      // "Finance/report.pdf" becomes "Finance/Report.PDF". A name that differs in more than case
      // is kept as given.
      if (valid_sources && to_lower_ascii(parts->back()) == to_lower_ascii(name)) parts->back() = name;
      target = join_text(*parts, "/");
      parts->pop_back();
      directory = join_text(*parts, "/");
    } else if (const std::string absolute = normalize_path(target),
               folder = parent_path_text(strip_trailing_slashes(absolute, true));
               !absolute.empty() && absolute.front() == '/' && matches_configured_destination(folder, ctx)) {
      // An absolute target gets here only after split_plan_path has refused it, and only if its
      // parent folder matches a configured destination.
      target = absolute;
      directory = folder;
    } else {
      out.errors.push_back("非法目标路径: " + update.to_move_command());
      continue;
    }
    if (valid_sources && incremental && !directory.empty() && !incremental_target_dir_allowed(directory, ctx)) {
      out.errors.push_back("“归入已有目录”任务的目标目录不在允许范围内: " + source + " -> " + directory);
      continue;
    }
    put(PlanMove{source, target, update.raw});
    // A move to a place outside Review settles the item, so its unresolved entry goes; a move into
    // Review leaves it open.
    if (!is_review_target(target)) removals.push_back(source);
  }

  // Scope sources that have no move yet are given one onto themselves, so that the plan covers the
  // whole scope.
  if (valid_sources)
    for (const auto& source : *valid_sources)
      if (!position.count(source)) put(PlanMove{source, source, ""});

  PendingPlan updated;
  for (const auto& source : order) updated.moves.push_back(moves[position.at(source)]);

  // Removals run before adds, so an item both moved and listed in unresolved_adds ends up
  // unresolved. `entries` still holds removed items, so one added back returns to its old place:
  // from [a, b], removing and re-adding a gives [a, b].
  std::vector<std::string> entries = previous.unresolved_items;
  std::set<std::string> kept(entries.begin(), entries.end());
  for (const auto& removal : removals)
    for (auto it = kept.begin(); it != kept.end();)
      it = unresolved_entry_matches(*it, removal) ? kept.erase(it) : std::next(it);
  for (const auto& add : diff.unresolved_adds) {
    if (add.empty() || kept.count(add)) continue;
    kept.insert(add);
    if (std::find(entries.begin(), entries.end(), add) == entries.end()) entries.push_back(add);
  }
  std::set<std::string> placed;
  for (const auto& e : entries)
    if (kept.count(e) && placed.insert(e).second) updated.unresolved_items.push_back(e);

  updated.directories = derive_directories_from_moves(updated.moves);
  updated.user_constraints = previous.user_constraints;
  // Needs the finished moves and unresolved items, and has to be set before
  // build_plan_change_summary, which puts it on the first line.
  updated.summary = system_pending_summary(updated);
  out.change_summary = build_plan_change_summary(previous, updated);
  out.plan = std::move(updated);
  return out;
}

}  // namespace quorvane::organize
