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

}  // namespace
}  // namespace quorvane
