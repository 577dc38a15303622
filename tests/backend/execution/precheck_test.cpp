// Precheck: plan building and execution order, the skips in their order,
// warnings, the verdict and the preview text.
#include <gtest/gtest.h>

#include "tests/backend/execution/execution_fixture.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using testing::mkdir_action;
using testing::move_action;
using testing::put_file;
using testing::read_text;

// Builds execution plans in a temporary session folder, runs the precheck over them and compares
// skips, warnings, verdict and texts with fixed expectations. A test first lays out the disk, then
// makes a plan, which sorts its moves, and then hands it to the validation, whose result also
// feeds the preview. Skips and warnings come out in the sorted move order, so most lists here
// depend on source depth and item id. The plans are checked but not executed, which is why a
// folder that a plan would create is still absent from the disk.
class PrecheckTest : public testing::ExecutionTest {
 protected:
  // Uses tmp and real of the base class, which are ready by now because a base class is built
  // before the members of the derived one.
  testing::EngineRig rig{tmp.path(), real};

  // Shortens each skip to "reason:item id", so one comparison covers the reasons, their items and
  // their order. A skip without an item id ends in a bare colon.
  std::vector<std::string> reasons(const PrecheckResult& r) {
    std::vector<std::string> out;
    for (const auto& s : r.item_skips) out.push_back(s.reason + ":" + s.item_id.value_or(""));
    return out;
  }
};

TEST_F(PrecheckTest, MovesRunDeepestSourceFirstThenByItemId) {
  fs::create_directories(base / "A/b/c");
  put_file(base / "x.txt", "x");
  put_file(base / "y.txt", "y");
  // The moves are handed over out of order on purpose. A/b/c has to leave before A/b, and A/b
  // before A; otherwise the parent would take the child along and the child's source path would be
  // gone.
  ExecutionPlan p = plan(
      {}, {move_action(base / "A", base / "out/A", "F001"), move_action(base / "y.txt", base / "out/y.txt", "F010"),
           move_action(base / "A/b/c", base / "out/c", "F003"), move_action(base / "x.txt", base / "out/x.txt", "F002"),
           move_action(base / "A/b", base / "out/b", "F004")});
  std::vector<std::string> order;
  for (const auto& a : p.move_actions) order.push_back(a.item_id);
  // F003 has three path parts below the base and F004 two. The other three have one each, so their
  // ids decide: F001, F002, F010.
  EXPECT_EQ(order, (std::vector<std::string>{"F003", "F004", "F001", "F002", "F010"}));
  // Equal keys keep the order they came in.
  ExecutionAction first = move_action(base / "x.txt", base / "out/1.txt", "F005");
  ExecutionAction second = move_action(base / "y.txt", base / "out/2.txt", "F005");
  // Both moves have the same depth and the same id, so just a stable sort keeps their order. The
  // swapped call below rules out a hidden tie-break on source or target.
  std::vector<ExecutionAction> tied = sort_move_actions({first, second});
  EXPECT_EQ(tied[0].target, first.target);
  EXPECT_EQ(sort_move_actions({second, first})[0].target, second.target);

  // The targets need an existing parent by the time of validation; without it the moves would be
  // skipped and can_execute would be false.
  fs::create_directories(base / "out");
  // A/b/c lies inside both A/b and A, but its warning names just the nearer one. Nested sources
  // are a warning and not a skip, because the deepest-first order makes them workable.
  PrecheckResult r = rig.precheck.validate_execution_preconditions(p);
  EXPECT_EQ(r.warnings, (std::vector<std::string>{"来源 A/b/c 位于同批移动的 A/b 内部，两者将被分别移动",
                                                  "来源 A/b 位于同批移动的 A 内部，两者将被分别移动"}));
  EXPECT_TRUE(r.item_skips.empty());
  EXPECT_TRUE(r.can_execute);
}

