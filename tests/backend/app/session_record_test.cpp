// Stored sessions written by hand load, repair and re-save with every field
// in its place; the embedded readers follow the repair rules.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "backend/app/sessions/session_constants.h"
#include "backend/app/sessions/session_models.h"
#include "backend/shared/atomic_write.h"
#include "backend/shared/errors.h"
#include "backend/shared/built_from.h"

namespace quorvane {
namespace {

// Every read is given this fixed time, and absent timestamps are filled from it, so the saved text
// is the same on each run.
const char* kNow = "2025-03-01T08:15:30+00:00";

// The path starts at the source folder recorded in the build, so the tests do not depend on the
// working directory. A missing file gives an empty string, on which the parse in golden throws.
std::string golden_text(const std::string& name) {
  std::ifstream in(std::string(quorvane::built_source_dir()) + "/tests/backend/app/golden/sessions/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Json golden(const std::string& name) { return Json::parse(golden_text(name)); }

// The order is part of the check: resave compares this list with the keys of each saved record. A
// field added to the record has to be added here at the same place, or the golden tests that call
// resave fail.
const std::vector<std::string> kSessionKeys = {"session_id",
                                               "target_dir",
                                               "placement",
                                               "source_collection",
                                               "organize_method",
                                               "unattended",
                                               "output_dir",
                                               "target_profile_id",
                                               "selected_target_directories",
                                               "selected_target_directory_details",
                                               "planning_schema_version",
                                               "stage",
                                               "strategy_template_id",
                                               "strategy_template_label",
                                               "organize_mode",
                                               "destination_index_depth",
                                               "language",
                                               "density",
                                               "prefix_style",
                                               "caution_level",
                                               "strategy_note",
                                               "messages",
                                               "scan_lines",
                                               "planner_items",
                                               "inspection_context",
                                               "source_tree_entries",
                                               "pending_plan",
                                               "plan_snapshot",
                                               "user_constraints",
                                               "scanner_progress",
                                               "planner_progress",
                                               "incremental_selection",
                                               "assistant_message",
                                               "precheck_summary",
                                               "execution_report",
                                               "rollback_report",
                                               "last_journal_id",
                                               "integrity_flags",
                                               "created_at",
                                               "updated_at",
                                               "stale_reason",
                                               "last_error",
                                               "last_ai_pending_plan",
                                               "summary",
                                               "id_registry_state",
                                               "task_state",
                                               "conversation_state",
                                               "execution_state"};

// Gives the keys in the order the object holds them, so a comparison catches a moved key as well
// as an absent or extra one.
std::vector<std::string> keys_of(const Json& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

// Loads, saves, loads the saved form again and saves once more: both saves
// must agree and carry the 48 keys in order. A read that takes the stored
// tree's members reads the same record.
Json resave(const Json& stored) {
  // The first pass may repair what was stored. Reading its result again must change nothing more,
  // or a session would keep changing each time it is loaded and saved.
  Json first = OrganizerSession::from_dict(stored, kNow).to_dict();
  Json second = OrganizerSession::from_dict(first, kNow).to_dict();
  EXPECT_EQ(dump_json_pretty(first), dump_json_pretty(second));
  // The read below may empty the tree it is given, so it gets a copy and the caller's tree stays
  // whole.
  Json taken = stored;
  EXPECT_EQ(dump_json_pretty(OrganizerSession::from_dict(std::move(taken), kNow).to_dict()), dump_json_pretty(first));
  EXPECT_EQ(keys_of(first), kSessionKeys);
  return first;
}

TEST(SessionGolden, MinimalReadsEveryDefault) {
  Json out = resave(golden("minimal.json"));
  // The comparison is on the text, so the indentation, the key order and the way numbers are
  // written count as well as the values.
  EXPECT_EQ(dump_json_pretty(out), golden_text("minimal.expected.json"));
}

TEST(SessionGolden, FullRecordRoundTripsByteForByte) {
  const std::string text = golden_text("full.json");
  Json out = resave(Json::parse(text));
  // The expected text is the input file itself: a complete record passes through the read without
  // any repair, default or reordering.
  EXPECT_EQ(dump_json_pretty(out), text);
}

TEST(SessionGolden, OldLayoutIsRepaired) {
  Json out = resave(golden("old_layout.json"));
  EXPECT_EQ(out["planning_schema_version"], 1);
  EXPECT_EQ(out["organize_method"], "assign_into_existing_categories");
  EXPECT_EQ(out["created_at"], "2024-01-02T03:04:05+00:00");
  // created_at has a time of its own from 2024, while updated_at comes out as the time passed to
  // the read.
  EXPECT_EQ(out["updated_at"], kNow);

  const Json& items = out["planner_items"];
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0]["planner_id"], "F001");
  // readme.md and README.md count as the same name although their case differs, so they are told
  // apart by a number in the order of the items.
  EXPECT_EQ(items[0]["display_name"], "readme.md (1)");
  EXPECT_EQ(items[0]["parent_hint"], "a");
  EXPECT_EQ(items[1]["display_name"], "README.md (2)");
  EXPECT_EQ(items[2]["source_relpath"], "notes.txt");
  EXPECT_EQ(keys_of(items[0]),
            (std::vector<std::string>{"planner_id", "source_relpath", "display_name", "suggested_purpose", "summary",
                                      "confidence", "entry_type", "ext", "parent_hint"}));

  // The stored task view had no sources: they come back from the items.
  const Json& sources = out["task_state"]["sources"];
  // Each planner item gives one source, with the planner id as its ref_id, so mappings that refer
  // to F002 still find it.
  ASSERT_EQ(sources.size(), 3u);
  EXPECT_EQ(sources[1]["ref_id"], "F002");
  EXPECT_EQ(sources[1]["origin"], "/srv/qv-golden/old");
  EXPECT_EQ(out["task_state"]["phase"], "setup");

  // Flat baseline: a pending plan made of its own keys, no snapshot.
  const Json& baseline = out["last_ai_pending_plan"];
  EXPECT_EQ(baseline["schema_version"], 1);
  EXPECT_EQ(baseline["pending_plan"]["summary"], "旧方案");
  EXPECT_EQ(baseline["pending_plan"]["moves"][0]["target"], "Docs/notes.txt");
  EXPECT_TRUE(baseline["plan_snapshot"].is_null());
  // A move stored without its raw text gets an empty string, so readers of the plan find the key
  // in any case.
  EXPECT_EQ(out["pending_plan"]["moves"][0]["raw"], "");
}

TEST(SessionGolden, ViewsFillAbsentTopLevelFields) {
  Json out = resave(golden("views_only.json"));
  // The top-level field is absent in this file, and only then does the view supply it.
  // TopLevelWinsOverTheView covers the case where both are present.
  EXPECT_EQ(out["messages"][0]["content"], "按类型整理");
  EXPECT_EQ(out["assistant_message"]["id"], "assistant-1");
  EXPECT_EQ(out["scanner_progress"]["status"], "completed");
  EXPECT_EQ(out["precheck_summary"]["can_execute"], true);
  EXPECT_EQ(out["execution_report"]["moved"], 3);
  EXPECT_EQ(out["last_journal_id"], "exec-42");
  EXPECT_EQ(out["task_state"]["phase"], "done");  // derived from the stage
}

TEST(SessionGolden, UnknownKeysAreIgnoredEverywhere) {
  Json out = resave(golden("unknown_key.json"));
  // At the top level resave has already compared the full key list. The nested objects are not
  // covered by that, which is why each kind is checked below.
  EXPECT_FALSE(out.contains("future_field"));
  // Comparing the whole object also shows that it has no other member, and that the review root is
  // written as an empty string when it has no value.
  EXPECT_EQ(out["placement"], Json::parse(R"({"new_directory_root":"/srv/qv-golden/new","review_root":""})"));
  ASSERT_EQ(out["source_collection"].size(), 1u);
  EXPECT_EQ(out["source_collection"][0],
            Json::parse(R"({"source_type":"directory","path":"/srv/qv-golden/unknown","directory_mode":"atomic"})"));
  EXPECT_FALSE(out["plan_snapshot"]["target_slots"][0].contains("icon"));
  EXPECT_FALSE(out["plan_snapshot"]["mappings"][0].contains("weight"));
  EXPECT_EQ(keys_of(out["task_state"]["sources"][0]),
            (std::vector<std::string>{"ref_id", "display_name", "entry_type", "origin", "relpath", "suggested_purpose",
                                      "content_summary", "confidence", "size_bytes", "modified_at", "ext"}));
  EXPECT_FALSE(out["task_state"]["targets"][0].contains("colour"));
  EXPECT_FALSE(out["task_state"]["mappings"][0].contains("priority"));
  EXPECT_FALSE(out["task_state"].contains("extra"));
}

TEST(SessionGolden, StoredNullsReadAsDefaults) {
  Json out = resave(golden("null_stage.json"));
  // A null counts as an absent field and takes the default. It is not treated as a value of the
  // wrong kind, which makes the read throw in the next test.
  EXPECT_EQ(out["stage"], "draft");
  EXPECT_EQ(out["strategy_template_id"], "general_downloads");
  EXPECT_EQ(out["language"], "zh");
  EXPECT_EQ(out["messages"], Json::array());
  EXPECT_EQ(out["planner_items"], Json::array());
  EXPECT_EQ(out["destination_index_depth"], 2);
  EXPECT_EQ(out["planning_schema_version"], 1);
  EXPECT_EQ(out["integrity_flags"], Json::object());
  EXPECT_EQ(out["organize_mode"], "initial");
  EXPECT_EQ(out["created_at"], kNow);
}

TEST(SessionRecord, MissingIdentityOrWrongKindFailsTheRead) {
  // The first three lack an identity, and for that there is no default; a null session_id is as
  // bad as none. The others hold a value of the wrong kind, such as a text for messages or a word
  // for a number, and the read fails instead of dropping the stored data silently.
  const char* cases[] = {
      R"({"target_dir": "/x"})",
      R"({"session_id": "a"})",
      R"({"session_id": null, "target_dir": "/x"})",
      R"({"session_id": "a", "target_dir": "/x", "messages": "hello"})",
      R"({"session_id": "a", "target_dir": "/x", "scanner_progress": [1]})",
      R"({"session_id": "a", "target_dir": "/x", "stage": ["draft"]})",
      R"({"session_id": "a", "target_dir": "/x", "destination_index_depth": "deep"})",
  };
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    EXPECT_THROW(OrganizerSession::from_dict(Json::parse(c), kNow), ServiceError);
  }
}

TEST(SessionRecord, OrganizeMethodReading) {
  // A stored method is compared without regard to case. A value that is not known reads as empty
  // and is not replaced by a guess. Only when the field is absent is the method derived from
  // organize_mode: incremental gives assigning into existing categories, initial gives a new
  // structure.
  struct Case {
    const char* stored;
    const char* expected;
  } cases[] = {
      {R"("organize_method": "ASSIGN_INTO_EXISTING_CATEGORIES")", "assign_into_existing_categories"},
      {R"("organize_method": "sort_by_colour")", ""},
      {R"("organize_mode": "incremental")", "assign_into_existing_categories"},
      {R"("organize_mode": "initial")", "categorize_into_new_structure"},
  };
  for (const auto& c : cases) {
    // The text before the fragment ends in a comma, so each case has to supply at least one field
    // for the JSON to parse.
    std::string text = std::string(R"({"session_id": "a", "target_dir": "/x", )") + c.stored + "}";
    EXPECT_EQ(OrganizerSession::from_dict(Json::parse(text), kNow).organize_method, c.expected) << c.stored;
  }
}

TEST(SessionRecord, PlannerItemsRebuiltUnlessDiscoveryIsUnderWay) {
  struct Case {
    const char* extra;
    // Items are held back while an incremental session is still looking for its targets, shown
    // here by a source_scan_completed of false or by the status scanning. The text " True " counts
    // as true after trimming and ignoring case, so that session has its items rebuilt although its
    // stage is the same as in the case before.
    bool rebuilt;
  } cases[] = {
      {R"("organize_mode": "initial")", true},
      {R"("organize_mode": "incremental", "stage": "selecting_incremental_scope",
          "incremental_selection": {"source_scan_completed": false})",
       false},
      {R"("organize_mode": "incremental", "stage": "selecting_incremental_scope",
          "incremental_selection": {"source_scan_completed": " True "})",
       true},
      {R"("organize_mode": "incremental", "stage": "draft", "incremental_selection": {"status": "scanning"})", false},
      {R"("organize_mode": "incremental", "stage": "planning", "incremental_selection": {"status": "confirmed"})",
       true},
  };
  for (const auto& c : cases) {
    std::string text =
        std::string(R"({"session_id": "a", "target_dir": "/x", "scan_lines": "a.txt | file | p | s", )") + c.extra +
        "}";
    auto s = OrganizerSession::from_dict(Json::parse(text), kNow);
    // The record stores a scan line but no planner items, so any item found here was rebuilt from
    // that line.
    EXPECT_EQ(!s.planner_items.empty(), c.rebuilt) << c.extra;
  }
}

