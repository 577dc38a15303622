// Translation of the model's tool arguments into plan records, and the
// application of a plan diff to a pending plan.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "backend/organize/plan/plan_diff.h"
#include "backend/organize/plan/plan_targets.h"
#include "backend/organize/plan/plan_translation.h"

namespace quorvane::organize {
namespace {

using V = std::vector<std::string>;

// F003 has backslashes in its path; results and lookups below use the form with forward slashes.
const Json kItems = Json::parse(R"([
  {"planner_id": "F001", "source_relpath": "a.txt"},
  {"planner_id": "F002", "source_relpath": "b.pdf"},
  {"planner_id": "F003", "source_relpath": "alias\\sub\\c.doc"}])");

// One slot of each kind. D001 has a relative path, which is preferred to its real path. D002 lies
// elsewhere and has only a real path, whose trailing backslash must go. D003 is a review slot by
// its kind, so its own relpath Misc is not used.
const Json kContext = Json::parse(R"({"target_slots": [
  {"slot_id": "D001", "relpath": "Docs", "real_path": "/home/user/Downloads/Docs"},
  {"slot_id": "D002", "relpath": "", "real_path": "/mnt/archive/Old\\"},
  {"slot_id": "D003", "relpath": "Misc", "kind": "review"}]})");

// Sends one move through the full translation and flattens the result to a string. A dropped
// update gets its own marker, so it can't be confused with a move that stays in place.
std::string translated_target(const char* move) {
  PlanDiff diff = translate_plan_diff_args(Json{{"move_updates", Json::array({Json::parse(move)})}}, kItems, kContext);
  return diff.move_updates.empty() ? "<dropped>" : diff.move_updates[0].source + " => " + diff.move_updates[0].target;
}

// The rule behind the table: the model chooses a folder, and the file name comes from the source.
// "Papers/renamed.pdf" for b.pdf therefore gives "Papers/b.pdf", and "Papers/B.PDF" gives the
// same, as the last part is taken for the file name in another letter case.
TEST(PlanTranslation, MoveUpdatesBecomeTargetsThatKeepTheName) {
  struct Case {
    const char* move;
    const char* expected;
  };
  // The item is taken from item_id, or from source when that is blank or absent, and either may
  // hold an id or a path. The folder comes from a known slot, then target_dir, then target. So the
  // unknown D009 with target_dir Misc gives Misc/a.txt, and D009 alone leaves the file at the
  // root. A move is dropped when it names no item, not when its folder is bad: "." and ".." pass
  // through so that applying can report them.
  const Case cases[] = {
      {R"({"item_id": "F001", "target_slot": "D001"})", "a.txt => Docs/a.txt"},
      {R"({"item_id": "F001", "target_slot": "D009", "target_dir": "Misc"})", "a.txt => Misc/a.txt"},
      {R"({"item_id": "F001", "target_slot": "D009"})", "a.txt => a.txt"},
      {R"({"item_id": "F001"})", "a.txt => a.txt"},
      {R"({"item_id": "F001", "target_slot": "Review"})", "a.txt => Review/a.txt"},
      {R"({"item_id": "F001", "target_slot": "D003"})", "a.txt => Review/a.txt"},
      // An absolute slot keeps its leading "/" on this platform.
      {R"({"item_id": "F002", "target_slot": "D002"})", "b.pdf => /mnt/archive/Old/b.pdf"},
      {R"({"item_id": "F002", "target_dir": "Docs\\2024\\"})", "b.pdf => Docs/2024/b.pdf"},
      // A directory from the root stays absolute, so applying refuses it
      // unless it is a configured destination; it never becomes relative.
      {R"({"item_id": "F002", "target_dir": "/home/user/Docs/"})", "b.pdf => /home/user/Docs/b.pdf"},
      {R"({"item_id": "F002", "target_dir": "./Docs"})", "b.pdf => Docs/b.pdf"},
      {R"({"item_id": " F002 ", "target_dir": null, "target": "Papers/b.pdf"})", "b.pdf => Papers/b.pdf"},
      {R"({"item_id": "F002", "target": "Papers/B.PDF"})", "b.pdf => Papers/b.pdf"},
      // A renamed target names its folder, never a folder called like the file.
      {R"({"item_id": "F002", "target": "Papers/renamed.pdf"})", "b.pdf => Papers/b.pdf"},
      {R"({"item_id": "F002", "target": "Papers"})", "b.pdf => Papers/b.pdf"},
      {R"({"item_id": "F002", "target": "/home/user/Downloads/Docs/b.pdf"})",
       "b.pdf => /home/user/Downloads/Docs/b.pdf"},
      {R"({"item_id": "F003", "target_slot": "D001"})", "alias/sub/c.doc => Docs/c.doc"},
      {R"({"source": "b.pdf", "target_dir": "X"})", "b.pdf => X/b.pdf"},
      {R"({"item_id": "", "source": "F001", "target_dir": "X"})", "a.txt => X/a.txt"},
      {R"({"item_id": "unknown.txt", "target_dir": "X"})", "unknown.txt => X/unknown.txt"},
      // Bad folder names stay visible, so that applying refuses them.
      {R"({"item_id": "F001", "target_dir": "."})", "a.txt => ./a.txt"},
      {R"({"item_id": "F001", "target_dir": "../Outside"})", "a.txt => ../Outside/a.txt"},
      {R"({"item_id": "F001", "target": "Docs/../a.txt"})", "a.txt => Docs/../a.txt"},
      {R"({"item_id": " "})", "<dropped>"},
      {R"({"target_dir": "X"})", "<dropped>"},
  };
  for (const auto& c : cases) EXPECT_EQ(translated_target(c.move), c.expected) << c.move;
}

