/*
 * Checks the path rules for target folders: how roots and relative targets are normalised, which
 * review roots are refused, and how a proposed folder is kept inside its base. The first three
 * tests pass made-up strings and touch no directory themselves. The last one builds a real tree
 * with a symbolic link, because containment there depends on where a path really leads, and it
 * removes the tree at the end.
 */
#include "backend/app/targets/target_paths.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "backend/shared/errors.h"

using namespace quorvane;
namespace tp = quorvane::target_paths;

TEST(TargetPaths, PlacementRootsAndDefaultReviewRoot) {
  EXPECT_EQ(tp::default_review_root("/d/Sorted"), "/d/Sorted/Review");
  EXPECT_EQ(tp::default_review_root("/d/Sorted/"), "/d/Sorted/Review");
  EXPECT_EQ(tp::normalize_placement_root("/d/a/../b"), "/d/b");
  EXPECT_EQ(tp::normalize_placement_root("  "), "");
  // A relative root is never resolved against the working directory.
  EXPECT_EQ(tp::normalize_placement_root("Sorted"), "");
  EXPECT_EQ(tp::default_review_root("Sorted"), "");
  // The ".." is resolved before comparing: "/d/a/../Sorted/x" becomes "/d/Sorted/x", which lies
  // under "/d/Sorted".
  EXPECT_TRUE(tp::is_same_or_nested_path("/d/a/../Sorted/x", "/d/Sorted"));
}

// A review root may not equal or contain the new root, nor lie inside it, except as its direct
// child "Review". It also may not equal, contain or lie deep inside a target; "/d/Work" is
// accepted as a target of "/d/Work/Review", while "/d" is refused. With an empty new root the
// target comparison is not applied, as the last row shows.
TEST(TargetPaths, ReviewRootSafetyTable) {
  struct Case {
    std::string new_root, review;
    std::vector<std::string> targets;
    bool refused;
  };
  const Case cases[] = {
      {"/d/Sorted", "/d/Sorted", {}, true},
      {"/d/Sorted", "/d", {}, true},
      {"/d/Sorted", "/d/Sorted/Check", {}, true},
      {"/d/Sorted", "/d/Sorted/Review", {}, false},
      {"/d/Sorted", "/e/Check", {}, false},
      {"/d/Work", "/d/Work/Review", {"/d/Work"}, false},
      {"/d/Work", "/d/Work/Review", {"/d/Work/Docs"}, false},
      {"/d/Work", "/d/Work/Review", {"/d/Work/Review"}, true},
      {"/d/Work", "/d/Work/Review", {"/d/Work/Review/Old"}, true},
      {"/d/Work", "/d/Work/Review", {"/d"}, true},
      {"", "/d/Work/Review", {"/d/Work/Review"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.new_root + " | " + c.review);
    if (c.refused) {
      try {
        tp::validate_review_root_safety(c.new_root, c.review, c.targets);
        // Reached when nothing was thrown. ADD_FAILURE records the failure without leaving the
        // loop, so the remaining rows still run.
        ADD_FAILURE() << "accepted";
      } catch (const ServiceError& e) {
        EXPECT_EQ(e.code(), "REVIEW_ROOT_CONFLICT");
        EXPECT_EQ(e.kind(), ErrorKind::InvalidInput);
      }
    } else {
      EXPECT_NO_THROW(tp::validate_review_root_safety(c.new_root, c.review, c.targets));
    }
  }
}

TEST(TargetPaths, ManualTargetTextRules) {
  for (const char* absolute : {"C:\\x", "D:", "d:/x", "\\\\srv\\share", "/docs"}) {
    EXPECT_TRUE(tp::is_absolute_target_path(absolute)) << absolute;
  }
  EXPECT_FALSE(tp::is_absolute_target_path("docs/a"));
  EXPECT_FALSE(tp::is_absolute_target_path("  "));
  EXPECT_TRUE(tp::is_outside_relative_target("../x"));
  // The first ".." cancels "a" and the second climbs above the base. In "a/../x" nothing is left
  // to climb, so it stays inside.
  EXPECT_TRUE(tp::is_outside_relative_target("a/../../x"));
  EXPECT_FALSE(tp::is_outside_relative_target("a/../x"));
  EXPECT_EQ(tp::normalize_target_dir("a/./b//c/"), "a/b/c");
  EXPECT_EQ(tp::normalize_target_dir("a\\b\\"), "a/b");
  EXPECT_EQ(tp::normalize_target_dir("a/.."), "");
  EXPECT_EQ(tp::normalize_target_dir(" . "), "");
}

TEST(TargetPaths, ModelFoldersStayInsideTheirBase) {
  namespace fs = std::filesystem;
  fs::path base = fs::temp_directory_path() / "quorvane_contained_test";
  // The directory name is fixed, so leftovers of an interrupted run must go first; creating the
  // link would fail if it already existed.
  fs::remove_all(base);
  fs::create_directories(base / "in");
  fs::create_directories(base.string() + "_outside");
  fs::create_directory_symlink(base.string() + "_outside", base / "link");
  // The temp directory may itself be reached through a link, so the expected strings are built
  // from the resolved form.
  const std::string b = fs::weakly_canonical(base).string();

  // "in/new" does not exist yet; a missing last part is accepted.
  EXPECT_EQ(tp::contained_real_path(b, "in/new"), b + "/in/new");
  EXPECT_EQ(tp::contained_real_path(b, "a/../in"), b + "/in");
  EXPECT_EQ(tp::contained_real_path(b, ""), b);
  EXPECT_EQ(tp::contained_real_path(b, "../x"), std::nullopt);
  EXPECT_EQ(tp::contained_real_path(b, "a/../../x"), std::nullopt);
  EXPECT_EQ(tp::contained_real_path(b, "/etc"), std::nullopt);
  EXPECT_EQ(tp::contained_real_path(b, "C:\\x"), std::nullopt);
  EXPECT_EQ(tp::contained_real_path(b, "link/sub"), std::nullopt);  // escapes through a link
  fs::remove_all(base);
  fs::remove_all(base.string() + "_outside");
}