// Sources a read fills into an empty task view, or a save derives, sit in
// the folders the collection names: the session folder holds none of them.
TEST(SessionRecord, SourcesFromThePlannerItemsSitInTheirSourceFolders) {
  // The %A% mark is replaced in each case by the relative path under test, so that the item and
  // the scan line name the same entry.
  const std::string items = R"("planner_items": [
      {"planner_id": "F001", "source_relpath": "%A%", "display_name": "a.txt", "entry_type": "file"}])";
  struct Case {
    const char* name;
    const char* collection;
    const char* relpath;
    // For a folder read by its contents, the origin is that folder. A folder taken whole is itself
    // the entry w, so its origin is the parent. With several sources the path in/a.txt begins with
    // an alias: the origin is the folder behind it and a.txt is the path inside. Without a
    // collection the session folder is all there is.
    const char* origin;
    const char* inside;  // origin_relpath, "" when the path itself
  } cases[] = {
      {"one contents folder",
       R"([{"source_type": "directory", "path": "/srv/qv-golden/in", "directory_mode": "contents"}])", "a.txt",
       "/srv/qv-golden/in", ""},
      {"one whole folder", R"([{"source_type": "directory", "path": "/srv/qv-golden/w", "directory_mode": "atomic"}])",
       "w", "/srv/qv-golden", ""},
      {"an alias of a collection",
       R"([{"source_type": "directory", "path": "/srv/qv-golden/in", "directory_mode": "contents"},
           {"source_type": "file", "path": "/srv/qv-golden/b.txt"}])",
       "in/a.txt", "/srv/qv-golden/in", "a.txt"},
      {"no collection", "[]", "a.txt", "/srv/qv-golden/session", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string fields = items;
    // The 3 is the length of the mark, so exactly the mark is replaced.
    fields.replace(fields.find("%A%"), 3, c.relpath);
    fields +=
        R"(, "scan_lines": ")" + std::string(c.relpath) + R"( | file | p | s", "source_collection": )" + c.collection;
    // The first view has a task state with no sources, which the read fills. The second has no
    // task state, so the save derives it. Both ways have to end in the same source.
    for (const char* view : {R"(, "task_state": {"sources": []})", ""}) {
      const std::string text =
          std::string(R"({"session_id": "a", "target_dir": "/srv/qv-golden/session", )") + fields + view + "}";
      const Json sources = OrganizerSession::from_dict(Json::parse(text), kNow).to_dict()["task_state"]["sources"];
      ASSERT_EQ(sources.size(), 1u) << view;
      EXPECT_EQ(sources[0]["relpath"], c.relpath) << view;
      EXPECT_EQ(sources[0]["origin"], c.origin) << view;
      // Reading with a default treats an absent origin_relpath like an empty one; it is needed
      // only where the relative path carries an alias.
      EXPECT_EQ(sources[0].value("origin_relpath", ""), c.inside) << view;
    }
  }
}