TEST(PlanTranslation, ListsRenamesAndFinalPlans) {
  // Each list holds a form the model may get wrong: other key names, an entry that is no object,
  // values that are no strings, text in place of a list, a blank id and null.
  Json args = Json::parse(R"({
    "directory_renames": [{"from": "docs", "to": "Papers"}, {"from_name": "x", "to_name": "y"}, "junk",
                          {"from": ["list"], "to": 3}],
    "move_updates": "not a list",
    "unresolved_adds": ["F001", " ", "free text"],
    "unresolved_removals": null})");
  PlanDiff diff = translate_plan_diff_args(args, kItems, kContext);
  // Three of four entries survive. The one with unknown keys becomes a rename with two empty
  // names, which the apply step refuses with an error, whereas "junk" is skipped without one.
  ASSERT_EQ(diff.directory_renames.size(), 3u);
  EXPECT_EQ(diff.directory_renames[0], (PlanDirectoryRename{"docs", "Papers"}));
  EXPECT_EQ(diff.directory_renames[1], (PlanDirectoryRename{"", ""}));
  // Values that are no strings are kept as their JSON text, so a list becomes ["list"] and the
  // number becomes 3.
  EXPECT_EQ(diff.directory_renames[2], (PlanDirectoryRename{R"(["list"])", "3"}));
  EXPECT_TRUE(diff.move_updates.empty());
  // The id turns into its path, the blank entry goes, and text that matches no item stays as
  // written.
  EXPECT_EQ(diff.unresolved_adds, (V{"a.txt", "free text"}));
  EXPECT_TRUE(diff.unresolved_removals.empty());
  // Arguments that are no object give an empty diff, equal to a default one.
  EXPECT_EQ(translate_plan_diff_args(Json::array(), kItems, kContext), PlanDiff{});

  FinalPlan plan = translate_final_plan_args(
      Json::parse(R"({"directories": ["Docs", "Docs"], "moves": [{"item_id": "F002", "target_slot": "D001"}],
                      "unresolved_items": ["F003"]})"),
      kItems, kContext);
  // Duplicate directories are passed on as they came; translation does not tidy the list.
  EXPECT_EQ(plan.directories, (V{"Docs", "Docs"}));
  // The third field, the raw text of a move, stays empty, as tool arguments carry no such text.
  EXPECT_EQ(plan.moves, (std::vector<PlanMove>{{"b.pdf", "Docs/b.pdf", ""}}));
  EXPECT_EQ(plan.unresolved_items, V{"alias/sub/c.doc"});

  // The lookup accepts a path as well as an id, so translating something already translated
  // changes nothing.
  EXPECT_EQ(planner_source_from_item_id("alias/sub/c.doc", kItems), "alias/sub/c.doc");
  EXPECT_EQ(planner_source_from_item_id("", kItems), "");
  // The reverse lookup compares paths in normalised form, hence the backslashes still find F003. A
  // path without an item comes back unchanged.
  EXPECT_EQ(planner_id_from_source("alias\\sub\\c.doc", kItems), "F003");
  EXPECT_EQ(planner_id_from_source("zzz", kItems), "zzz");
}

