/*
 * Checks how scan lines and a pending plan become an organize task, how target folders are
 * resolved or refused, how session inputs are normalised and how the source tree is ordered. The
 * task tests store a session through the hub fixture, build the task from it and compare sources,
 * target slots and mappings; saving and loading between builds shows which identifiers persist.
 * The resolver and placement tests work mainly from tables of inputs and expected ServiceError
 * codes.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "backend/app/sessions/organizer_session_service.h"
#include "backend/app/sessions/session_inputs.h"
#include "backend/shared/errors.h"
#include "tests/backend/app/hub_fixture.h"

using namespace quorvane;
using namespace quorvane::testing;

namespace {

PlanMove move(const std::string& source, const std::string& target) { return PlanMove{source, target, ""}; }

// Puts source ids and slot ids into one map: sources under their relative path, slots under the
// last component of their real path, so Docs/Papers is found as "Papers". Two slots with the same
// folder name, or a slot named like a top-level source, would overwrite each other, so plans
// checked with this helper need distinct names.
std::map<std::string, std::string> ids_by_path(const OrganizeTask& task) {
  std::map<std::string, std::string> ids;
  for (const auto& s : task.sources) ids[s.relpath] = s.ref_id;
  for (const auto& t : task.targets) ids[std::filesystem::path(t.real_path).filename().string()] = t.slot_id;
  return ids;
}

// Joins each mapping to its source through the ref id and stores (target slot id, status) under
// the source's relative path. An unknown ref id ends up under the empty key, because operator[]
// inserts an empty string, and a later at() on the expected path then throws.
std::map<std::string, std::pair<std::string, std::string>> mapping_by_source(const OrganizeTask& task) {
  std::map<std::string, std::string> path_of;
  for (const auto& s : task.sources) path_of[s.ref_id] = s.relpath;
  std::map<std::string, std::pair<std::string, std::string>> out;
  for (const auto& m : task.mappings) out[path_of[m.source_ref_id]] = {m.target_slot_id, m.status};
  return out;
}

}  // namespace

TEST(OrganizeTask, IdsStayStableBetweenBuildsAndAfterARename) {
  HubFixture f;
  // The folder name is both the source and the last part of the target, so plan_for("photos")
  // moves photos to Media/photos. The first two moves are the same in both calls, which leaves the
  // rename as the one difference between the plans.
  auto plan_for = [](const std::string& folder) {
    return PendingPlanPayload::from_plan(
        PendingPlan{{},
                    {move("a.txt", "Docs/a.txt"), move("b.pdf", "Docs/Papers/b.pdf"), move(folder, "Media/" + folder)},
                    {},
                    {},
                    ""});
  };
  auto session = f.make_session("inbox", [&](OrganizerSession& s) {
    // The order matters: a.txt, b.pdf and photos are numbered F001, F002 and F003 by their place
    // in these lines.
    s.scan_lines = "a.txt | file | p | s\nb.pdf | file | p | s\nphotos | dir | p | s";
    s.pending_plan = plan_for("photos");
  });
  f.hub.source_manager().ensure_planner_items(session);  // as the end of a scan does
  auto first = f.planning_port().build_organize_task(session, nullptr);
  // The reload further down reads what is saved here, so equal ids there show that they survive
  // storage and not just the life of this object.
  f.planning_port().save(session);
  const auto ids = ids_by_path(first);
  EXPECT_EQ(ids.at("a.txt"), "F001");
  EXPECT_EQ(ids.at("photos"), "F003");
  // Stops the test here if a slot is missing, since the at() calls below would throw instead of
  // reporting it. Papers is nested in Docs, yet both need a slot of their own.
  ASSERT_TRUE(ids.count("Docs") && ids.count("Papers") && ids.count("Media"));
  std::map<std::string, std::string> relpaths;
  for (const auto& slot : f.planning_port().target_slot_payloads_from_task(session, first)) {
    relpaths[slot["slot_id"]] = slot["relpath"];
    EXPECT_EQ(slot["kind"], "directory");
  }
  // A slot's relpath is the whole path below the session folder, although ids_by_path knows the
  // slot by its last component.
  EXPECT_EQ(relpaths.at(ids.at("Papers")), "Docs/Papers");

  // Built again from the stored session: the same identifiers.
  auto reloaded = f.hub.load(session.session_id);
  auto second = f.planning_port().build_organize_task(reloaded, nullptr);
  EXPECT_EQ(ids_by_path(second), ids);
  // Compares slot id and status together, so a file that moved to another slot would show even if
  // the set of ids stayed equal.
  EXPECT_EQ(mapping_by_source(second).at("b.pdf"), mapping_by_source(first).at("b.pdf"));

  // A source folder is renamed and the session rescanned: the others keep
  // their identifiers and the renamed folder never takes over F003.
  reloaded.scan_lines = "a.txt | file | p | s\nb.pdf | file | p | s\npictures | dir | p | s";
  // The plan has to name the new folder too, or its third move would refer to a source the rescan
  // no longer lists. With the task state cleared, the third build cannot simply copy its ids from
  // the earlier task.
  reloaded.pending_plan = plan_for("pictures");
  reloaded.task_state.reset();
  f.hub.source_manager().ensure_planner_items(reloaded);
  auto third = f.planning_port().build_organize_task(reloaded, nullptr);
  f.planning_port().save(reloaded);
  auto after = ids_by_path(third);
  EXPECT_EQ(after.at("a.txt"), "F001");
  EXPECT_EQ(after.at("b.pdf"), "F002");
  // The new number goes past the highest one used instead of filling the gap: F001, F002, F004. An
  // old reference to F003 therefore cannot come to mean a different folder.
  EXPECT_EQ(after.at("pictures"), "F004");
  EXPECT_FALSE(after.count("photos"));
  for (const char* folder : {"Docs", "Papers", "Media"}) EXPECT_EQ(after.at(folder), ids.at(folder)) << folder;

  // The state after the rename must also survive a save and a load, including the new F004.
  auto again = f.hub.load(session.session_id);
  EXPECT_EQ(ids_by_path(f.planning_port().build_organize_task(again, nullptr)), after);
}

// One plan with six moves covers the possible outcomes side by side: into the review area, onto
// itself, into a folder but listed as undecided, and three ways out of the session folder.
TEST(OrganizeTask, MappingsOfAPlan) {
  HubFixture f;
  auto session = f.make_session("inbox", [](OrganizerSession& s) {
    s.scan_lines =
        "x.pdf | file | 账单 | s\ny.txt | file | p | s\nz.txt | file | p | s\nu.txt | file | p | s\n"
        "w.txt | file | p | s\nv.txt | file | p | s";
    // z.txt has a normal move into Docs but is also listed in the fourth member, and that listing
    // decides its status. "a/../../v.txt" enters one folder and leaves two, so it ends one level
    // above the session folder, just like a plain "../".
    s.pending_plan = PendingPlanPayload::from_plan(
        PendingPlan{{},
                    {move("x.pdf", "Review/x.pdf"), move("y.txt", "y.txt"), move("z.txt", "Docs/z.txt"),
                     move("u.txt", "../outside/u.txt"), move("w.txt", "/etc/w.txt"), move("v.txt", "a/../../v.txt")},
                    {},
                    {"z.txt"},
                    ""});
  });
  auto task = f.planning_port().build_organize_task(session, nullptr);
  auto mappings = mapping_by_source(task);
  EXPECT_EQ(mappings.at("x.pdf"), std::make_pair(std::string("Review"), std::string("review")));
  // Source and target are the same path, so there is nothing to move: the slot id is empty and the
  // status is "skipped".
  EXPECT_EQ(mappings.at("y.txt"), std::make_pair(std::string(""), std::string("skipped")));
  EXPECT_EQ(mappings.at("z.txt").second, "unresolved");
  // An undecided file keeps the slot its move named. The id is generated, so the test asks just
  // that there is one.
  EXPECT_FALSE(mappings.at("z.txt").first.empty());
  // Folders a model names outside the session never become slots.
  for (const char* refused : {"u.txt", "w.txt", "v.txt"}) {
    // The files are not lost when their target is refused: they are pointed at Review but marked
    // "unresolved", which sets them apart from x.pdf, whose plan really chose Review.
    EXPECT_EQ(mappings.at(refused), std::make_pair(std::string("Review"), std::string("unresolved"))) << refused;
  }
  for (const auto& target : task.targets) {
    // The added slash matters: without it a sibling such as "inbox2" would pass as lying inside
    // "inbox".
    EXPECT_TRUE(target.real_path.starts_with(session.target_dir + "/")) << target.real_path;
  }
  // The reason comes from the third field of the x.pdf scan line, as the move itself was built
  // with an empty third field.
  EXPECT_EQ(task.mappings[0].reason, "账单");
  EXPECT_EQ(task.phase, "setup");
}

TEST(TargetResolver, HandPickedTargets) {
  HubFixture f;
  auto session = f.make_session("work", [&](OrganizerSession& s) {
    // New folders go below Sorted instead of directly into the session folder. The second member
    // stays empty, and the review folder is then derived from the first, as Sorted/Review shows
    // below.
    s.placement = PlacementPayload{s.target_dir + "/Sorted", ""};
  });
  auto& resolver = f.hub.target_resolver();
  // An empty plan supplies no slots, so a slot id such as D042 cannot be found through it.
  const PendingPlan plan;
  struct Case {
    const char* dir;
    const char* code;
  };
  // POSIX path rules take "C:\\x" and "D:" for ordinary relative names, so drive forms have to be
  // recognised from the text. "a/../../x" starts inside the root but nets out to "../x". Review is
  // refused as a typed folder, with or without a subfolder.
  const Case refusals[] = {
      {"C:\\x", "ABSOLUTE_TARGET_DIR_NOT_ALLOWED"},      {"D:", "ABSOLUTE_TARGET_DIR_NOT_ALLOWED"},
      {"/docs", "ABSOLUTE_TARGET_DIR_NOT_ALLOWED"},      {"../x", "TARGET_DIR_OUTSIDE_ROOT"},
      {"a/../../x", "TARGET_DIR_OUTSIDE_ROOT"},          {"Review", "REVIEW_SUBDIRECTORY_NOT_ALLOWED"},
      {"Review/sub", "REVIEW_SUBDIRECTORY_NOT_ALLOWED"},
  };
  for (const auto& c : refusals) {
    try {
      resolver.normalized_target(session, plan, std::string(c.dir), std::nullopt);
      // Reached when the call returns normally, which means the folder was accepted; without this
      // line such a case would pass unnoticed.
      ADD_FAILURE() << c.dir;
    } catch (const ServiceError& e) {
      EXPECT_EQ(e.code(), c.code) << c.dir;
    }
  }
  // The "." part, the doubled slash and the trailing slash all drop out, giving a/b/c, which is
  // then joined to the Sorted root.
  auto folded = resolver.normalized_target(session, plan, std::string("a/./b//c/"), std::nullopt);
  EXPECT_EQ(folded.kind, "new_dir");
  EXPECT_EQ(folded.normalized_dir, "a/b/c");
  EXPECT_EQ(folded.absolute_dir, session.target_dir + "/Sorted/a/b/c");
  // "a/.." folds to nothing and so names the root itself. That is a valid answer of kind "none",
  // not an error.
  EXPECT_EQ(resolver.normalized_target(session, plan, std::string("a/.."), std::nullopt).kind, "none");
  // With neither folder nor slot given, the last argument alone selects the review area.
  auto review = resolver.normalized_target(session, plan, std::nullopt, std::nullopt, true);
  EXPECT_EQ(review.absolute_dir, session.target_dir + "/Sorted/Review");
  EXPECT_EQ(review.target_slot_id, "Review");
  try {
    resolver.normalized_target(session, plan, std::nullopt, std::string("D042"));
    ADD_FAILURE();
  } catch (const ServiceError& e) {
    EXPECT_EQ(e.code(), "TARGET_SLOT_NOT_FOUND");
    EXPECT_EQ(e.kind(), ErrorKind::NotFound);
  }
  // The same word that was refused as a folder is accepted as a slot id, so the review area is
  // reached by slot or by flag, not by typing its path.
  EXPECT_EQ(resolver.normalized_target(session, plan, std::nullopt, std::string("Review")).kind, "review");
}

TEST(TargetResolver, IncrementalTargetsMustBeChosen) {
  HubFixture f;
  auto session = f.make_session("docs", [&](OrganizerSession& s) {
    s.organize_mode = "incremental";
    // In incremental mode this list is the set of folders that may receive files; here it holds
    // one absolute path.
    s.incremental_selection = Json{{"target_directories", {s.target_dir + "/Work"}}};
  });
  auto& resolver = f.hub.target_resolver();
  const Json selection = f.hub.target_manager().incremental_selection_snapshot(session);
  EXPECT_TRUE(resolver.validate_incremental_target_dir(session, session.target_dir + "/Work", &selection));
  EXPECT_TRUE(resolver.validate_incremental_target_dir(session, "Work", &selection));  // same folder
  // A match needs the chosen folder itself: being below Work is not enough.
  EXPECT_FALSE(resolver.validate_incremental_target_dir(session, session.target_dir + "/Work/2024", &selection));
  // An empty folder names no target, so there is nothing to refuse.
  EXPECT_TRUE(resolver.validate_incremental_target_dir(session, "", &selection));
  try {
    // The same rule must hold when a target comes in through normalized_target, where a refusal is
    // thrown instead of returned as false.
    resolver.normalized_target(session, PendingPlan{}, std::string("Other"), std::nullopt);
    ADD_FAILURE();
  } catch (const ServiceError& e) {
    EXPECT_EQ(e.code(), "INCREMENTAL_TARGET_NOT_ALLOWED");
  }
  // The root the review area comes from lies elsewhere: a relative folder
  // is still the session folder's own, as the picked folders and the slots
  // name them.
  session.placement.new_directory_root = f.dir.path().string() + "/sorted";
  // If "Work" were joined to the new root it would become sorted/Work and no longer match the
  // selection; it has to stay target_dir/Work in both calls.
  EXPECT_TRUE(resolver.validate_incremental_target_dir(session, "Work", &selection));
  EXPECT_EQ(resolver.resolve_target_real_path(session, "Work"), session.target_dir + "/Work");
}

// Table of placements and the error code each one gives, where an empty code means accepted. Most
// rows leave the other inputs empty, and empty inputs are passed over, so a row shows the rule for
// the path it does give.
TEST(SessionInputs, PlacementSafetyRefusals) {
  HubFixture f;
  const std::string base = f.dir.path().string();
  struct Case {
    std::string output, new_root, review;
    std::vector<std::string> targets;
    std::string code;
  };
  // base/project/output and its ancestor base both give the project code while the sibling
  // base/out passes, so the check looks at folders around the project as well as inside it. The
  // last row fails because the review folder base/s/Check lies within the new-directory root
  // base/s.
  const Case cases[] = {
      {base + "/out", base + "/out", "", {}, ""},
      {"out", "", "", {}, "TARGET_PATH_RELATIVE"},
      {"", "Sorted", "", {}, "TARGET_PATH_RELATIVE"},
      {"", base + "/s", "rel/review", {}, "TARGET_PATH_RELATIVE"},
      {"", "/", "", {}, "TARGET_PATH_DRIVE_ROOT"},
      {"", base + "/s", "/etc/review", {}, "TARGET_PATH_SYSTEM_PROTECTED"},
      {"", "", "", {"/usr/share"}, "TARGET_PATH_SYSTEM_PROTECTED"},
      {"", "", "", {base + "/project/output"}, "TARGET_PATH_PROJECT_ROOT"},
      {base, "", "", {}, "TARGET_PATH_PROJECT_ROOT"},
      {"", base + "/s", base + "/s/Check", {}, "REVIEW_ROOT_CONFLICT"},
  };
  for (const auto& c : cases) {
    // Stays empty unless the call throws, which is how an accepted row equals its empty expected
    // code.
    std::string got;
    try {
      f.orchestrator_port().ensure_safe_placement(c.output, c.new_root, c.review, c.targets);
    } catch (const ServiceError& e) {
      got = e.code();
      EXPECT_EQ(e.kind(), ErrorKind::InvalidInput);
    }
    EXPECT_EQ(got, c.code) << c.output << "|" << c.new_root << "|" << c.review;
  }
}

TEST(SessionInputs, NormalisersAndTitles) {
  // The depth is held to 1 to 3 with 2 as the default. Zero counts as not set and gives 2, whereas
  // -4 is a real number below the range and is raised to 1.
  EXPECT_EQ(normalize_destination_index_depth(Json("abc")), 2);
  EXPECT_EQ(normalize_destination_index_depth(Json(0)), 2);
  EXPECT_EQ(normalize_destination_index_depth(Json(7)), 3);
  EXPECT_EQ(normalize_destination_index_depth(Json(-4)), 1);
  EXPECT_EQ(normalize_organize_mode(" Incremental "), "incremental");
  EXPECT_EQ(normalize_organize_method("other"), "categorize_into_new_structure");

  // Five entries shrink to two: the unknown type and the empty path are dropped, and "/d/work/"
  // equals "/d/work" once its slash is gone. Of the two duplicates the later one stays, with its
  // atomic mode and its later place, which is why a.txt comes first.
  const Json raw = Json::array({{{"source_type", "directory"}, {"path", "/d/work/"}},
                                {{"source_type", "link"}, {"path", "/d/x"}},
                                {{"source_type", "file"}, {"path", ""}},
                                {{"source_type", "file"}, {"path", "/d/a.txt"}},
                                {{"source_type", "directory"}, {"path", "/d/work"}, {"directory_mode", "atomic"}}});
  auto sources = normalize_source_collection(raw);
  ASSERT_EQ(sources.size(), 2u);
  EXPECT_EQ(sources[0].path, "/d/a.txt");
  EXPECT_EQ(sources[1].path, "/d/work");
  EXPECT_EQ(sources[1].normalized_directory_mode(), "atomic");

  OrganizerSession session;
  session.target_dir = "/d/work";
  EXPECT_EQ(session_title_for(session), "work");
  // A drive root has no last component to use as a name, so the title is the root itself with an
  // upper-case letter.
  session.source_collection = {{"directory", "d:\\", "contents"}};
  EXPECT_EQ(session_title_for(session), "D:\\");
  // With several sources the title takes the first one's name and adds the total, which includes
  // that first one.
  session.source_collection = {{"directory", "/x/照片", "contents"}, {"file", "/x/a", {}}, {"file", "/x/b", {}}};
  EXPECT_EQ(session_title_for(session), "照片 等 3 项");
  // target_dir is still /d/work, yet the title is not "work": once there are sources the folder is
  // no longer consulted, and a blank path leads to the fixed fallback.
  session.source_collection = {{"directory", "  ", "contents"}};
  EXPECT_EQ(session_title_for(session), "当前任务");

  TempDir dir;
  RealFileSystem fs;
  std::filesystem::create_directories(dir / "work/proj");
  std::filesystem::create_directories(dir / "work/project");
  const std::string w = dir.path().string() + "/work";
  // proj and project share the text "proj", so comparing characters instead of path components
  // would wrongly give work/proj as the common folder.
  EXPECT_EQ(derive_session_root_dir(
                fs, {{"directory", w + "/proj", "contents"}, {"directory", w + "/project", "contents"}}, ""),
            std::filesystem::path(w));
  // For a single file the root is its parent folder. b.txt is not created here; an explicit root
  // in the last argument takes precedence, and with no sources and no root the call throws.
  EXPECT_EQ(derive_session_root_dir(fs, {{"file", w + "/proj/b.txt", {}}}, ""), std::filesystem::path(w + "/proj"));
  EXPECT_EQ(derive_session_root_dir(fs, {{"file", w + "/proj/b.txt", {}}}, w), std::filesystem::path(w));
  EXPECT_THROW(derive_session_root_dir(fs, {}, ""), ServiceError);
}

// Shallow entries first, then by path regardless of case (ties keep the
// scan's order); a line without a type takes its planner item's.
TEST(SourceManager, SourceTreeOrderAndTypes) {
  HubFixture f;
  auto session = f.make_session("inbox");
  const std::string lines =
      "b/c.txt | file | p | s\nZed.txt | file | p | s\nalpha.txt | file | p | s\nAlpha.txt | file | p | s\n"
      "b |  | p | s\nlone |  | p | s";
  // Says "dir" for b, which the tree must report as "directory". lone has no item and no type of
  // its own, so it falls back to "file".
  const Json items = Json::array({{{"source_relpath", "b"}, {"entry_type", "dir"}}});
  Json tree = f.hub.source_manager().build_source_tree_entries(session.target_dir, lines, items, &session);
  std::vector<std::string> order, types;
  for (const auto& entry : tree) {
    order.push_back(entry["source_relpath"]);
    types.push_back(entry["entry_type"]);
  }
  // b/c.txt was scanned first but lies one level deeper, so it comes last. Byte order would put
  // "Alpha.txt" and "Zed.txt" ahead of the lower-case names; here alpha.txt precedes Alpha.txt
  // just because it was scanned earlier.
  EXPECT_EQ(order, (std::vector<std::string>{"alpha.txt", "Alpha.txt", "b", "lone", "Zed.txt", "b/c.txt"}));
  EXPECT_EQ(types, (std::vector<std::string>{"file", "file", "directory", "file", "file", "file"}));
}

TEST(SourceManager, SourceTreeWithAnAtomicFolder) {
  HubFixture f;
  auto session = f.make_session("inbox", [&](OrganizerSession& s) {
    s.source_collection = {SourceCollectionItem{"directory", s.target_dir + "/bundle", "atomic"},
                           SourceCollectionItem{"file", s.target_dir + "/note.txt", {}}};
  });
  const std::string lines = "bundle/a.txt | file | p | s\nbundle/b.txt | file | p | s\nx/y/z.txt | file | p | s";
  Json tree = f.hub.source_manager().build_source_tree_entries(session.target_dir, lines, Json::array(), &session);
  ASSERT_EQ(tree.size(), 4u);
  EXPECT_EQ(tree[0]["source_relpath"], "bundle");
  EXPECT_EQ(tree[0]["source_mode"], "atomic");
  EXPECT_EQ(tree[0]["child_count"], 2);
  EXPECT_EQ(tree[1]["source_relpath"], "x");
  EXPECT_EQ(tree[2]["source_relpath"], "x/y");
  EXPECT_EQ(tree[3]["entry_type"], "file");
}