TEST(SessionRecord, TopLevelWinsOverTheView) {
  // The two lists differ in their content only, so the text that comes back tells which of them
  // was read.
  auto s = OrganizerSession::from_dict(Json::parse(R"({"session_id": "a", "target_dir": "/x",
      "messages": [{"role": "user", "content": "top"}],
      "conversation_state": {"messages": [{"role": "user", "content": "view"}]}})"),
                                       kNow);
  EXPECT_EQ((s.messages)[0]["content"], "top");
}

TEST(SessionRecord, DerivedTargetsFromTheSnapshot) {
  // The record has a plan snapshot but no task state, so the targets and mappings checked below
  // are worked out from the snapshot when the session is saved.
  auto s = OrganizerSession::from_dict(Json::parse(R"({"session_id": "a", "target_dir": "/srv/qv-golden/t",
      "plan_snapshot": {"summary": "", "target_slots": [
        {"slot_id": "D001", "display_name": "B", "relpath": "A/B", "depth": null, "is_new": true, "real_path": ""},
        {"slot_id": " ", "display_name": "none", "relpath": "C", "depth": 0, "is_new": false},
        {"slot_id": "D002", "display_name": "X", "relpath": "", "depth": 1, "is_new": false, "real_path": "/srv/qv-golden/x/../y"}],
       "mappings": [{"source_ref_id": "F001", "item_id": "F001", "target_slot_id": "D001", "status": null,
                     "reason": null, "confidence": 0.5}]}})"),
                                       kNow);
  Json task = s.to_dict()["task_state"];
  // Three slots give two targets: a slot id made of a single space counts as empty, and since no
  // mapping could refer to that slot it is left out.
  ASSERT_EQ(task["targets"].size(), 2u);
  // D001 has no real path, so its relative path A/B is joined to the session folder
  // /srv/qv-golden/t. A null depth becomes 0.
  EXPECT_EQ(task["targets"][0]["real_path"], "/srv/qv-golden/t/A/B");
  EXPECT_EQ(task["targets"][0]["depth"], 0);
  // D002 brings its own path, which is kept but normalized: x/../y becomes y. The session folder
  // plays no part.
  EXPECT_EQ(task["targets"][1]["real_path"], "/srv/qv-golden/y");
  ASSERT_EQ(task["mappings"].size(), 1u);
  // A null status is saved as an empty string. The item id belongs to the snapshot's mapping and
  // is not carried over, and can_restore_ai_suggestion, which was not stored, is not written as a
  // default.
  EXPECT_EQ(task["mappings"][0]["status"], "");
  EXPECT_FALSE(task["mappings"][0].contains("item_id"));
  EXPECT_FALSE(task["mappings"][0].contains("can_restore_ai_suggestion"));
}

