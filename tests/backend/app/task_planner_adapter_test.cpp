/*
 * Checks the conversion between a plan, which names paths, and a task, which maps source ids to
 * target slots. One direction turns each move's folder into a slot and a status, the other
 * rebuilds paths from the mappings. Manual assignments and their undoing work on the same
 * mappings, so their bookkeeping has to survive a new plan. The adapter returns changed tasks and
 * leaves the given one alone, which lets the tests chain calls and compare with the starting task.
 */
#include "backend/app/planning/task_planner_adapter.h"

#include <gtest/gtest.h>

#include "backend/domain/task_records.h"
#include "backend/organize/plan_records.h"
#include "backend/shared/errors.h"
#include "tests/support/temp_dir.h"

namespace quorvane {
namespace {

// Makes time stamps predictable: this instant appears as 2023-11-14T22:13:20+00:00 in the override
// test.
class FixedClock final : public Clock {
 public:
  TimePoint now() const override { return TimePoint(std::chrono::seconds(1'700'000'000)); }
};

SourceRef source(const std::string& id, const std::string& relpath, const std::string& origin) {
  SourceRef s;
  s.ref_id = id;
  // Without a slash rfind returns npos, and adding 1 wraps it to 0, so the whole path becomes the
  // name. "s1/keep.txt" gives "keep.txt".
  s.display_name = relpath.substr(relpath.rfind('/') + 1);
  s.entry_type = "file";
  s.origin = origin;
  s.relpath = relpath;
  s.suggested_purpose = "purpose of " + relpath;
  s.confidence = 0.5;
  return s;
}

MappingEntry mapping(const std::string& ref, const std::string& slot, const std::string& status) {
  MappingEntry m;
  m.source_ref_id = ref;
  m.target_slot_id = slot;
  m.status = status;
  return m;
}

// Provides three files directly in the session folder and one slot, D001, for a "Finance" folder
// that exists on disk. Tests add their own mappings; new slots therefore start at D002.
class AdapterTest : public ::testing::Test {
 protected:
  AdapterTest() {
    std::filesystem::create_directories(dir.path() / "Finance");
    base = dir.path().string();
    task.task_id = "t";
    task.sources = {source("F001", "a.pdf", base), source("F002", "b.txt", base), source("F003", "c.jpg", base)};
    TargetSlot finance;
    finance.slot_id = "D001";
    finance.display_name = "Finance";
    finance.real_path = (dir.path() / "Finance").string();
    task.targets = {finance};
  }
  PendingPlan plan(std::vector<PlanMove> moves, std::vector<std::string> unresolved = {}) {
    PendingPlan p;
    p.moves = std::move(moves);
    p.unresolved_items = std::move(unresolved);
    return p;
  }
  // Returns a reference into the given task, so that task must be a named object that outlives the
  // result. It throws when there is no mapping, so a test does not go on with a wrong entry.
  const MappingEntry& of(const OrganizeTask& t, const std::string& ref) {
    for (auto& m : t.mappings)
      if (m.source_ref_id == ref) return m;
    throw std::runtime_error("no mapping for " + ref);
  }

  testing::TempDir dir;
  std::string base;
  FixedClock clock;
  OrganizeTask task;
};

TEST_F(AdapterTest, PlanToMappingsTable) {
  // Each row gives one move of a.pdf and the slot and status expected for it. Strict mode matters
  // for folders without a slot: "Docs/Tax" becomes D002 when not strict, while "Docs" in strict
  // mode ends in Review as unresolved. An item listed as unresolved keeps its slot if the move
  // names one and falls back to Review if it would stay in place.
  struct Case {
    const char* name;
    bool strict;
    PlanMove move;
    std::vector<std::string> unresolved;
    std::string slot, status;
  };
  for (auto& c : std::vector<Case>{
           {"existing slot", false, {"a.pdf", "Finance/a.pdf", ""}, {}, "D001", "assigned"},
           {"review", false, {"a.pdf", "Review/a.pdf", ""}, {}, "Review", "review"},
           {"stays in place", false, {"a.pdf", "a.pdf", ""}, {}, "", "skipped"},
           {"new folder", false, {"a.pdf", "Docs/Tax/a.pdf", ""}, {}, "D002", "assigned"},
           {"strict unknown folder", true, {"a.pdf", "Docs/a.pdf", ""}, {}, "Review", "unresolved"},
           {"unresolved keeps slot", true, {"a.pdf", "Finance/a.pdf", ""}, {"a.pdf"}, "D001", "unresolved"},
           {"unresolved without folder", false, {"a.pdf", "a.pdf", ""}, {"a.pdf"}, "Review", "unresolved"},
           {"backslashes", false, {"a.pdf", "Finance\\a.pdf", ""}, {}, "D001", "assigned"},
           // Slots outside the session folder (or the folder itself) come as absolute targets.
           {"absolute into a slot", true, {"a.pdf", base + "/Finance/a.pdf", ""}, {}, "D001", "assigned"},
           {"absolute at its own place", true, {"a.pdf", base + "/a.pdf", ""}, {}, "", "skipped"},
       }) {
    TaskPlannerAdapter adapter(base, clock, c.strict);
    OrganizeTask out = adapter.apply_pending_plan(task, plan({c.move}, c.unresolved));
    ASSERT_EQ(out.mappings.size(), 1u) << c.name;
    EXPECT_EQ(out.mappings[0].target_slot_id, c.slot) << c.name;
    EXPECT_EQ(out.mappings[0].status, c.status) << c.name;
    // The moves leave their third field empty, so the reason comes from the source's
    // suggested_purpose.
    EXPECT_EQ(out.mappings[0].reason, "purpose of a.pdf") << c.name;
    EXPECT_TRUE(task.mappings.empty()) << "the given task is not changed";
  }
  TaskPlannerAdapter adapter(base, clock);
  OrganizeTask out = adapter.apply_pending_plan(task, plan({{"a.pdf", "Docs/Tax/a.pdf", ""}}));
  // "Docs/Tax" adds one slot named after its last part, not one per level, so there are two slots
  // with Finance.
  ASSERT_EQ(out.targets.size(), 2u);
  EXPECT_EQ(out.targets[1].display_name, "Tax");
  EXPECT_EQ(out.targets[1].depth, 1);
  EXPECT_TRUE(out.targets[1].is_new);

  // With several sources a path starts with its source's alias: a target
  // equal to it still stays, it is no move into a folder named like the alias.
  OrganizeTask several = task;
  SourceRef kept = source("F004", "s1/keep.txt", base + "/s1");
  // The plan knows the file as "s1/keep.txt", but within its own source it is just "keep.txt".
  kept.origin_relpath = "keep.txt";
  several.sources = {kept};
  for (const bool unresolved : {false, true}) {
    const std::vector<std::string> open =
        unresolved ? std::vector<std::string>{"s1/keep.txt"} : std::vector<std::string>{};
    out = adapter.apply_pending_plan(several, plan({{"s1/keep.txt", "s1/keep.txt", ""}}, open));
    ASSERT_EQ(out.mappings.size(), 1u);
    EXPECT_EQ(out.mappings[0].target_slot_id, unresolved ? "Review" : "");
    EXPECT_EQ(out.mappings[0].status, unresolved ? "unresolved" : "skipped");
    EXPECT_EQ(out.targets.size(), 1u) << "no slot for the alias folder";
  }
}

// The mappings are rebuilt from the plan, in the order of the sources and not of the earlier
// mappings. What a user changed by hand is carried over by source id.
TEST_F(AdapterTest, PlanReplacesMappingsInSourceOrderAndCarriesBookkeeping) {
  MappingEntry overridden = mapping("F002", "D001", "assigned");
  overridden.user_overridden = true;
  overridden.original_target_slot_id = "Review";
  overridden.original_status = "review";
  overridden.overridden_at = "2024-01-01T00:00:00+00:00";
  overridden.reason = "kept";
  task.mappings = {overridden, mapping("F001", "D001", "assigned")};
  TaskPlannerAdapter adapter(base, clock);
  // c.jpg is unresolved with no move; a.pdf is not mentioned and loses its mapping.
  OrganizeTask out = adapter.apply_pending_plan(task, plan({{"b.txt", "Finance/b.txt", ""}}, {"c.jpg"}));
  ASSERT_EQ(out.mappings.size(), 2u);
  EXPECT_EQ(out.mappings[0].source_ref_id, "F002");
  // The earlier reason wins over the source's suggested purpose, which would read "purpose of
  // b.txt".
  EXPECT_EQ(out.mappings[0].reason, "kept");
  EXPECT_TRUE(out.mappings[0].user_overridden);
  EXPECT_EQ(out.mappings[0].original_status, "review");
  EXPECT_EQ(out.mappings[1].source_ref_id, "F003");
  EXPECT_EQ(out.mappings[1].target_slot_id, "Review");
  EXPECT_EQ(out.mappings[1].status, "unresolved");
}

TEST_F(AdapterTest, TaskToPendingPlan) {
  // Given out of source order on purpose; the moves below must come back as F001, F002, F003.
  task.mappings = {mapping("F003", "Review", "review"), mapping("F001", "D001", "unresolved"),
                   mapping("F002", "", "skipped")};
  TaskPlannerAdapter adapter(base, clock);
  PendingPlan p = adapter.to_pending_plan(task);
  ASSERT_EQ(p.moves.size(), 3u);
  EXPECT_EQ(p.moves[0], (PlanMove{"a.pdf", "Finance/a.pdf", ""}));
  // A skipped item is written as a move onto its own path, which is the same form that reads back
  // as skipped. It adds no entry to the directories.
  EXPECT_EQ(p.moves[1], (PlanMove{"b.txt", "b.txt", ""}));
  EXPECT_EQ(p.moves[2], (PlanMove{"c.jpg", "Review/c.jpg", ""}));
  EXPECT_EQ(p.directories, (std::vector<std::string>{"Finance", "Review"}));
  // The unresolved item still gets its move into Finance; it is listed here as well so that both
  // facts survive the conversion.
  EXPECT_EQ(p.unresolved_items, (std::vector<std::string>{"a.pdf"}));
  EXPECT_TRUE(p.summary.empty());

  // A slot outside the session folder (a profile's folder) gives an absolute
  // target, which converts back to that slot, in strict mode too.
  testing::TempDir elsewhere;
  TargetSlot outside;
  outside.slot_id = "D002";
  outside.display_name = "Photos";
  outside.real_path = (elsewhere.path() / "Photos").string();
  std::filesystem::create_directories(outside.real_path);
  task.targets.push_back(outside);
  task.mappings = {mapping("F003", "D002", "assigned")};
  TaskPlannerAdapter strict(base, clock, true);
  p = strict.to_pending_plan(task);
  ASSERT_EQ(p.moves.size(), 1u);
  EXPECT_EQ(p.moves[0].target, (elsewhere.path() / "Photos/c.jpg").generic_string());
  // The absolute target has to match the slot's real_path again. Were it treated as an unknown
  // folder, strict mode would send the file to Review instead of D002.
  OrganizeTask back = strict.apply_pending_plan(task, p);
  EXPECT_EQ(back.mappings, task.mappings);
}

// An accepted conflict name is an item's own name plus a number, such as "a (2).pdf" for "a.pdf".
// It is taken over from the previous plan only while the item stays in the same folder.
TEST_F(AdapterTest, AcceptedConflictNamesSurviveTheNextConversion) {
  task.sources.push_back(source("F004", "notes", base));
  // The second whole folder called photos, named by its alias in the plan.
  task.sources.push_back(source("F005", "photos_2", base));
  task.sources.back().origin_relpath = "photos";
  task.mappings = {mapping("F001", "D001", "assigned"), mapping("F004", "D001", "assigned"),
                   mapping("F002", "D001", "assigned"), mapping("F005", "D001", "assigned")};
  // The number stands before the extension in "a (2).pdf" and at the end of "notes (3)", which has
  // none. "other.txt" is not derived from "b.txt". "photos (2)" has to be compared with the
  // folder's own name "photos", since against the alias "photos_2" it would not match.
  PendingPlan previous = plan({{"a.pdf", "Finance/a (2).pdf", ""},
                               {"notes", "Finance/notes (3)", ""},
                               {"b.txt", "Finance/other.txt", ""},
                               {"photos_2", "Finance/photos (2)", ""}});
  TaskPlannerAdapter adapter(base, clock);
  // A manual edit of c.jpg must not undo the names accepted for the others.
  OrganizeTask edited = adapter.assign_mapping(task, "c.jpg", "Finance");
  PendingPlan p = adapter.to_pending_plan(edited, &previous);
  // The five moves are again in source order, with c.jpg third although its mapping was added
  // last.
  ASSERT_EQ(p.moves.size(), 5u);
  EXPECT_EQ(p.moves[0].target, "Finance/a (2).pdf");
  EXPECT_EQ(p.moves[1].target, "Finance/b.txt") << "a different name is not a conflict name";
  EXPECT_EQ(p.moves[2].target, "Finance/c.jpg");
  EXPECT_EQ(p.moves[3].target, "Finance/notes (3)");
  EXPECT_EQ(p.moves[4].target, "Finance/photos (2)");
  // Moved elsewhere, the item takes its own name again.
  PendingPlan moved = adapter.to_pending_plan(adapter.assign_mapping(edited, "a.pdf", "Review"), &previous);
  // The earlier name belonged to Finance, and nothing conflicts with it in Review.
  EXPECT_EQ(moved.moves[0].target, "Review/a.pdf");
}

// The first override stores the model's slot and status. A second one must not overwrite them with
// the user's own first choice, or restoring would lead to Docs instead of D001.
TEST_F(AdapterTest, ManualAssignmentKeepsTheModelChoiceUntilRestored) {
  task.mappings = {mapping("F001", "D001", "assigned")};
  TaskPlannerAdapter adapter(base, clock);
  OrganizeTask once = adapter.assign_mapping(task, "a.pdf", "Docs");
  OrganizeTask twice = adapter.assign_mapping(once, "a.pdf", "Archive/");
  const MappingEntry& m = of(twice, "F001");
  EXPECT_EQ(m.status, "assigned");
  EXPECT_TRUE(m.user_overridden);
  EXPECT_EQ(m.original_target_slot_id, "D001");
  EXPECT_EQ(m.original_status, "assigned");
  EXPECT_EQ(m.overridden_at, "2023-11-14T22:13:20+00:00");
  // Finance, Docs and Archive: each unknown folder gets a slot, and the trailing slash of
  // "Archive/" does not reach the name.
  EXPECT_EQ(twice.targets.size(), 3u);
  EXPECT_EQ(twice.targets.back().display_name, "Archive");

  OrganizeTask restored = adapter.restore_ai_mapping(twice, "a.pdf");
  const MappingEntry& r = of(restored, "F001");
  EXPECT_EQ(r.target_slot_id, "D001");
  EXPECT_EQ(r.status, "assigned");
  EXPECT_FALSE(r.user_overridden);
  // All three fields are cleared, so the item counts as never overridden and a second restore
  // would have nothing to return to.
  EXPECT_FALSE(r.original_target_slot_id || r.original_status || r.overridden_at);

  OrganizeTask review = adapter.assign_mapping(task, "a.pdf", "Review");
  EXPECT_EQ(of(review, "F001").target_slot_id, "Review");
  EXPECT_EQ(of(review, "F001").status, "review");
  // An empty folder means the item stays where it is. With false as last argument the previous
  // choice is not recorded, so original_status stays unset.
  OrganizeTask stay = adapter.assign_mapping(task, "a.pdf", "", false);
  EXPECT_EQ(of(stay, "F001").status, "skipped");
  EXPECT_FALSE(of(stay, "F001").original_status);
}

TEST_F(AdapterTest, Refusals) {
  task.mappings = {mapping("F001", "D001", "assigned")};
  TaskPlannerAdapter adapter(base, clock);
  // Turns a refusal into its code and a call that goes through into "none". The return types of a
  // lambda without a declared type must agree, hence the explicit std::string; other exceptions
  // pass through and fail the test.
  auto code = [](auto&& f) {
    try {
      f();
    } catch (const ServiceError& e) {
      return e.code();
    }
    return std::string("none");
  };
  EXPECT_EQ(code([&] { adapter.assign_mapping(task, "missing.txt", "Finance"); }), "ITEM_NOT_FOUND");
  EXPECT_EQ(code([&] { adapter.restore_ai_mapping(task, "missing.txt"); }), "ITEM_NOT_FOUND");
  // b.txt is a known source but has no mapping, which gives the same code as an unknown path.
  // a.pdf has a mapping but no stored earlier choice, hence the different code on the next line.
  EXPECT_EQ(code([&] { adapter.restore_ai_mapping(task, "b.txt"); }), "ITEM_NOT_FOUND");
  EXPECT_EQ(code([&] { adapter.restore_ai_mapping(task, "a.pdf"); }), "AI_SUGGESTION_NOT_FOUND");
  EXPECT_EQ(code([&] { adapter.assign_mapping(task, "a.pdf", "../outside"); }), "TARGET_DIR_OUTSIDE_ROOT");
  EXPECT_EQ(of(task, "F001").target_slot_id, "D001") << "refusals change nothing";
}

}  // namespace
}  // namespace quorvane
