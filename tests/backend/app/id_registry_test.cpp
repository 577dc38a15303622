// Identifier registry: allocation, persistence across uses, slot moves,
// path normalisation and absurd stored input.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "backend/app/sessions/id_registry.h"
#include "backend/shared/errors.h"

namespace quorvane {
namespace {

// The path is given both as the registered name and as the location under origin; tests that need
// the two to differ change origin_relpath afterwards.
SourceRef src(const std::string& id, const std::string& relpath, const std::string& origin = "/data") {
  return SourceRef{id, relpath, "file", origin, relpath};
}
TargetSlot slot(const std::string& id, const std::string& real_path) { return TargetSlot{id, "d", real_path}; }

// The id a source carries is only a wish: it is kept if the path is new and the id is free, and
// the returned reference tells which id was given.
TEST(IdRegistry, SourceAllocation) {
  IdRegistry r;
  EXPECT_EQ(r.register_source(src("F001", "a")).ref_id, "F001");
  EXPECT_EQ(r.register_source(src("F002", "b")).ref_id, "F002");
  EXPECT_EQ(r.register_source(src("F003", "c")).ref_id, "F003");
  EXPECT_EQ(r.to_state().next_source_number, 4);
  // A newcomer carrying a taken id gets the next free one.
  EXPECT_EQ(r.register_source(src("F001", "d")).ref_id, "F004");
  // A path with a persisted id gets it back whatever it carries.
  EXPECT_EQ(r.register_source(src("F777", "b")).ref_id, "F002");
  EXPECT_EQ(r.list_sources().size(), 4u);

  // Accepting F005 moves the counter from 3 to 6. F004 was never used but now lies behind the
  // counter, so its bearer gets F006: skipped numbers are not filled in later. The 25-digit id
  // does not fit 64 bits and counts as no id, hence F008.
  IdRegistryState state;
  state.next_source_number = 3;
  IdRegistry r2(state);
  EXPECT_EQ(r2.register_source(src("F005", "x")).ref_id, "F005");
  EXPECT_EQ(r2.to_state().next_source_number, 6);
  EXPECT_EQ(r2.register_source(src("F004", "y")).ref_id, "F006");
  EXPECT_EQ(r2.register_source(src("", "z")).ref_id, "F007");
  EXPECT_EQ(r2.register_source(src("F1234567890123456789012345", "w")).ref_id, "F008");
}

TEST(IdRegistry, IdentifierForms) {
  EXPECT_EQ(format_id('F', 9), "F009");
  EXPECT_EQ(format_id('F', 1000), "F1000");
  // Zero means "not a source id". Surrounding spaces and a lower-case letter are accepted, while a
  // wrong prefix, a sign, an exponent or a number beyond 64 bits is not.
  struct Case {
    const char* id;
    std::int64_t number;
  } cases[] = {{"F001", 1}, {" f042 ", 42}, {"F1000", 1000},
               {"F", 0},    {"FX1", 0},     {"D001", 0},
               {"F-1", 0},  {"F1e3", 0},    {"F1234567890123456789012345", 0},
               {"", 0}};
  for (const auto& c : cases) EXPECT_EQ(source_id_number(c.id), c.number) << c.id;
  EXPECT_EQ(target_slot_number("d007"), 7);

  // Crosses from three digits to four: the padding is a minimum width, so F999 is followed by
  // F1000 without being cut.
  IdRegistryState state;
  state.next_source_number = 999;
  IdRegistry r(state);
  EXPECT_EQ(r.register_source(src("", "a")).ref_id, "F999");
  EXPECT_EQ(r.register_source(src("", "b")).ref_id, "F1000");
}

// The stored counter of 1 lags behind the ids already given out, so allocation has to skip F001 to
// F003. A known path keeps its stored id even when it arrives with another.
TEST(IdRegistry, StateSurvivesAndSkipsCarriedIds) {
  auto r = IdRegistry::from_state(Json::parse(R"({"source_ids_by_relpath": {"a": "F001", "b": "F002", "c": "F003"},
      "next_source_number": 1})"));
  EXPECT_EQ(r.register_source(src("", "new")).ref_id, "F004");
  EXPECT_EQ(r.register_source(src("F009", "a")).ref_id, "F001");

  // A counter that is missing a usable value falls back to 1 instead of failing the load; the
  // digits in "12" are accepted, while the last two values are too large for 64 bits.
  struct Case {
    const char* json;
    std::int64_t next_source;
  } cases[] = {{R"({"next_source_number": 0})", 1},
               {R"({"next_source_number": null})", 1},
               {R"({"next_source_number": -5})", 1},
               {R"({"next_source_number": "12"})", 12},
               {R"({"next_source_number": "F1"})", 1},
               {R"({"next_source_number": 1e30})", 1},
               {R"({"next_source_number": 99999999999999999999})", 1}};
  for (const auto& c : cases)
    EXPECT_EQ(IdRegistryState::from_dict(Json::parse(c.json))->next_source_number, c.next_source) << c.json;
  EXPECT_FALSE(IdRegistryState::from_dict(Json::parse("[1]")));

  // The first key normalises to a/b and so collides with the second; the later entry wins and one
  // pair is left. Entries with an empty path, an empty id or a null id are dropped.
  auto state = IdRegistryState::from_dict(Json::parse(
      R"({"source_ids_by_relpath": {" a\\b/ ": " F001 ", "a/b": "F002", "": "F003", "c": "", "d": null}})"));
  ASSERT_EQ(state->source_ids_by_relpath.size(), 1u);
  EXPECT_EQ(state->source_ids_by_relpath[0], (std::pair<std::string, std::string>{"a/b", "F002"}));
}

// Spaces, backslashes and trailing slashes are evened out before lookup, but case is kept, since
// Docs and docs can be two folders.
TEST(IdRegistry, PathsNormaliseButKeepCase) {
  IdRegistry r;
  r.register_source(src("", "Docs/a.txt"));
  EXPECT_TRUE(r.source_for_relpath(" Docs\\a.txt/ "));
  EXPECT_FALSE(r.source_for_relpath("docs/a.txt"));
  r.register_target(slot("", "/t/Docs"));
  EXPECT_TRUE(r.target_for_real_path("\\t\\Docs\\"));
  EXPECT_FALSE(r.target_for_real_path("/t/docs"));
}

TEST(IdRegistry, SlotIdsFollowTheirDirectory) {
  IdRegistryState state;
  state.target_ids_by_real_path = {{"/t/Old", "D001"}};
  state.next_target_number = 2;
  {
    IdRegistry r(state);
    // Nobody has used /t/Old in this run, so D001 is taken as the same slot under a new path, and
    // the old path's entry is replaced rather than kept beside it.
    EXPECT_EQ(r.register_target(slot("D001", "/t/New")).slot_id, "D001");
    auto after = r.to_state();
    ASSERT_EQ(after.target_ids_by_real_path.size(), 1u);
    EXPECT_EQ(after.target_ids_by_real_path[0].first, "/t/New");
  }
  {
    IdRegistry r(state);
    r.register_target(slot("", "/t/Old"));  // the old path is in use this time
    // Here /t/Old already holds D001, so letting the newcomer keep it would give two folders one
    // id; it gets the next number instead.
    EXPECT_EQ(r.register_target(slot("D001", "/t/New")).slot_id, "D002");
  }
  IdRegistry r(state);
  TargetSlot first = r.ensure_target("Old", "/t/Old", 0, false);
  EXPECT_EQ(first.slot_id, "D001");
  // The trailing slash is normalised away, so this is a known path, and the stored slot comes back
  // whole: the new name, depth and flag are ignored.
  EXPECT_EQ(r.ensure_target("other name", "/t/Old/", 3, true), first);
  EXPECT_EQ(r.ensure_target("N", "/t/N").slot_id, "D002");
}

// Registration accepts any path and still assigns an id, here F001 to F005 in order; the limits
// are enforced when an id is resolved.
TEST(IdRegistry, ResolvingStaysInsideTheBase) {
  IdRegistry r;
  r.register_source(src("", "photos/a.jpg"));
  r.register_source(src("", "../../etc/passwd"));
  r.register_source(src("", "/etc/shadow"));
  SourceRef aliased = src("", "a/one.txt");  // named by its alias, found inside its own folder
  aliased.origin_relpath = "one.txt";
  r.register_source(aliased);
  // The registered name looks harmless, but resolving goes by origin_relpath, so that is the path
  // that must stay under /data.
  SourceRef escaping = src("", "b/x");
  escaping.origin_relpath = "../../etc/passwd";
  r.register_source(escaping);
  r.register_target(slot("", "/t/Docs"));
  EXPECT_EQ(r.resolve_source("F001"), std::filesystem::path("/data/photos/a.jpg"));
  EXPECT_THROW(r.resolve_source("F002"), ServiceError);
  EXPECT_THROW(r.resolve_source("F003"), ServiceError);
  EXPECT_EQ(r.resolve_source("F004"), std::filesystem::path("/data/one.txt"));
  EXPECT_EQ(r.source_for_relpath("a/one.txt")->ref_id, "F004");
  EXPECT_THROW(r.resolve_source("F005"), ServiceError);
  EXPECT_EQ(r.resolve_target("D001", "report (2).pdf"), std::filesystem::path("/t/Docs/report (2).pdf"));
  // The name must be a single component: separators and ".." are refused, while the spaces and
  // parentheses above are fine.
  for (const char* bad : {"../x", "a/b", "/etc/x", ".."})
    EXPECT_THROW(r.resolve_target("D001", bad), ServiceError) << bad;
  // An unknown slot has its own error kind, which is checked so that it stays distinct from a
  // refused name.
  try {
    r.resolve_target("D404", "a");
    FAIL();
  } catch (const ServiceError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::LookupFailure);
  }
}

}  // namespace
}  // namespace quorvane