// A snapshot read by letting go of the tree reads as one read from a copy.
TEST(SessionPayloads, SnapshotReadFromATreeItLetsGoOfReadsTheSame) {
  const Json stored = golden("full.json")["plan_snapshot"];
  ASSERT_TRUE(stored.is_object());
  // Without items in the snapshot the two ways of reading would have little to differ in, so the
  // test insists on having some.
  ASSERT_FALSE(stored["items"].empty());
  Json consumed = stored;
  // The copying read takes the const tree and the other one the copy made above, so neither read
  // can affect the input of the other.
  const auto kept = PlanSnapshotPayload::from_dict(stored);
  const auto taken = PlanSnapshotPayload::from_dict(std::move(consumed));
  ASSERT_TRUE(kept && taken);
  EXPECT_EQ(*taken, *kept);
  EXPECT_EQ(dump_json_pretty(taken->to_dict()), dump_json_pretty(kept->to_dict()));
  // A value that is not an object gives no snapshot instead of an exception, unlike the wrong
  // kinds in a session record.
  EXPECT_FALSE(PlanSnapshotPayload::from_dict(Json::array()));
}

// Missing fields are filled in a chain: the path comes from the item id, the display name from the
// last part of the path, and the mapping status from the status. For a/b.txt with nothing else
// this gives b.txt and planned twice. A stored value stops the chain at its place, as assigned
// does beside review in the last case.
TEST(SessionPayloads, SnapshotItemFallbacks) {
  struct Case {
    const char* stored;
    const char* relpath;
    const char* display;
    const char* status;
    const char* mapping_status;
  } cases[] = {
      {R"({"item_id": "a/b.txt"})", "a/b.txt", "b.txt", "planned", "planned"},
      {R"({"item_id": "a/b.txt", "is_unresolved": true})", "a/b.txt", "b.txt", "unresolved", "unresolved"},
      {R"({"source_relpath": "x/y", "item_id": "F001", "status": "review"})", "x/y", "y", "review", "review"},
      {R"({"item_id": "F1", "display_name": "名", "status": "review", "mapping_status": "assigned"})", "F1", "名",
       "review", "assigned"},
  };
  for (const auto& c : cases) {
    auto item = PlanSnapshotItem::from_dict(Json::parse(c.stored));
    EXPECT_EQ(item.source_relpath, c.relpath) << c.stored;
    EXPECT_EQ(item.display_name, c.display) << c.stored;
    EXPECT_EQ(item.status, c.status) << c.stored;
    EXPECT_EQ(item.mapping_status, c.mapping_status) << c.stored;
    // The flag is only read: it turns a missing status into unresolved and is not written again.
    EXPECT_FALSE(item.to_dict().contains("is_unresolved"));
  }
}