TEST(PlanTranslation, DirectReadingNeverThrows) {
  // This reader gets no items and no context, so nothing is resolved or filtered by id. The null
  // entry becomes an empty string here, while the translation above drops blank entries.
  PlanDiff diff = read_plan_diff_args(
      Json::parse(R"({"move_updates": [{"source": ["x"], "target": {"a": 1}}, 3], "unresolved_adds": [1, null]})"));
  // The bare 3 is no object and is skipped; the other entry is kept although its source is a list
  // and its target an object.
  ASSERT_EQ(diff.move_updates.size(), 1u);
  EXPECT_EQ(diff.move_updates[0].source, R"(["x"])");
  EXPECT_EQ(diff.unresolved_adds, (V{"1", ""}));
  EXPECT_EQ(read_final_plan_args(Json("text")), FinalPlan{});
}

TEST(PlanTargets, RootRenameAndDestinations) {
  // The first part of the target is matched without regard to letter case, then replaced by the
  // new name.
  EXPECT_EQ(rename_target_root("docs/a.txt", "Docs", "Papers"), "Papers/a.txt");
  // A target with a single part is an item at the root that happens to be called docs. The last
  // part is the item's own name, so renaming a folder must leave it alone.
  EXPECT_EQ(rename_target_root("docs", "docs", "Papers"), "docs");
  EXPECT_EQ(rename_target_root("other/a.txt", "docs", "Papers"), "other/a.txt");
  // The first part is "..", not docs, so the path is left untouched for the later path check to
  // refuse.
  EXPECT_EQ(rename_target_root("../docs/a.txt", "docs", "Papers"), "../docs/a.txt");

  // One slot has a relative target, one is reachable only by its absolute path, and the review
  // area has a slot but is not among the selected targets. The target "/mnt/Share/" ends in a
  // slash, its slot does not.
  Json ctx = Json::parse(R"({"organize_mode": "incremental", "target_directories": ["Work", "/mnt/Share/"],
    "target_slots": [{"slot_id": "D001", "relpath": "Work", "real_path": "/home/u/Work"},
                     {"slot_id": "D002", "relpath": "", "real_path": "/mnt/Share"},
                     {"slot_id": "Review", "relpath": "Review", "real_path": "/home/u/Review"}]})");
  struct Case {
    const char* dir;
    bool configured;
    bool incremental;
  };
  // The two checks answer different questions. The first ignores letter case and knows the slots'
  // real paths, so "work" and "/home/u/Review" match. The second is exact about case and refuses
  // both, yet it admits the root "", the review area by its name, and "./Work", which it
  // normalises. Trailing slashes matter to neither, and "Work/Sub" fails both, since selecting a
  // folder does not select what lies below it.
  const Case cases[] = {
      {"Work", true, true},
      {"work", true, false},
      {"Work/", true, true},
      {"Work/Sub", false, false},
      {"/home/u/Work", true, true},
      {"/mnt/share", true, false},
      {"/mnt/Share/", true, true},
      {"Other", false, false},
      {"Review", false, true},
      {"/home/u/Review", true, false},
      {"", false, true},
      {"./Work", false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(matches_configured_destination(c.dir, ctx), c.configured) << c.dir;
    EXPECT_EQ(incremental_target_dir_allowed(c.dir, ctx), c.incremental) << c.dir;
  }
}

