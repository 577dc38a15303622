// Validation of complete final plans against the planning scope, and the
// pending plan made from one.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "backend/organize/plan/plan_validation.h"

namespace quorvane::organize {
namespace {

using V = std::vector<std::string>;

// Holds the lists that make a plan invalid. "unresolved_items" is left out because it only echoes
// the plan's input. A list added to the validator must be named here too, or the fault table will
// not notice it. Each name must exist in the result, since reading a missing key through a const
// Json has no defined outcome.
const char* const kListKeys[] = {"missing",        "extra",         "duplicates",          "order_errors",
                                 "invalid_lines",  "path_errors",   "rename_errors",       "duplicate_mkdirs",
                                 "missing_mkdirs", "unused_mkdirs", "conflicting_targets", "mode_errors"};

FinalPlan plan(V directories, std::vector<PlanMove> moves, V unresolved = {}) {
  return FinalPlan{std::move(directories), std::move(moves), std::move(unresolved), ""};
}

// The extra context is taken by value, so one shared context such as the incremental one can serve
// several cases without a case altering it.
Json scope(V sources, Json extra = Json::object()) {
  extra["scope_sources"] = sources;
  return extra;
}

// The non-empty lists of a result, as {key: list}.
Json faults(const Json& result) {
  // Starting from an object instead of a null value makes a faultless result dump as "{}", the
  // text the valid cases expect.
  Json out = Json::object();
  for (const char* key : kListKeys)
    if (!result[key].empty()) out[key] = result[key];
  return out;
}

TEST(ValidateFinalPlan, ResultHasEveryKeyInOrder) {
  // The loop below sees keys in the order the result stores them, so this check needs a Json type
  // that keeps insertion order. With sorted keys "conflicting_targets" would come first.
  Json result = validate_final_plan("", plan({"Docs"}, {{"a.txt", "Docs/a.txt", ""}}), Json(), scope({"a.txt"}));
  V keys;
  for (auto& [k, v] : result.items()) keys.push_back(k);
  EXPECT_EQ(keys, (V{"is_valid", "missing", "extra", "duplicates", "order_errors", "invalid_lines", "path_errors",
                     "rename_errors", "duplicate_mkdirs", "missing_mkdirs", "unused_mkdirs", "conflicting_targets",
                     "mode_errors", "unresolved_items"}));
  EXPECT_TRUE(result["is_valid"]);
}

TEST(ValidateFinalPlan, FaultTable) {
  // The order matters: move number n is compared with scope entry number n. In the reversed plan
  // the middle entry, "b.pdf", still sits at position 2, so only positions 1 and 3 are reported.
  const V abc = {"a.txt", "b.pdf", "Docs"};
  // Two kinds of destination are allowed here. "Work" admits files directly in it but not in
  // "Work/Sub", and the slot's real path admits absolute targets below "/mnt/Share". An absolute
  // path such as "/etc/a.txt" stays an illegal target.
  const Json incremental = Json::parse(R"({"organize_mode": "incremental", "target_directories": ["Work"],
    "target_slots": [{"slot_id": "D001", "relpath": "", "real_path": "/mnt/Share"}]})");
  struct Case {
    const char* name;
    V scope;
    FinalPlan plan;
    Json ctx_extra;
    // A list given as empty here is removed before the comparison, so a case may spell out that a
    // fault is not expected, as "missing" does for the bad source and target.
    const char* faults;  // JSON of the expected non-empty lists
  };
  // Faults influence each other across the cases. A move with a bad path, a renamed target or a
  // forbidden folder does not count as using its directory, so that directory also turns up as
  // unused. A move with a bad target still covers its source, so "a.txt" is not missing, and a bad
  // source is neither extra nor counted for the order. Missing entries come in byte order, "Docs"
  // before "b.pdf", not in scope order. A target in "New/Sub" needs both "New" and "New/Sub"
  // listed, while a move whose source equals its target needs no folder.
  const Case cases[] = {
      {"a valid plan",
       abc,
       plan({"Docs", "Papers"}, {{"a.txt", "Docs/a.txt", ""}, {"b.pdf", "Papers/b.pdf", ""}, {"Docs", "Docs", ""}}),
       {},
       "{}"},
      {"reverse order",
       abc,
       plan({}, {{"Docs", "Docs", ""}, {"b.pdf", "b.pdf", ""}, {"a.txt", "a.txt", ""}}),
       {},
       R"({"order_errors": ["第 1 项应为 a.txt，实际为 Docs", "第 3 项应为 Docs，实际为 a.txt"]})"},
      {"missing, extra and duplicates",
       abc,
       plan({}, {{"a.txt", "a.txt", ""}, {"a.txt", "a.txt", ""}, {"zzz", "zzz", ""}}),
       {},
       R"({"missing": ["Docs", "b.pdf"], "extra": ["zzz"], "duplicates": ["a.txt"],
           "order_errors": ["第 2 项应为 b.pdf，实际为 a.txt", "第 3 项应为 Docs，实际为 zzz"]})"},
      {"letter case of the name follows the source",
       {"a.txt"},
       plan({"Docs"}, {{"A.TXT", "Docs/A.txt", ""}}),
       {},
       "{}"},
      {"a renamed target",
       {"a.txt"},
       plan({"Docs"}, {{"a.txt", "Docs/b.txt", ""}}),
       {},
       R"({"rename_errors": ["a.txt -> Docs/b.txt"], "unused_mkdirs": ["Docs"]})"},
      {"into itself",
       {"Docs"},
       plan({"Docs"}, {{"Docs", "Docs/Docs", ""}}),
       {},
       R"({"path_errors": ["不能移动到自身子路径: MOVE \"Docs\" \"Docs/Docs\""], "unused_mkdirs": ["Docs"]})"},
      {"bad source and bad target",
       {"a.txt"},
       plan({}, {{"../a.txt", "a.txt", ""}, {"a.txt", "./a.txt", ""}}),
       {},
       R"({"missing": [], "path_errors": ["非法源路径: MOVE \"../a.txt\" \"a.txt\"", "非法目标路径: MOVE \"a.txt\" \"./a.txt\""]})"},
      {"review area",
       {"a.txt"},
       plan({"Review"}, {{"a.txt", "review/a.txt", ""}}),
       {},
       R"({"path_errors": ["最终计划中不允许存在待确认区目录：a.txt -> review/a.txt"], "unused_mkdirs": ["Review"]})"},
      {"directory lists",
       {"a.txt", "b.pdf"},
       plan({"Docs", "Docs", "Docs/Old"}, {{"a.txt", "Docs/a.txt", ""}, {"b.pdf", "New/Sub/b.pdf", ""}}),
       {},
       R"({"duplicate_mkdirs": ["Docs"], "missing_mkdirs": ["New", "New/Sub"], "unused_mkdirs": ["Docs/Old"]})"},
      {"two sources, one target",
       {"a.txt", "x/a.txt"},
       plan({"Docs", "x"}, {{"a.txt", "Docs/a.txt", ""}, {"x/a.txt", "Docs/a.txt", ""}}),
       {},
       R"({"conflicting_targets": ["Docs/a.txt"], "unused_mkdirs": ["x"]})"},
      {"folder contents staying in place need no folders",
       {"alias/sub/d.txt", "alias/e.txt"},
       plan({"Notes"}, {{"alias/sub/d.txt", "alias/sub/d.txt", ""}, {"alias/e.txt", "Notes/e.txt", ""}}),
       {},
       "{}"},
      {"folder contents into their own subfolder",
       {"alias/sub"},
       plan({"alias", "alias/sub"}, {{"alias/sub", "alias/sub/sub", ""}}),
       {},
       R"({"path_errors": ["不能移动到自身子路径: MOVE \"alias/sub\" \"alias/sub/sub\""],
           "unused_mkdirs": ["alias", "alias/sub"]})"},
      {"absolute target below a configured slot",
       {"a.txt"},
       plan({}, {{"a.txt", "/mnt/Share/A.TXT", ""}}),
       incremental,
       "{}"},
      {"absolute target renamed",
       {"a.txt"},
       plan({}, {{"a.txt", "/mnt/Share/b.txt", ""}}),
       incremental,
       R"({"rename_errors": ["a.txt -> /mnt/Share/b.txt"]})"},
      {"absolute target elsewhere",
       {"a.txt"},
       plan({}, {{"a.txt", "/etc/a.txt", ""}}),
       incremental,
       R"({"path_errors": ["非法目标路径: MOVE \"a.txt\" \"/etc/a.txt\""]})"},
      {"incremental: only selected folders",
       {"a.txt", "b.pdf", "c.doc"},
       plan({"Work", "Work/Sub", "Other"},
            {{"a.txt", "Work/a.txt", ""}, {"b.pdf", "Work/Sub/b.pdf", ""}, {"c.doc", "Other/c.doc", ""}}),
       incremental,
       R"({"mode_errors": ["“归入已有目录”任务的目标目录不在允许范围内：b.pdf -> Work/Sub",
                           "“归入已有目录”任务的目标目录不在允许范围内：c.doc -> Other"],
           "unused_mkdirs": ["Other", "Work/Sub"]})"},
      {"unresolved items",
       {"a.txt"},
       plan({}, {{"a.txt", "a.txt", ""}}, {"x", "it's", "c:\\d"}),
       {},
       R"({"invalid_lines": ["仍有待确认条目: ['x', \"it's\", 'c:\\\\d']"]})"},
  };
  for (const auto& c : cases) {
    // A case written with {} holds a null Json, which is swapped for an empty object before the
    // scope is added.
    Json ctx = c.ctx_extra.is_object() ? c.ctx_extra : Json::object();
    Json result = validate_final_plan("", c.plan, Json(), scope(c.scope, ctx));
    Json expected = Json::parse(c.faults);
    // The loop header has no increment because erase already returns the following element.
    // Advancing again would skip an entry.
    for (auto it = expected.begin(); it != expected.end();)
      it = it.value().empty() ? expected.erase(it) : std::next(it);
    // Compared without key order.
    EXPECT_EQ(nlohmann::json::parse(faults(result).dump()), nlohmann::json::parse(expected.dump())) << c.name;
    // The flag must agree with the lists in both directions: valid exactly when no list has an
    // entry.
    EXPECT_EQ(result["is_valid"].get<bool>(), expected.empty()) << c.name;
    // Unresolved items are handed back unchanged even when they also cause an "invalid_lines"
    // fault.
    EXPECT_EQ(result["unresolved_items"], Json(c.plan.unresolved_items)) << c.name;
  }
}