TEST(SessionPayloads, ReviewSlotIsMadeConsistent) {
  // Any one of the id, the kind or the flag makes a review slot. The id has to match exactly, so
  // review in lower case is an ordinary slot, while the kind is trimmed and compared without
  // regard to case. The flag may be the number 1.
  struct Case {
    const char* stored;
    bool review;
  } cases[] = {
      {R"({"slot_id": "Review", "kind": "directory"})", true},
      {R"({"slot_id": "D004", "kind": " Review "})", true},
      {R"({"slot_id": "D004", "is_review": 1})", true},
      {R"({"slot_id": "review", "kind": "folder"})", false},
  };
  for (const auto& c : cases) {
    auto slot = PlanTargetSlotPayload::from_dict(Json::parse(c.stored));
    EXPECT_EQ(slot.is_review, c.review) << c.stored;
    // The kind is rewritten to agree with the flag, so a stored folder becomes directory and the
    // two fields cannot contradict each other after a read.
    EXPECT_EQ(slot.kind, c.review ? "review" : "directory") << c.stored;
  }
}

TEST(SessionPayloads, DirectoryRulesAreCleaned) {
  auto dir = TargetProfileDirectory::from_dict(Json::parse(
      R"({"path": " Docs ", "label": null, "extensions": [".PDF", "pdf", "  .Jpg  ", "", null],
          "name_patterns": [" *a* ", "*a*", ""]})"));
  ASSERT_TRUE(dir);
  EXPECT_EQ(dir->path, "Docs");
  // Each extension is trimmed, loses its leading dot and is put in lower case before duplicates
  // are removed. So .PDF and pdf become one entry, and the empty string and the null drop out. The
  // order of first appearance is kept.
  EXPECT_EQ(dir->extensions, (std::vector<std::string>{"pdf", "jpg"}));
  // Patterns are trimmed first too, which is what makes the first two equal.
  EXPECT_EQ(dir->name_patterns, (std::vector<std::string>{"*a*"}));
  // A path that is blank after trimming gives no directory at all, since its rules would have
  // nowhere to apply.
  EXPECT_FALSE(TargetProfileDirectory::from_dict(Json::parse(R"({"path": "  "})")));
  // A text where a list belongs reads as an empty list; it is neither taken as one extension nor a
  // reason to reject the directory.
  EXPECT_TRUE(
      TargetProfileDirectory::from_dict(Json::parse(R"({"path": "x", "extensions": "pdf"})"))->extensions.empty());
}