// Builds a plan as an earlier round would leave it. The directories are derived from the moves, so
// the two can't disagree, and a fixed constraint is set to show later whether applying a diff
// carries it over.
PendingPlan plan_of(std::vector<PlanMove> moves, V unresolved = {}) {
  PendingPlan plan;
  plan.moves = std::move(moves);
  plan.unresolved_items = std::move(unresolved);
  plan.user_constraints = {"按年份"};
  return plan.with_derived_directories();
}

PlanDiff updates(std::vector<PlanMove> moves) {
  PlanDiff diff;
  diff.move_updates = std::move(moves);
  return diff;
}

TEST(ApplyPlanDiff, UpdatesAndRefusals) {
  // The last entry lies inside a folder; it is in scope because it is listed itself.
  const V valid = {"a.txt", "b.pdf", "c.doc", "alias/sub/d.txt"};
  const Json initial = Json::object();
  // The selected folder can be written as Work or by its real path. /mnt/Share is not a selected
  // target, only a slot, which is enough for a move there to be accepted.
  const Json incremental = Json::parse(R"({"organize_mode": "incremental", "target_directories": ["Work"],
    "target_slots": [{"slot_id": "D001", "relpath": "Work", "real_path": "/home/u/Work"},
                     {"slot_id": "D002", "relpath": "", "real_path": "/mnt/Share"}]})");
  struct Case {
    const char* name;
    PlanMove update;
    const Json* ctx;
    const char* expected_target;  // of the update's source, or nullptr when refused
    const char* error;
  };
  // Covers three stages of refusal: a source out of scope, a target path that is malformed or
  // absolute outside the slots, and, in incremental mode, a folder that was not selected. The NUL
  // case gives the length 11 explicitly, because a string built from the literal alone would end
  // at "Do". In the accepted cases, the source and the file name take the letter case of the valid
  // source, so "Docs/A.TXT" for a.txt becomes "Docs/a.txt".
  const Case cases[] = {
      {"plain move", {"a.txt", "Docs/a.txt", ""}, &initial, "Docs/a.txt", nullptr},
      {"scope letter case wins", {"A.TXT", "Docs/a.txt", ""}, &initial, "Docs/a.txt", nullptr},
      {"name written as the source", {"a.txt", "Docs/A.TXT", ""}, &initial, "Docs/a.txt", nullptr},
      {"folder contents are in scope", {"alias/sub/d.txt", "Notes/d.txt", ""}, &initial, "Notes/d.txt", nullptr},
      {"unknown source", {"x.txt", "Docs/x.txt", ""}, &initial, nullptr, "无法移动不存在的源文件或目录: x.txt"},
      {"climbing out",
       {"a.txt", "../Outside/a.txt", ""},
       &initial,
       nullptr,
       "非法目标路径: MOVE \"a.txt\" \"../Outside/a.txt\""},
      {"dot folder", {"a.txt", "./a.txt", ""}, &initial, nullptr, "非法目标路径: MOVE \"a.txt\" \"./a.txt\""},
      {"NUL in a folder name", {"a.txt", std::string("Do\0cs/a.txt", 11), ""}, &initial, nullptr, "非法目标路径: "},
      {"absolute outside every slot",
       {"a.txt", "/etc/a.txt", ""},
       &initial,
       nullptr,
       "非法目标路径: MOVE \"a.txt\" \"/etc/a.txt\""},
      {"absolute slot folder", {"a.txt", "/home/u/Work/a.txt", ""}, &incremental, "/home/u/Work/a.txt", nullptr},
      {"absolute slot outside the folder",
       {"a.txt", "/mnt/Share/a.txt", ""},
       &incremental,
       "/mnt/Share/a.txt",
       nullptr},
      {"incremental: selected folder", {"a.txt", "Work/a.txt", ""}, &incremental, "Work/a.txt", nullptr},
      {"incremental: subfolder of a selected one",
       {"a.txt", "Work/Sub/a.txt", ""},
       &incremental,
       nullptr,
       "“归入已有目录”任务的目标目录不在允许范围内: a.txt -> Work/Sub"},
      {"incremental: unselected folder",
       {"a.txt", "Other/a.txt", ""},
       &incremental,
       nullptr,
       "“归入已有目录”任务的目标目录不在允许范围内: a.txt -> Other"},
      {"incremental: review area", {"a.txt", "Review/a.txt", ""}, &incremental, "Review/a.txt", nullptr},
      {"incremental: stays at the root", {"a.txt", "a.txt", ""}, &incremental, "a.txt", nullptr},
  };
  for (const auto& c : cases) {
    // There is no current plan, so each case starts from nothing and the moves seen afterwards
    // come from this one update and the list of valid sources.
    auto out = apply_plan_diff(nullptr, updates({c.update}), valid, *c.ctx);
    if (c.error) {
      ASSERT_EQ(out.errors.size(), 1u) << c.name;
      // Errors are compared by their beginning, since the NUL case gives just the fixed part of
      // the message.
      EXPECT_TRUE(out.errors[0].starts_with(c.error)) << c.name << ": " << out.errors[0];
      // A refused update must leave no trace: its source, like the others, ends with itself as
      // target, which means it stays where it is.
      for (const auto& m : out.plan.moves) EXPECT_EQ(m.target, m.source) << c.name;
    } else {
      EXPECT_TRUE(out.errors.empty()) << c.name << ": " << out.errors[0];
      // The plan stores the spelling from the valid sources, so the upper-case update has to be
      // looked up as a.txt.
      std::string source = c.update.source == "A.TXT" ? "a.txt" : c.update.source;
      auto it = std::find_if(out.plan.moves.begin(), out.plan.moves.end(),
                             [&](const PlanMove& m) { return m.source == source; });
      ASSERT_NE(it, out.plan.moves.end()) << c.name;
      EXPECT_EQ(it->target, c.expected_target) << c.name;
    }
    // Four valid sources give four moves, whether the update was taken or refused: no item is lost
    // and none is added.
    EXPECT_EQ(out.plan.moves.size(), valid.size()) << c.name;
  }
}

