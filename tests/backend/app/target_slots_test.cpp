/*
 * Checks how folders are matched to slot ids such as "D001", and how the target manager uses slots
 * and scan text in incremental sessions. The registry tests share one vector with the registry: it
 * adds slots there, and the tests read, trim or replace the vector directly. The manager tests
 * build slots from a session's stored selection, then filter scan lines of the form "path | type |
 * ..." against chosen targets.
 */
#include "backend/app/targets/target_slot_registry.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "backend/app/targets/target_manager.h"
#include "backend/shared/errors.h"
#include "tests/backend/app/hub_fixture.h"

using namespace quorvane;
using namespace quorvane::testing;

// A slot id is the letter D in either case followed by digits. Anything else, "Review" and the
// empty string included, gives 0, so 0 means "no number" and not a slot.
TEST(TargetSlotRegistry, SlotNumbers) {
  EXPECT_EQ(TargetSlotRegistry::slot_number("D007"), 7);
  EXPECT_EQ(TargetSlotRegistry::slot_number("d7"), 7);
  for (const char* id : {"Review", "D", "DX1", "F001", ""}) EXPECT_EQ(TargetSlotRegistry::slot_number(id), 0) << id;
}

TEST(TargetSlotRegistry, EnsureAndLookUpSlots) {
  TempDir dir;
  const std::string base = dir.path().string();
  std::vector<TargetSlot> slots;
  // The registry keeps working on this vector, not on a copy, which is why later changes to slots
  // take effect without a new registry.
  TargetSlotRegistry registry(base, slots);

  EXPECT_EQ(registry.ensure_slot("Projects/2024"), "D001");
  ASSERT_EQ(slots.size(), 1u);
  EXPECT_EQ(slots[0].display_name, "2024");
  // Depth counts the folders above within the base: "Projects/2024" has one, a top-level folder
  // has none. No separate slot is made for "Projects".
  EXPECT_EQ(slots[0].depth, 1);
  EXPECT_TRUE(slots[0].is_new);
  EXPECT_EQ(slots[0].real_path, base + "/Projects/2024");
  // Separators and the trailing slash are normalised before the lookup, so the same folder does
  // not get a second slot.
  EXPECT_EQ(registry.ensure_slot("Projects\\2024\\"), "D001");
  EXPECT_EQ(registry.ensure_slot(base + "/Projects/2024"), "D001");  // an absolute path of a known slot
  // With true as second argument an unknown folder is not added, and the empty id reports that.
  EXPECT_EQ(registry.ensure_slot("Other", true), "");
  EXPECT_EQ(registry.ensure_slot("Review"), "Review");
  EXPECT_EQ(registry.ensure_slot("  "), "");
  EXPECT_EQ(slots.size(), 1u);
  // A folder that exists gets a slot that is not new.
  std::filesystem::create_directories(dir.path() / "Existing");
  EXPECT_EQ(registry.ensure_slot("Existing"), "D002");
  EXPECT_FALSE(slots.back().is_new);
  // Takes D002 out again so that the count after the refused folders can be compared with 1.
  slots.pop_back();

  // Folders from a plan never become new slots outside the base.
  for (const char* outside : {"../x", "a/../../x", "/etc/x", "C:\\x"}) {
    EXPECT_EQ(registry.ensure_slot(outside), "") << outside;
  }
  EXPECT_EQ(slots.size(), 1u);

  slots = {TargetSlot{"D003", "a", base + "/a", {}, 0, false}, TargetSlot{"D010", "b", "/elsewhere/b/", {}, 0, false}};
  // The next number is one above the highest in use, here 10, so D011. The gaps below are not
  // filled, so the result does not depend on how many slots there are.
  EXPECT_EQ(registry.ensure_slot("c"), "D011");
  EXPECT_EQ(registry.directory_for_slot("D003"), "a");
  EXPECT_EQ(registry.directory_for_slot("D010"), "/elsewhere/b");  // outside: absolute, normalised
  EXPECT_EQ(registry.directory_for_slot("D999"), "");
  EXPECT_EQ(registry.directory_for_slot("Review"), "Review");
}