TEST_F(PrecheckTest, EachSkipReasonInItsOrder) {
  put_file(base / "a.txt", "a");
  put_file(base / "b.txt", "b");
  put_file(base / "same.txt", "s");
  put_file(base / "exists.txt", "e");
  put_file(base / "docs/exists.txt", "taken");
  fs::create_directories(base / "folder");
  fs::create_directories(base / "A");
  put_file(base / "deep.txt", "d");
  put_file(base / "movie.mkv.part", "p");
  put_file(base / "data.txt", "x");
  // The project folder exists, so F010 can't be explained by a missing parent and must be stopped
  // by its protected place.
  fs::create_directories(rig.project);
  ExecutionPlan p =
      plan({mkdir_action(base / "new")}, {move_action(base / "a.txt", base / "docs/a.txt", "F001"),
                                          move_action(base / "b.txt", base / "docs/a.txt", "F002"),
                                          move_action(base / "gone.txt", base / "docs/gone.txt", "F003"),
                                          move_action(base / "same.txt", base / "same.txt", "F004"),
                                          move_action(base / "exists.txt", base / "docs/exists.txt", "F005"),
                                          move_action(base / "exists.txt", base / "folder", "F006"),
                                          move_action(base / "A", base / "A/sub/A", "F007"),
                                          move_action(base / "deep.txt", base / "new/deep/deep.txt", "F008"),
                                          move_action(base / "movie.mkv.part", base / "docs/movie.mkv.part", "F009"),
                                          move_action(base / "data.txt", rig.project / "data.txt", "F010")});
  fs::create_directories(base / "docs");
  PrecheckResult r = rig.precheck.validate_execution_preconditions(p);
  EXPECT_EQ(reasons(r), (std::vector<std::string>{"duplicate_target:F002", "source_missing:F003", "target_exists:F005",
                                                  "target_exists:F006", "self_subpath:F007", "parent_missing:F008",
                                                  "not_movable:F009", "protected_path:F010"}));
  std::map<std::string, std::string> messages;
  // Dereferencing item_id relies on each skip having one, which holds because the moves above were
  // all given an id.
  for (const auto& s : r.item_skips) messages[*s.item_id] = s.message;
  EXPECT_EQ(messages["F002"], "计划内多个项目指向同一目标: docs/a.txt");
  EXPECT_EQ(messages["F003"], "源项目不存在: gone.txt");
  EXPECT_EQ(messages["F005"], "目标已存在: docs/exists.txt");
  EXPECT_EQ(messages["F006"], "目标已存在: folder");
  EXPECT_EQ(messages["F008"], "目标父目录不存在: new/deep");
  EXPECT_EQ(messages["F009"], "文件正在下载中，留在原地: movie.mkv.part");
  // A path outside the session folder is shown in full, while those inside are shown relative to
  // it.
  EXPECT_EQ(messages["F010"], "系统保护位置，不能移动: " + (rig.project / "data.txt").string());
  EXPECT_TRUE(r.can_execute);  // F001 and F004 go ahead
  EXPECT_TRUE(r.warnings.empty());
  // Pins the key order as well as the values: the missing display name is written as null and both
  // paths are relative to the base.
  const Json skip = r.item_skips.front().to_dict();
  EXPECT_EQ(skip.dump(), R"({"reason":"duplicate_target","message":"计划内多个项目指向同一目标: docs/a.txt",)"
                         R"("item_id":"F002","display_name":null,"source":"b.txt","target":"docs/a.txt"})");
}

TEST_F(PrecheckTest, SelfSubpathAndPlannedParents) {
  fs::create_directories(base / "A/sub");
  put_file(base / "x.txt", "x");
  // A/sub exists here, unlike in the test before, so a missing parent can't be the cause. The
  // plan's one move is skipped and nothing is left to do, hence can_execute is false.
  PrecheckResult inside =
      rig.precheck.validate_execution_preconditions(plan({}, {move_action(base / "A", base / "A/sub/A", "F001")}));
  ASSERT_EQ(inside.item_skips.size(), 1u);
  EXPECT_EQ(inside.item_skips[0].reason, "self_subpath");
  EXPECT_EQ(inside.item_skips[0].message, "不能移动到自身子路径: A/sub/A");
  EXPECT_FALSE(inside.can_execute);

  // Neither folder is on the disk yet. The planned MKDIR steps count as existing parents, because
  // they run before the moves.
  PrecheckResult planned = rig.precheck.validate_execution_preconditions(
      plan({mkdir_action(base / "new"), mkdir_action(base / "new/deep")},
           {move_action(base / "x.txt", base / "new/deep/x.txt", "F001")}));
  EXPECT_TRUE(planned.item_skips.empty());
  EXPECT_TRUE(planned.can_execute);

  // A folder moved onto what the MKDIR steps create (the folder or one of
  // its parents) finds it there when it runs.
  fs::create_directories(base / "B");
  // The single MKDIR of new/deep also creates new. Moving x.txt into new/deep is fine, but A and B
  // would land exactly on folders that exist by then, so both are skipped although the disk has
  // neither target yet.
  PrecheckResult made = rig.precheck.validate_execution_preconditions(
      plan({mkdir_action(base / "new/deep")},
           {move_action(base / "x.txt", base / "new/deep/x.txt", "F001"), move_action(base / "A", base / "new", "F002"),
            move_action(base / "B", base / "new/deep", "F003")}));
  EXPECT_EQ(reasons(made), (std::vector<std::string>{"target_exists:F002", "target_exists:F003"}));
  EXPECT_EQ(made.item_skips[0].message, "目标已存在: new");
}