TEST(SessionPayloads, EmptinessAndLookupByKey) {
  PendingPlanPayload plan;
  EXPECT_TRUE(plan.is_empty());
  plan.summary = "only a summary";
  EXPECT_FALSE(plan.is_empty());
  EXPECT_EQ(plan.get("summary"), "only a summary");
  // Lookup by key knows only the payload's own fields and throws for any other name, so a misspelt
  // key does not pass for an empty value.
  EXPECT_THROW(plan.get("colour"), std::out_of_range);

  PlanSnapshotPayload snap;
  snap.placement.new_directory_root = "/x";
  // A placement alone does not make a snapshot count as filled: it says where things would go, not
  // that anything is planned. A single line in diff_summary is enough.
  EXPECT_TRUE(snap.is_empty());
  snap.diff_summary.push_back("a");
  EXPECT_FALSE(snap.is_empty());
  EXPECT_THROW(snap.get("colour"), std::out_of_range);
}

TEST(SessionPayloads, SourceCollectionModes) {
  auto dir = SourceCollectionItem::from_dict(Json::parse(R"({"source_type": "directory", "path": "/a"})"));
  auto file = SourceCollectionItem::from_dict(
      Json::parse(R"({"source_type": "FILE", "path": "/a/b", "directory_mode": "atomic"})"));
  ASSERT_TRUE(dir && file);
  // A directory stored without a mode is read by its contents.
  EXPECT_EQ(dir->directory_mode, "contents");
  EXPECT_FALSE(dir->is_atomic_directory());
  // The source type is compared without regard to case, so FILE is a file, and the mode stored
  // with it is dropped because it has a meaning only for directories.
  EXPECT_EQ(file->directory_mode, std::nullopt);
  EXPECT_EQ(file->normalized_directory_mode(), "atomic");
  // The normalized mode of a file is atomic, yet it is not an atomic directory. Code that looks
  // for whole folders has to ask this method and not compare the mode.
  EXPECT_FALSE(file->is_atomic_directory());
}

TEST(SessionPayloads, TaskStateAndTaskConvert) {
  OrganizeTask task;
  task.task_id = "t";
  task.phase = "";
  task.user_constraints = {"keep names"};
  auto state = TaskState::from_task(&task);
  ASSERT_TRUE(state);
  // An empty phase is replaced by setup, so a task state made from a task has a phase even when
  // the task had none.
  EXPECT_EQ(state->phase, "setup");
  EXPECT_FALSE(TaskState::from_task(nullptr));
  OrganizeTask back = state->to_task("s1");
  // The id comes from the argument and not from the first task, so t is gone after the way back.
  // The user constraints do not make the round trip either.
  EXPECT_EQ(back.task_id, "s1");
  EXPECT_TRUE(back.user_constraints.empty());
}

}  // namespace
}  // namespace quorvane