TEST(ApplyPlanDiff, ScopeLetterCaseKeepsTheMatchingSource) {
  // Both spellings exist on a case-sensitive disk: each keeps its own move.
  const V valid = {"A.TXT", "a.txt"};
  // An exact match is tried before one that ignores letter case. Otherwise both updates could land
  // on the same source and one file would lose its move.
  auto out =
      apply_plan_diff(nullptr, updates({{"A.TXT", "Up/A.TXT", ""}, {"a.txt", "Low/a.txt", ""}}), valid, Json::object());
  EXPECT_EQ(out.plan.moves, (std::vector<PlanMove>{{"A.TXT", "Up/A.TXT", ""}, {"a.txt", "Low/a.txt", ""}}));
  // Now the scope holds A.TXT alone, so a.TXT falls back to it, and the file name in the target is
  // respelled from A.txt to A.TXT as well.
  auto folded = apply_plan_diff(nullptr, updates({{"a.TXT", "Docs/A.txt", ""}}), V{"A.TXT"}, Json::object());
  EXPECT_EQ(folded.plan.moves, (std::vector<PlanMove>{{"A.TXT", "Docs/A.TXT", ""}}));
}

TEST(ApplyPlanDiff, FirstDiffKeepsOrderAndLeavesTheRestInPlace) {
  auto out =
      apply_plan_diff(nullptr, updates({{"c.doc", "Docs/c.doc", ""}}), V{"a.txt", "b.pdf", "c.doc"}, Json::object());
  // Updated moves come first, followed by the untouched sources in the order of the valid list,
  // each with itself as target.
  EXPECT_EQ(out.plan.moves,
            (std::vector<PlanMove>{{"c.doc", "Docs/c.doc", ""}, {"a.txt", "a.txt", ""}, {"b.pdf", "b.pdf", ""}}));
  EXPECT_EQ(out.plan.directories, V{"Docs"});
  // Classified is moves minus unresolved, 3 - 0 = 3. Items staying in place count as moves, which
  // is why three are to be moved although one changes folder.
  EXPECT_EQ(out.plan.summary, "已分类 3 项，待移动 3 项，待确认 0 项");
  // The change lines run a, b, c, while the plan itself starts with c.doc. With no earlier plan,
  // even the moves that stay in place are reported as new.
  EXPECT_EQ(out.change_summary,
            (V{"已分类 3 项，待移动 3 项，待确认 0 项", "新增目录：Docs", "新增移动：a.txt -> a.txt",
               "新增移动：b.pdf -> b.pdf", "新增移动：c.doc -> Docs/c.doc"}));

  // Without valid sources nothing is added and nothing is refused by scope.
  auto loose = apply_plan_diff(nullptr, updates({{"x.txt", "Docs\\x.txt", "raw"}}), std::nullopt, Json::object());
  // Without a scope the path is still normalised, from a backslash to a slash, and the raw text of
  // the update is kept.
  EXPECT_EQ(loose.plan.moves, (std::vector<PlanMove>{{"x.txt", "Docs/x.txt", "raw"}}));
  EXPECT_TRUE(loose.errors.empty());
}