TEST(TargetManager, IncrementalSlotsComeFromTheSelection) {
  HubFixture f;
  auto session = f.make_session("docs", [](OrganizerSession& s) {
    s.organize_mode = "incremental";
    // The flat form of a selection: ids follow the order of the list, each folder has depth 0, and
    // none counts as new.
    s.incremental_selection = Json{{"target_directories", {"/d/Docs/Work", "/d/Docs/Home"}}};
  });
  auto slots = f.hub.target_manager().target_slots_from_session(session);
  ASSERT_EQ(slots.size(), 2u);
  EXPECT_EQ(slots[0].slot_id, "D001");
  EXPECT_EQ(slots[0].display_name, "Work");
  EXPECT_EQ(slots[1].slot_id, "D002");
  EXPECT_EQ(slots[1].display_name, "Home");
  EXPECT_FALSE(slots[1].is_new);
  EXPECT_EQ(slots[1].depth, 0);

  // The tree form is flattened with the parent before its children: Work is D001, then A is D002
  // and B is D003. The parent also keeps its two children.
  const Json children = Json::array({Json{{"relpath", "Work/A"}}, Json{{"relpath", "Work/B"}}});
  const Json node = {{"relpath", "Work"}, {"name", "Work"}, {"children", children}};
  session.incremental_selection = Json{{"target_directory_tree", Json::array({node})}};
  slots = f.hub.target_manager().target_slots_from_session(session);
  ASSERT_EQ(slots.size(), 3u);
  EXPECT_EQ(slots[0].display_name, "Work");
  EXPECT_EQ(slots[0].children.size(), 2u);
  EXPECT_EQ(slots[1].slot_id, "D002");
  EXPECT_EQ(slots[1].display_name, "A");
  EXPECT_EQ(slots[1].depth, 1);
  EXPECT_EQ(slots[2].real_path, session.target_dir + "/Work/B");
}

TEST(TargetManager, RootOptionsAndThePendingFilter) {
  HubFixture f;
  auto& manager = f.hub.target_manager();
  // Both "dir" and "folder" mark a directory. "Docs/Old" is left out because it is nested, and
  // "x.txt" because it is a file.
  EXPECT_EQ(manager.root_directory_options_from_scan("Photos | dir | p | s\nDocs | folder | p | s\n"
                                                     "Docs/Old | dir | p | s\nx.txt | file | p | s"),
            (std::vector<std::string>{"Photos", "Docs"}));

  const std::string lines = "Work | dir | a | b\nWork/a.txt | file | a | b\n\nb.txt | file | a | b";
  // A target drops its own line and the lines beneath it, so organised content is not offered
  // again. The blank line goes too.
  EXPECT_EQ(manager.filter_incremental_pending_scan_lines(lines, {"Work"}, "/d/Docs"), "b.txt | file | a | b");
  EXPECT_EQ(manager.filter_incremental_pending_scan_lines(lines, {"/d/Docs/Work/"}, "/d/Docs"), "b.txt | file | a | b");
  // A target elsewhere that only shares the name keeps the source folder;
  // so does the session folder itself (or one holding it) as a target.
  for (const char* target : {"/e/Archive/Work", "/d/Docs", "/d/Docs/", "/d"}) {
    EXPECT_EQ(manager.filter_incremental_pending_scan_lines(lines, {target}, "/d/Docs"),
              "Work | dir | a | b\nWork/a.txt | file | a | b\nb.txt | file | a | b")
        << target;
  }
  // The session folder as a target has no effect of its own, and it does not stop "Work" from
  // filtering.
  EXPECT_EQ(manager.filter_incremental_pending_scan_lines(lines, {"/d/Docs", "Work"}, "/d/Docs"),
            "b.txt | file | a | b");
}

TEST(TargetManager, SelectionPendingAfterAScan) {
  HubFixture f;
  auto session = f.make_session("docs", [](OrganizerSession& s) {
    s.organize_mode = "incremental";
    s.destination_index_depth = 7;
    // Trimming and dropping the trailing slash make the first two equal, and the empty one is
    // discarded, so one target remains below. The depth of 7 is likewise brought down to 3.
    s.selected_target_directories = {"Photos/", " Photos", ""};
  });
  f.hub.target_manager().set_incremental_selection_pending(session, "Photos | dir | p | s\nx | file | p | s");
  const Json& selection = session.incremental_selection;
  EXPECT_EQ(selection["status"], "ready");
  EXPECT_EQ(selection["destination_index_depth"], 3);
  EXPECT_EQ(selection["root_directory_options"], Json::array({"Photos"}));
  EXPECT_EQ(selection["target_directories"].size(), 1u);
  EXPECT_EQ(selection["source_scan_completed"], false);
}