TEST(ValidateFinalPlan, ScopeFromPlannerItemsAndJsonPlans) {
  // With no "scope_sources" in the context, the scope is built from the items' "source_relpath"
  // values, and the planner ids do not show up in the faults.
  const Json items = Json::parse(R"([{"planner_id": "F001", "source_relpath": "a.txt"},
                                     {"planner_id": "F002", "source_relpath": "alias/b.txt"}])");
  // The plan may be raw JSON with wrong types. A text in place of the directory list is tolerated,
  // and a null target becomes an empty one, reported as an illegal target. The source still counts
  // as present, so only "alias/b.txt" is missing.
  Json result = validate_final_plan(
      "ignored | file", Json::parse(R"({"directories": "junk", "moves": [{"source": "a.txt", "target": null}]})"),
      items, Json::object());
  EXPECT_EQ(result["missing"], Json::array({"alias/b.txt"}));
  EXPECT_EQ(result["path_errors"], Json::array({"非法目标路径: MOVE \"a.txt\" \"\""}));

  // Without any scope every move is extra.
  Json empty_scope = validate_final_plan("", plan({}, {{"a.txt", "a.txt", ""}}), Json(), Json());
  EXPECT_EQ(empty_scope["extra"], Json::array({"a.txt"}));
  // An empty plan misses the whole scope (what a repair without a plan gives).
  Json empty_plan = validate_final_plan("", FinalPlan{}, items, Json());
  EXPECT_EQ(empty_plan["missing"], Json::array({"a.txt", "alias/b.txt"}));
  EXPECT_FALSE(empty_plan["is_valid"]);
}