TEST(ApplyPlanDiff, RenamesReRootEveryTarget) {
  // Covers an exact match, one in other letter case, an item at the root and a folder that merely
  // begins with the same letters.
  PendingPlan current = plan_of({{"a.txt", "docs/a.txt", "MOVE raw"},
                                 {"b.txt", "Docs/b.txt", ""},
                                 {"c.txt", "c.txt", ""},
                                 {"d.txt", "docsx/d.txt", ""}});
  PlanDiff diff;
  diff.directory_renames = {{"docs", "Papers"}};
  auto out = apply_plan_diff(&current, diff, std::nullopt, Json::object());
  EXPECT_TRUE(out.errors.empty());
  // The first move also loses its raw text, which belonged to the old target. Moves outside the
  // renamed folder are unchanged.
  EXPECT_EQ(out.plan.moves, (std::vector<PlanMove>{{"a.txt", "Papers/a.txt", ""},
                                                   {"b.txt", "Papers/b.txt", ""},
                                                   {"c.txt", "c.txt", ""},
                                                   {"d.txt", "docsx/d.txt", ""}}));
  EXPECT_EQ(out.plan.user_constraints, V{"按年份"});

  // A context with the mode alone is enough for the refusal, and the comparison with the current
  // moves includes the raw text, so nothing was rewritten before the check.
  auto refused = apply_plan_diff(&current, diff, std::nullopt, Json{{"organize_mode", "incremental"}});
  EXPECT_EQ(refused.errors, V{"“归入已有目录”任务禁止目录改名"});
  EXPECT_EQ(refused.plan.moves, current.moves);

  // A name that is not one folder is refused and never joined into a path.
  for (const std::string& bad : V{"", ".", "..", "a/b", "a\\b", std::string("a\0b", 3), "/abs"}) {
    // Each bad name is tried as the new and then as the old name. The empty one matters because
    // the translation turns a rename with unknown keys into two empty names, and this is where
    // they are caught.
    PlanDiff d;
    d.directory_renames = {{"docs", bad}};
    auto r = apply_plan_diff(&current, d, std::nullopt, Json::object());
    ASSERT_EQ(r.errors.size(), 1u) << bad;
    EXPECT_TRUE(r.errors[0].starts_with("目录改名的名称必须是单层目录名: docs -> "));
    EXPECT_EQ(r.plan.moves, current.moves) << bad;
    d.directory_renames = {{bad, "Papers"}};
    EXPECT_EQ(apply_plan_diff(&current, d, std::nullopt, Json::object()).errors.size(), 1u) << bad;
  }
}