// Steps whose outcome depends on which runs first: something moved to the
// place of, or into, an item that another step moves away.
TEST_F(PrecheckTest, OrderConflictsNameTheItemThatLeaves) {
  fs::create_directories(base / "docs/inner");
  fs::create_directories(base / "keep");
  put_file(base / "a.txt", "a");
  put_file(base / "b.txt", "b");
  put_file(base / "s2/a.txt", "a2");
  // The count is 2 because a.txt goes directly into docs and b.txt into docs/inner: targets at any
  // depth below the leaving folder count.
  const std::string into_docs =
      "目录 docs 将被移到 Review/docs，但计划中另有 2 项要移入其中；请在规划中调整它的去向（例如留在原处）";
  // The cases share one tree, so they rely on the check changing nothing. Conflicts arise just
  // from items that would really leave: docs moved onto itself stays, gone isn't on the disk, and
  // keep can't move into itself, so that case expects an empty list.
  const struct {
    const char* name;
    std::vector<ExecutionAction> moves;
    std::vector<std::string> conflicts;
  } cases[] = {
      {"files into a folder that moves away",
       {move_action(base / "docs", base / "Review/docs", "F001"),
        move_action(base / "a.txt", base / "docs/a.txt", "F002"),
        move_action(base / "b.txt", base / "docs/inner/b.txt", "F003")},
       {into_docs}},
      {"folders into each other",
       {move_action(base / "docs", base / "keep/docs", "F001"), move_action(base / "keep", base / "docs/keep", "F002")},
       {"目录 docs 将被移到 keep/docs，但计划中另有 1 项要移入其中；请在规划中调整它的去向（例如留在原处）",
        "目录 keep 将被移到 docs/keep，但计划中另有 1 项要移入其中；请在规划中调整它的去向（例如留在原处）"}},
      {"a file to the place another file leaves",
       {move_action(base / "a.txt", base / "keep/a.txt", "F001"),
        move_action(base / "s2/a.txt", base / "a.txt", "F002")},
       {"a.txt 将被移到 keep/a.txt，但计划中另有 1 项要放到它现在的位置；请在规划中调整它的去向"}},
      {"a folder that stays, a folder that is gone, a folder into itself",
       {move_action(base / "docs", base / "docs", "F001"), move_action(base / "gone", base / "Review/gone", "F002"),
        move_action(base / "a.txt", base / "docs/a.txt", "F003"),
        move_action(base / "b.txt", base / "gone/b.txt", "F004"),
        move_action(base / "keep", base / "keep/sub/keep", "F005")},
       {}},
      // Texts name the session folder, never ".".
      {"the session folder itself",
       {move_action(base, base / "Review/sorted", "F001"), move_action(base / "a.txt", base / "docs/a.txt", "F002")},
       {"目录 inbox 将被移到 Review/sorted，但计划中另有 1 项要移入其中；请在规划中调整它的去向（例如留在原处）"}},
      // A file that is its folder's item and a source of its own.
      {"one file moved twice",
       {move_action(base / "a.txt", base / "docs/a.txt", "F001"),
        move_action(base / "a.txt", base / "keep/a.txt", "F003"),
        move_action(base / "b.txt", base / "keep/b.txt", "F002"),
        move_action(base / "b.txt", base / "keep/b.txt", "F004")},
       {"a.txt 在计划中被移动 2 次（docs/a.txt、keep/a.txt），只有一次能执行；请在规划中只保留一个去向（其余留在原处）"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Asked directly and not through the validation, so the skip reasons of single moves can't
    // hide or add a conflict. For b.txt the two moves name the same target, so there is no choice
    // between places to report, whereas a.txt has two different ones.
    EXPECT_EQ(rig.precheck.order_conflicts(plan({}, c.moves)), c.conflicts);
  }
}

TEST_F(PrecheckTest, VerdictForEmptyAndDirectoryOnlyPlans) {
  // A plan with nothing to do still counts as executable, and so does one that just creates
  // folders. The verdict turns false when there are moves and none of them can go ahead.
  EXPECT_TRUE(rig.precheck.validate_execution_preconditions(plan({}, {})).can_execute);
  EXPECT_TRUE(rig.precheck.validate_execution_preconditions(plan({mkdir_action(base / "d")}, {})).can_execute);
  EXPECT_FALSE(
      rig.precheck.validate_execution_preconditions(plan({}, {move_action(base / "no", base / "n2")})).can_execute);
}

TEST_F(PrecheckTest, LinksAreTestedAsLinks) {
  put_file(tmp / "elsewhere/target.txt", "t");
  fs::create_symlink(tmp / "elsewhere/target.txt", base / "link");
  // The target is never created: a check that followed the link would call the source missing.
  fs::create_symlink(tmp / "missing", base / "dangling");
  fs::create_directories(base / "out");
  MappedExecutionPlan mapped;
  mapped.base_dir = base;
  // The target comes before the source in this initialiser. Both are plain paths, so swapping them
  // would compile and reverse the move.
  mapped.move_actions = {{ACTION_MOVE, base / "out/link", base / "link", "", "F001"},
                         {ACTION_MOVE, base / "out/dangling", base / "dangling", "", "F002"}};
  ExecutionPlan p = rig.precheck.build_execution_plan_from_mapped(mapped);
  // Had the plan resolved the link, the file in elsewhere would be moved out of its folder and the
  // link would stay behind, broken.
  EXPECT_EQ(*p.move_actions[0].source, base / "link");  // not its target
  PrecheckResult r = rig.precheck.validate_execution_preconditions(p);
  EXPECT_TRUE(r.item_skips.empty());  // a dangling link exists as an entry
  EXPECT_TRUE(r.can_execute);
}

// A folder of the plan made as a link by another program (the new folder,
// the review folder, a folder in a placement root): the plan keeps the link
// as its folder, never where it points, and the items on its way stay.
TEST_F(PrecheckTest, AFolderOfThePlanThatIsALinkKeepsItsItemsInPlace) {
  const fs::path outside = tmp / "outside";
  const fs::path root = tmp / "sorted";  // a placement root the user chose
  // Each file holds its own name as content.
  for (const char* name : {"a.txt", "b.txt", "c.txt", "d.txt"}) put_file(base / name, name);
  // Same name as the target of F001. If the check looked through the link it would find this file
  // and report an existing target in place of the link.
  put_file(outside / "a.txt", "outside a");
  fs::create_directories(root);
  fs::create_directory_symlink(outside, base / "文档");
  fs::create_directory_symlink(outside, base / "Review");
  fs::create_directory_symlink(outside, root / "照片");
  fs::create_directories(base / "keep");
  MappedExecutionPlan mapped;
  mapped.base_dir = base;
  // The placement root lies outside the session folder, so the plan has to be told about it
  // separately.
  mapped.chosen_folders = {root};
  mapped.move_actions = {{ACTION_MOVE, base / "文档/a.txt", base / "a.txt", "", "F001"},
                         {ACTION_MOVE, base / "Review/b.txt", base / "b.txt", "", "F002"},
                         {ACTION_MOVE, root / "照片/c.txt", base / "c.txt", "", "F003"},
                         {ACTION_MOVE, base / "keep/d.txt", base / "d.txt", "", "F004"}};
  // Built while the links are already in place, so resolving them at this point would show up in
  // the targets below.
  const ExecutionPlan p = rig.precheck.build_execution_plan_from_mapped(mapped);
  std::vector<fs::path> targets;
  for (const auto& a : p.move_actions) targets.push_back(a.target);
  // The order stays F001 to F004, as the sources are equally deep. The targets must keep the link
  // names, since the later check can find a link on the way just from the path as planned.
  EXPECT_EQ(targets, (std::vector<fs::path>{base / "文档/a.txt", base / "Review/b.txt", root / "照片/c.txt",
                                            base / "keep/d.txt"}));
  const PrecheckResult r = rig.precheck.validate_execution_preconditions(p);
  std::vector<std::string> messages;
  for (const auto& skip : r.item_skips) messages.push_back(skip.reason + " " + skip.message);
  // The link below the placement root is shown with its full path, the two in the session folder
  // with their relative names. Each message names the folder that is the link, not the item.
  EXPECT_EQ(messages, (std::vector<std::string>{
                          "link_in_path 路径中的文件夹是链接，移动不会经过它: 文档",
                          "link_in_path 路径中的文件夹是链接，移动不会经过它: Review",
                          "link_in_path 路径中的文件夹是链接，移动不会经过它: " + (root / "照片").string()}));
  EXPECT_TRUE(r.can_execute);  // d.txt goes ahead
  EXPECT_EQ(read_text(outside / "a.txt"), "outside a");
}

// A name that is not UTF-8 reaches the plan as text with its bad bytes
// replaced: the item is there under its own bytes and stays, saying why.
TEST_F(PrecheckTest, ANameThatIsNotUtf8StaysWithItsReason) {
  // The two bytes after "r" can't occur in valid UTF-8, while the file system takes them as an
  // ordinary name. The same holds for the folder name below, where the bad byte sits in a parent
  // and not in the file's own name.
  put_file(base / "r\xff\xfe.txt", "bytes");
  put_file(base / "sub\xff/inner.txt", "inner");
  fs::create_directories(base / "docs");
  // U+FFFD, the Unicode replacement character, written as its three UTF-8 bytes.
  const std::string replaced = "\xEF\xBF\xBD";
  // Each bad byte becomes one replacement character, so "r" with two bad bytes is planned as "r"
  // with two of them. No entry on the disk has that literal name.
  const PrecheckResult r = rig.precheck.validate_execution_preconditions(
      plan({}, {move_action(base / ("r" + replaced + replaced + ".txt"), base / "docs/r.txt", "F001"),
                move_action(base / ("sub" + replaced) / "inner.txt", base / "docs/inner.txt", "F002"),
                move_action(base / ("gone" + replaced + ".txt"), base / "docs/gone.txt", "F003")}));
  std::vector<std::string> messages;
  for (const auto& skip : r.item_skips) messages.push_back(skip.reason + " " + skip.message);
  // F002 comes first because its source is one folder deeper. F003 also contains the replacement
  // character, but no entry on the disk would turn into that text, so it is plainly missing.
  EXPECT_EQ(
      messages,
      (std::vector<std::string>{
          "name_not_utf8 名称不是有效的 UTF-8 文本，无法按名称找到并移动，留在原地: sub" + replaced + "/inner.txt",
          "name_not_utf8 名称不是有效的 UTF-8 文本，无法按名称找到并移动，留在原地: r" + replaced + replaced + ".txt",
          "source_missing 源项目不存在: gone" + replaced + ".txt"}));
  // Read back under the original bytes: the file hasn't been moved or renamed.
  EXPECT_EQ(read_text(base / "r\xff\xfe.txt"), "bytes");
}

TEST_F(PrecheckTest, CrossVolumeWarningLooksAtTheNearestExistingAncestor) {
  put_file(base / "x.txt", "x");
  const fs::path other = tmp / "other";
  fs::create_directories(other);
  // Makes the folder other count as a separate volume, so no second disk is needed. It is declared
  // before the two objects that are built on it.
  testing::VolumeSplitFs split(real, other);
  PathSafety safety(rig.table, split);
  // A precheck of its own, because the one in the rig looks at the real file system and would see
  // a single volume.
  Precheck precheck(split, safety);
  // other/new doesn't exist yet and has no volume to ask for, so the answer must come from other,
  // its nearest existing ancestor.
  ExecutionPlan p = plan({mkdir_action(other / "new")}, {move_action(base / "x.txt", other / "new/x.txt", "F001")});
  PrecheckResult r = precheck.validate_execution_preconditions(p);
  EXPECT_EQ(r.warnings, (std::vector<std::string>{"检测到可能跨磁盘分区移动: x.txt -> " +
                                                  (other / "new/x.txt").string() + "（可能耗时较久）"}));
  // The same shape of plan within the session folder: a parent that is still to be created must
  // not by itself cause the warning.
  PrecheckResult same = precheck.validate_execution_preconditions(
      plan({mkdir_action(base / "new")}, {move_action(base / "x.txt", base / "new/x.txt", "F001")}));
  EXPECT_TRUE(same.warnings.empty());
}

TEST_F(PrecheckTest, PlansFromRelativePathsAndCommandObjects) {
  FinalPlan final_plan;
  final_plan.directories = {"docs"};
  // The first move has no command text and the second brings its own, so both ways of filling raw
  // go into one plan.
  final_plan.moves = {{"a.txt", "docs/a.txt", ""}, {"sub/b.txt", "docs/b.txt", "MOVE \"sub/b.txt\" \"docs/b.txt\""}};
  ExecutionPlan p = rig.precheck.build_execution_plan(final_plan, base);
  ASSERT_EQ(p.mkdir_actions.size(), 1u);
  EXPECT_EQ(p.mkdir_actions[0].target, base / "docs");
  EXPECT_EQ(p.mkdir_actions[0].raw, "MKDIR \"docs\"");
  ASSERT_EQ(p.move_actions.size(), 2u);
  // sub/b.txt is one folder deeper than a.txt, so the two swap places: index 1 below is a.txt,
  // whose empty text has been filled in from its relative paths.
  EXPECT_EQ(*p.move_actions[0].source, base / "sub/b.txt");  // deeper first
  EXPECT_EQ(p.move_actions[1].raw, "MOVE \"a.txt\" \"docs/a.txt\"");
  EXPECT_EQ(p.all_actions().size(), 3u);

  // The folders and moves are read from mkdirs and moves, even with an empty commands list. The
  // extra braces around the move make an array holding one object.
  const Json commands = {
      {"commands", Json::array()}, {"mkdirs", {"docs"}}, {"moves", {{{"source", "a.txt"}, {"target", "docs/a.txt"}}}}};
  ExecutionPlan from_commands = rig.precheck.build_execution_plan(commands, base);
  EXPECT_EQ(from_commands.move_actions.size(), 1u);
  EXPECT_EQ(from_commands.mkdir_actions.size(), 1u);
  // A plan turned into JSON and read again must keep both moves.
  EXPECT_EQ(rig.precheck.build_execution_plan(final_plan.to_dict(), base).move_actions.size(), 2u);

  // A JSON array is neither a final plan nor a command object. FAIL() ends the test if nothing is
  // thrown, and an exception of another type would pass the handler and fail it too.
  try {
    rig.precheck.build_execution_plan(Json::array({1}), base);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "不支持的执行计划输入类型: array");
  }
  // Each source breaks the rule that plan paths are relative and stay inside the base. "a/../../b"
  // does so less visibly: it enters a, goes back and then climbs one level above the base. The
  // target stays valid, so the refusal must come from the source.
  for (const char* bad : {"../outside.txt", "/etc/passwd", "a/../../b", ""}) {
    SCOPED_TRACE(bad);
    FinalPlan escaping;
    escaping.moves = {{bad, "docs/x.txt", ""}};
    try {
      rig.precheck.build_execution_plan(escaping, base);
      FAIL();
    } catch (const ServiceError& e) {
      // The code is compared and not the message, so the wording may change freely.
      EXPECT_EQ(e.code(), "EXECUTION_PLAN_PATH_INVALID");
    }
  }
}

TEST_F(PrecheckTest, PreviewText) {
  put_file(base / "a.txt", "a");
  put_file(base / "b.txt", "b");
  fs::create_directories(base / "docs");
  // F001 has a display name and F002 none, which shows both forms of the label in brackets: the
  // name if there is one, otherwise the item id.
  ExecutionPlan p =
      plan({mkdir_action(base / "new")}, {move_action(base / "a.txt", base / "docs/a.txt", "F001", "报告"),
                                          move_action(base / "b.txt", base / "docs/a.txt", "F002")});
  PrecheckResult r = rig.precheck.validate_execution_preconditions(p);
  // The duplicate F002 stays in the numbered list and in the count of 2 moves. The separate skip
  // count of 1 and the closing section tell the user that it won't go ahead.
  EXPECT_EQ(rig.precheck.render_execution_preview(p, r),
            "即将执行以下整理方案：\n\n创建目录：\n- new\n\n移动项目：\n"
            "1. [报告] \"a.txt\" -> \"docs/a.txt\"\n2. [F002] \"b.txt\" -> \"docs/a.txt\"\n\n"
            "统计：\n- 新建目录：1 个\n- 移动项目：2 个\n- 阻断问题：0 个\n- 将跳过：1 个\n\n"
            "将跳过（留在原地）：\n- 计划内多个项目指向同一目标: docs/a.txt");
  // With no skips, both the skip count line and the closing section are left out, while empty
  // lists of folders and moves are still shown with a placeholder entry.
  EXPECT_EQ(rig.precheck.render_execution_preview(plan({}, {}), {}),
            "即将执行以下整理方案：\n\n创建目录：\n- 无\n\n移动项目：\n- 无\n\n"
            "统计：\n- 新建目录：0 个\n- 移动项目：0 个\n- 阻断问题：0 个");
}

}  // namespace
}  // namespace quorvane