TEST(PendingFromFinal, DerivesDirectoriesAndSummary) {
  // "b.txt" is both moved in place and unresolved, so it counts in two figures of the summary: 1
  // classified, 2 to move, 1 to confirm. Directories are derived again from the moves, which drops
  // "Stale" and gives "Docs", and the plan's own summary is replaced.
  FinalPlan final_plan = plan({"Stale"}, {{"a.txt", "Docs/a.txt", ""}, {"b.txt", "b.txt", ""}}, {"b.txt"});
  final_plan.summary = "ignored";
  PendingPlan pending = pending_from_final(final_plan);
  EXPECT_EQ(pending.directories, V{"Docs"});
  // The moves pass through untouched, including the one whose file is still unresolved.
  EXPECT_EQ(pending.moves, final_plan.moves);
  EXPECT_EQ(pending.unresolved_items, V{"b.txt"});
  EXPECT_TRUE(pending.user_constraints.empty());
  EXPECT_EQ(pending.summary, "已分类 1 项，待移动 2 项，待确认 1 项");
}

// Single quotes are the default. A text with an apostrophe and no double quote switches to double
// quotes, and one holding both goes back to single quotes with the apostrophe escaped. Backslashes
// are doubled and a newline is written as \n, so an item cannot break the line it is printed in.
TEST(BracketList, QuotesLikeTheCorrectionTexts) {
  EXPECT_EQ(bracket_list({}), "[]");
  EXPECT_EQ(bracket_list({"a", "b c"}), "['a', 'b c']");
  EXPECT_EQ(bracket_list({"it's"}), "[\"it's\"]");
  EXPECT_EQ(bracket_list({"both ' and \""}), "['both \\' and \"']");
  EXPECT_EQ(bracket_list({"c:\\x", "line\nbreak"}), "['c:\\\\x', 'line\\nbreak']");
}

}  // namespace
}  // namespace quorvane::organize