TEST(ApplyPlanDiff, UnresolvedEntriesMatchWholePaths) {
  struct Case {
    const char* name;
    V before;
    PlanDiff diff;
    V after;
  };
  PlanDiff remove_a;
  remove_a.unresolved_removals = {"a.txt"};
  PlanDiff move_a = updates({{"a.txt", "Docs/a.txt", ""}});
  PlanDiff move_a_review = updates({{"a.txt", "Review/a.txt", ""}});
  PlanDiff move_and_add = move_a;
  // The same path is moved and added in one diff, and b.txt is added twice; each should be listed
  // once.
  move_and_add.unresolved_adds = {"a.txt", "b.txt", "b.txt"};
  PlanDiff remove_noted;
  // Here the note is on the removal and not on the listed entry, so the note has to be cut off on
  // both sides before comparing.
  remove_noted.unresolved_removals = {"a.txt（已确认）"};
  PlanDiff remove_then_add_back;
  remove_then_add_back.unresolved_removals = {"b.txt"};
  remove_then_add_back.unresolved_adds = {"c.txt", "b.txt"};
  // An entry belongs to a path if it is that path alone, or that path followed by a blank or a
  // full-width bracket and a note. So removing a.txt also takes "a.txt 用途不明" and "a.txt（待定）",
  // while "data.txt" and "a.txt.bak" stay. Removals and moves are weighed against the additions of
  // the same diff: an entry removed and added again keeps its old position, and new ones go to the
  // end.
  const Case cases[] = {
      {"removal never matches a substring",
       {"data.txt", "a.txt.bak", "a.txt", "a.txt 用途不明", "a.txt（待定）"},
       remove_a,
       {"data.txt", "a.txt.bak"}},
      {"a move out of the review area resolves", {"a.txt", "b.txt"}, move_a, {"b.txt"}},
      {"a move into the review area does not", {"a.txt", "b.txt"}, move_a_review, {"a.txt", "b.txt"}},
      {"moved and added again stays once", {"a.txt"}, move_and_add, {"a.txt", "b.txt"}},
      {"a removal with a note settles the bare path", {"a.txt", "x.txt"}, remove_noted, {"x.txt"}},
      {"removed and added back keeps its place", {"a.txt", "b.txt"}, remove_then_add_back, {"a.txt", "b.txt", "c.txt"}},
  };
  for (const auto& c : cases) {
    // No moves and no valid sources, so no in-place moves are filled in and the unresolved list is
    // tested by itself.
    PendingPlan current = plan_of({}, c.before);
    auto out = apply_plan_diff(&current, c.diff, std::nullopt, Json::object());
    EXPECT_EQ(out.plan.unresolved_items, c.after) << c.name;
  }
}

TEST(PlanChangeSummary, LinesInOrder) {
  // The two plans are listed in different order: a.txt changes position but not target, so it must
  // not show up as a change. The same holds for b.txt among the unresolved items, which is in both
  // lists.
  PendingPlan before =
      plan_of({{"a.txt", "Old/a.txt", ""}, {"b.txt", "b.txt", ""}, {"z.txt", "Z/z.txt", ""}}, {"q.txt", "b.txt"});
  PendingPlan after =
      plan_of({{"b.txt", "New/b.txt", ""}, {"a.txt", "Old/a.txt", ""}, {"c.txt", "New/c.txt", ""}}, {"b.txt", "r.txt"});
  after.summary = "本轮摘要";
  // The plan's own summary leads, then directories, moves and unresolved items. Before, the
  // directories were Old and Z, now they are New and Old, so New is added and Z removed.
  EXPECT_EQ(build_plan_change_summary(before, after),
            (V{"本轮摘要", "新增目录：New", "移除目录：Z", "调整移动：b.txt -> New/b.txt",
               "新增移动：c.txt -> New/c.txt", "移除移动：z.txt", "已解决待确认项：q.txt", "新增待确认项：r.txt"}));
  // Equal plans give one fixed line instead of an empty list.
  EXPECT_EQ(build_plan_change_summary(before, before), V{"计划未发生结构性变化"});
}

TEST(PlanChangeSummary, PendingSummaryNeverBelowZero) {
  // One move and two unresolved items would give 1 - 2 = -1 classified; the count stops at 0. The
  // other two numbers are reported as they are.
  EXPECT_EQ(system_pending_summary(plan_of({{"a", "a", ""}}, {"a", "b"})), "已分类 0 项，待移动 1 项，待确认 2 项");
}

}  // namespace
}  // namespace quorvane::organize
