// Plan records: reading with defaults, derived directories, move commands
// and the target-slot helpers.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "backend/organize/plan_records.h"
#include "backend/organize/target_slots.h"

namespace quorvane {
namespace {

// The six moves are traced through one call. "a/b/c.txt" yields "a" and "a/b", "a/d.txt" repeats
// "a" without adding it twice, and "e.txt" has no parent to add. The targets "../x.txt" and
// "/abs/y.txt" contribute nothing. "B" coming last shows that the result is not in plain byte
// order, which would put capitals first.
TEST(PlanModels, DirectoriesAreDerivedFromCleanTargets) {
  std::vector<PlanMove> moves = {{"c.txt", "a/b/c.txt", ""}, {"d.txt", "a/d.txt", ""},    {"e.txt", "e.txt", ""},
                                 {"x.txt", "../x.txt", ""},  {"y.txt", "/abs/y.txt", ""}, {"z", "B/z", ""}};
  EXPECT_EQ(derive_directories_from_moves(moves), (std::vector<std::string>{"a", "a/b", "B"}));
}

TEST(PlanModels, PendingPlanNeverTrustsStoredDirectories) {
  // The stored "Stale" is replaced by "Docs", worked out from the one usable move. The text entry
  // "junk" is dropped instead of failing the read, and a null summary reads as an empty string.
  auto plan = PendingPlan::from_dict(Json::parse(
      R"({"directories": ["Stale"], "moves": [{"source": "a.txt", "target": "Docs/a.txt"}, "junk"],
          "unresolved_items": ["b.txt"], "summary": null, "extra": 1})"));
  EXPECT_EQ(plan.directories, std::vector<std::string>{"Docs"});
  ASSERT_EQ(plan.moves.size(), 1u);
  EXPECT_EQ(plan.moves[0].raw, "");
  EXPECT_EQ(plan.summary, "");
  EXPECT_FALSE(plan.is_empty());

  // Emptiness ignores unresolved items: a plan holding only "b.txt" there still counts as empty,
  // while the plan above has a move and does not.
  PendingPlan only_unresolved;
  only_unresolved.unresolved_items = {"b.txt"};
  EXPECT_TRUE(only_unresolved.is_empty());

  // A final plan keeps its stored list even when no move uses it, so validation can still report
  // folders that are unused.
  auto final_plan = FinalPlan::from_dict(Json::parse(R"({"directories": ["Stale"], "moves": []})"));
  EXPECT_EQ(final_plan.directories, std::vector<std::string>{"Stale"});
}

TEST(PlanModels, RenameKeysAndMoveCommands) {
  // The JSON keys are "from" and "to". Keys spelled like the C++ fields are ignored, which leaves
  // both names empty.
  auto rename = PlanDirectoryRename::from_dict(Json::parse(R"({"from_name": "a", "to_name": "b"})"));
  EXPECT_EQ(rename.from_name, "");
  EXPECT_EQ(rename.to_name, "");
  auto diff = PlanDiff::from_dict(Json::parse(R"({"directory_renames": [{"from": "A", "to": "B"}],
      "move_updates": [{"source": "x", "target": "B/x"}], "unresolved_adds": ["y"]})"));
  EXPECT_EQ(diff.directory_renames[0].to_name, "B");
  EXPECT_EQ(diff.to_dict()["directory_renames"][0].dump(), R"({"from":"A","to":"B"})");

  EXPECT_EQ((PlanMove{"a.txt", "Docs/a.txt", ""}).to_move_command(), R"(MOVE "a.txt" "Docs/a.txt")");
  // A non-empty raw text is returned as it stands, and source and target are then not consulted.
  EXPECT_EQ((PlanMove{"a.txt", "Docs/a.txt", "MOVE raw"}).to_move_command(), "MOVE raw");
  EXPECT_EQ(PlanDisplayRequest{}.to_dict().dump(), R"({"focus":"summary","summary":"","reason":""})");
}

TEST(TargetSlots, ReviewTestAndLabels) {
  // The label comes from the relpath first, then the display name, then the slot id, and is
  // trimmed. The choice precedes the trimming, so a relpath of three spaces still wins over "Docs"
  // and gives an empty label. A slot that is not an object is no review slot and has no label.
  struct Case {
    const char* slot;
    bool review;
    const char* label;
  } cases[] = {
      {R"({"slot_id": "Review"})", true, "Review"},
      {R"({"slot_id": "D001", "kind": "REVIEW "})", true, "D001"},
      {R"({"slot_id": "D001", "is_review": true, "relpath": "R"})", true, "R"},
      {R"({"slot_id": "D002", "relpath": "   ", "display_name": "Docs"})", false, ""},
      {R"({"slot_id": "D003", "display_name": " Docs "})", false, "Docs"},
      {R"("Review")", false, ""},
  };
  for (const auto& c : cases) {
    Json slot = Json::parse(c.slot);
    EXPECT_EQ(is_review_slot(slot), c.review) << c.slot;
    EXPECT_EQ(slot_label(slot), c.label) << c.slot;
  }
  Json list = Json::parse(R"([{"slot_id": "D001"}, {"slot_id": "Review"}, {"slot_id": "D002"}])");
  EXPECT_EQ(directory_target_slots(list).dump(), R"([{"slot_id":"D001"},{"slot_id":"D002"}])");
}

}  // namespace
}  // namespace quorvane
