// Target profiles: listing order, trimming rules, cleaning of directories,
// and an unreadable file that is kept aside instead of overwritten.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "backend/app/targets/target_profile_store.h"
#include "tests/support/manual_clock.h"
#include "tests/support/temp_dir.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;

// Gives each test its own temporary directory and a clock that moves only when told to. Members
// are initialised in declaration order, so the store must stay below tmp, files and clock, which
// its initialiser uses.
class TargetProfileStoreTest : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  RealFileSystem files;
  testing::ManualClock clock;
  TargetProfileStore store{tmp / "target_profiles", files, clock};

  // Goes through directories_from_json, so the tests feed raw JSON, including entries of the wrong
  // type, by the same route as other JSON input.
  std::vector<TargetProfileDirectory> dirs(const char* json) {
    return TargetProfileStore::directories_from_json(Json::parse(json));
  }
};

TEST_F(TargetProfileStoreTest, EmptyFilesListNothing) {
  EXPECT_TRUE(store.list().empty());
  tmp.write("target_profiles/target_profiles.json", "{}");
  EXPECT_TRUE(store.list().empty());
  tmp.write("target_profiles/target_profiles.json", "");
  EXPECT_TRUE(store.list().empty());
}

TEST_F(TargetProfileStoreTest, ListingOrderAndFileOrder) {
  TargetProfile a = store.create("A", {});
  TargetProfile b = store.create("B", {});
  auto listed = store.list();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].name, "A");  // same time: file order
  clock.advance(10);
  // An update that changes neither name nor directories still renews the update time, which is
  // what lifts a profile in the listing. A is renewed at 10 seconds and stays first, then B at 20
  // seconds overtakes it.
  store.update(a.profile_id, std::nullopt, std::nullopt);
  EXPECT_EQ(store.list()[0].name, "A");
  clock.advance(10);
  store.update(b.profile_id, std::nullopt, std::nullopt);
  EXPECT_EQ(store.list()[0].name, "B");

  Json file = Json::parse(tmp.read("target_profiles/target_profiles.json"));
  // Listing order and file order are separate: B now leads the listing, but A keeps its place in
  // the file.
  EXPECT_EQ(file.begin().key(), a.profile_id);  // first written stays first
  EXPECT_EQ(file[a.profile_id].size(), 4u);
  EXPECT_EQ(file[a.profile_id].begin().key(), "name");
}

TEST_F(TargetProfileStoreTest, UpdateGetAndDeleteRules) {
  TargetProfile p = store.create("  工作  ", dirs(R"([{"path": "Docs"}])"));
  EXPECT_EQ(p.name, "工作");
  // Lookup trims the id, while removal needs it exact. The padded id must therefore leave the
  // profile in place for the steps below.
  EXPECT_EQ(store.get("  " + p.profile_id + " ")->profile_id, p.profile_id);
  EXPECT_FALSE(store.remove(" " + p.profile_id));

  clock.advance(60);
  // An absent name keeps the old one, and given directories replace the old list as a whole. Sixty
  // seconds on, updated_at goes from 08:15:30 to 08:16:30 and created_at stays.
  auto changed = store.update(p.profile_id, std::nullopt, dirs(R"([{"path": "Media"}])"));
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->name, "工作");
  EXPECT_EQ(changed->directories[0].path, "Media");
  EXPECT_EQ(changed->updated_at, "2025-03-01T08:16:30+00:00");
  EXPECT_EQ(changed->created_at, "2025-03-01T08:15:30+00:00");
  EXPECT_FALSE(store.update("missing", std::nullopt, std::nullopt));
  EXPECT_TRUE(store.remove(p.profile_id));
  EXPECT_FALSE(store.get(p.profile_id));

  // A profile without a name is left out of every reading.
  TargetProfile q = store.create("q", {});
  // The update itself succeeds and returns the blank name trimmed to empty.
  EXPECT_EQ(store.update(q.profile_id, std::string("  "), std::nullopt)->name, "");
  EXPECT_TRUE(store.list().empty());
}

TEST_F(TargetProfileStoreTest, DirectoriesAreCleaned) {
  // Of the four entries, the one with an empty path and the bare number are dropped, which leaves
  // the two for "Docs". ".PDF" and "pdf" both reduce to "pdf", so one extension remains.
  TargetProfile p = store.create("p", dirs(R"([{"path": ""}, {"path": "Docs", "extensions": [".PDF", "pdf"]}, 5,
                                               {"path": "Docs"}])"));
  ASSERT_EQ(p.directories.size(), 2u);  // two entries with one path both stay
  EXPECT_EQ(p.directories[0].extensions, std::vector<std::string>{"pdf"});
  EXPECT_TRUE(store.create("empty", {}).directories.empty());
  EXPECT_EQ(store.get(p.profile_id)->directories, p.directories);
}

TEST_F(TargetProfileStoreTest, UnreadableFileIsKeptAside) {
  store.create("kept", {});
  // The JSON breaks off before its closing braces, so it cannot be parsed. Reading it counts as
  // having no profiles, and removing "x" finds nothing.
  const std::string damaged = "{\"x\": {\"name\": \"lost?\"";
  tmp.write("target_profiles/target_profiles.json", damaged);
  EXPECT_TRUE(store.list().empty());
  EXPECT_FALSE(store.remove("x"));
  TargetProfile fresh = store.create("new", {});

  auto listed = store.list();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].profile_id, fresh.profile_id);
  // After several calls on the damaged file there must be exactly one copy, holding the same
  // bytes, so that its content can still be recovered by hand.
  int aside = 0;
  for (const auto& e : fs::directory_iterator(tmp / "target_profiles"))
    if (e.path().filename().string().starts_with("target_profiles.json.unreadable-")) {
      ++aside;
      EXPECT_EQ(files.read_file(e.path()), damaged);
    }
  EXPECT_EQ(aside, 1);
}

// All profiles share one file, so two creates that read the same state would lose one of the
// entries. Eight threads with five creates each must leave 40.
TEST_F(TargetProfileStoreTest, ConcurrentCreatesAllStand) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) store.create("p" + std::to_string(t) + "-" + std::to_string(i), {});
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(store.list().size(), 40u);
}

}  // namespace
}  // namespace quorvane
