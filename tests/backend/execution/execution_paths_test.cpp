// Entry paths resolved one by one and through a resolver that resolves each
// folder once: the same paths, links in folders followed, the last
// component kept.
#include "backend/execution/execution_paths.h"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;

TEST(EntryResolver, GivesWhatResolvingEachEntryGives) {
  testing::TempDir tmp;
  RealFileSystem real;
  fs::create_directories(tmp / "work/Docs");
  fs::create_directories(tmp / "elsewhere");
  fs::create_symlink(tmp / "elsewhere", tmp / "work/linked");
  fs::create_symlink(tmp / "work/Docs/a.txt", tmp / "work/Docs/link-to-a");
  const std::vector<fs::path> entries = {
      tmp / "work/Docs/a.txt",     tmp / "work/Docs/b.txt",   tmp / "work/linked/c.txt",  tmp / "work/linked/d.txt",
      tmp / "work/Docs/link-to-a", tmp / "work/./Docs/e.txt", tmp / "work/Docs/../f.txt", tmp / "work/missing/g.txt",
      tmp / "work/linked/..",      tmp / "work/Docs/.",       tmp / "work/Docs/a.txt",    tmp / "work//Docs/h.txt",
      tmp / "work/Docs/i.txt/",    tmp / "work/.hidden",      tmp / "work/..x/j.txt",     tmp / "work/linked/..."};
  EntryResolver resolve(real);
  for (const fs::path& entry : entries) {
    SCOPED_TRACE(entry.string());
    EXPECT_EQ(resolve(entry).native(), resolve_entry(real, entry).native());
  }
  EXPECT_EQ(resolve(tmp / "work/linked/c.txt"), fs::path(path_key(real.resolve(tmp / "elsewhere"))) / "c.txt");
  EXPECT_EQ(resolve(tmp / "work/Docs/link-to-a").filename(), "link-to-a");
}

// Below a chosen folder the parts are joined as written: a link there is
// kept on the way (the moves then refuse it), a link above is followed, and
// the chosen folder itself is resolved as an entry.
TEST(EntryResolver, FollowsNoLinkBelowAChosenFolder) {
  testing::TempDir tmp;
  RealFileSystem real;
  fs::create_directories(tmp / "real/work/Docs");
  fs::create_directories(tmp / "elsewhere");
  fs::create_directory_symlink(tmp / "real", tmp / "via");
  fs::create_directory_symlink(tmp / "elsewhere", tmp / "real/work/linked");
  const fs::path work = path_key(real.resolve(tmp / "real/work"));
  EntryResolver resolve(real);
  resolve.keep_links_below(tmp / "via/work");
  const struct {
    fs::path written, resolved;
  } cases[] = {
      {tmp / "via/work/linked/a.txt", work / "linked/a.txt"},
      {work / "linked/deeper/b.txt", work / "linked/deeper/b.txt"},
      {tmp / "via/work/./Docs/../linked/c.txt", work / "linked/c.txt"},
      {tmp / "via/work", work},
      {tmp / "via/other/d.txt", resolve_entry(real, tmp / "via/other/d.txt")},
      {tmp / "via/workshop/e.txt", resolve_entry(real, tmp / "via/workshop/e.txt")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written.string());
    EXPECT_EQ(resolve(c.written).native(), c.resolved.native());
  }
}

TEST(LinkFinder, GivesTheOutermostLinkOnTheWay) {
  testing::TempDir tmp;
  RealFileSystem real;
  fs::create_directories(tmp / "work/Docs/inner");
  fs::create_directories(tmp / "elsewhere/inner");
  fs::create_directory_symlink(tmp / "elsewhere", tmp / "work/linked");
  fs::create_symlink(tmp / "work/Docs", tmp / "work/Docs/inner/back");
  LinkFinder find(real);
  EXPECT_EQ(find(tmp / "work/Docs/a.txt"), std::nullopt);
  EXPECT_EQ(find(tmp / "work/linked"), std::nullopt);  // the entry itself may be a link
  EXPECT_EQ(find(tmp / "work/linked/inner/b.txt"), tmp / "work/linked");
  EXPECT_EQ(find(tmp / "work/Docs/inner/back/c.txt"), tmp / "work/Docs/inner/back");
  EXPECT_EQ(find(tmp / "work/missing/d.txt"), std::nullopt);
}

}  // namespace
}  // namespace quorvane
