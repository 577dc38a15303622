// The stored forms of the journal and the latest-execution index, the plain
// id rule, the atomic write's retries, and the step log's replay.
#include <gtest/gtest.h>

#include <system_error>

#include "backend/execution/item_mover.h"
#include "backend/execution/step_log.h"
#include "backend/shared/core/json_dump.h"
#include "backend/shared/core/json_parse.h"
#include "tests/backend/execution/execution_fixture.h"
#include "tests/support/failing_file_system.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using testing::parse_file;
using testing::read_text;

// Shared by the stores in these tests. It is const and no test moves it, so a name built from the
// time is predictable: a damaged index is expected under the suffix 20250301T081530Z.
const testing::ManualClock clock;

// One folder creation and one move, which between them fill or leave out the optional fields.
// StoredFormIsExact spells out both items, and AnItemLineIsTheRecordsCompactForm spells out the
// second, so a value changed here has to be changed in those literals too.
ExecutionJournal sample_journal() {
  ExecutionJournal j;
  j.execution_id = "0123456789abcdef0123456789abcdef";
  j.target_dir = "/data/收件箱";
  j.created_at = "2025-03-01T08:15:30+00:00";
  j.status = "completed";
  ExecutionJournalItem mkdir;
  mkdir.action_type = "MKDIR";
  mkdir.status = "success";
  mkdir.message = "目录已创建";
  mkdir.raw = "MKDIR \"文档\"";
  mkdir.created_path = "/data/收件箱/文档";
  mkdir.target_slot_id = "D001";
  // The blanks around the name are input for the trimming: the stored form holds "文档". The paths
  // of the move below also carry a blank, but there it has to survive.
  mkdir.display_name = " 文档 ";
  ExecutionJournalItem move;
  move.action_type = "MOVE";
  move.status = "success";
  move.message = "移动成功";
  move.raw = "MOVE \"a.pdf\" \"文档/a.pdf\"";
  move.source_before = "/data/收件箱/a.pdf ";  // a name may end in a blank
  move.target_after = "/data/收件箱/文档/a.pdf ";
  move.item_id = "F001";
  // A reference made only of blanks counts as absent and is stored as null, like one that was
  // never set.
  move.source_ref_id = "  ";
  move.target_slot_id = "D001";
  move.display_name = "a.pdf";
  move.size_bytes = 42;
  // The same instant as created_at, plus a quarter second. A quarter is exact in binary floating
  // point, so the number can be compared as text in the stored form.
  move.mtime = 1740816930.25;
  move.decision_basis = "user";
  j.items = {mkdir, move};
  // The unattended flag is left at its default here, yet the stored form names it as false: the
  // snapshot writes out its defaults as well.
  RuleSnapshot rules;
  rules.profile_id = "p1";
  rules.directories = Json::array({{{"path", "文档"},
                                    {"label", "文档"},
                                    {"description", ""},
                                    {"extensions", Json::array()},
                                    {"name_patterns", Json::array()}}});
  j.rule_snapshot = rules.to_dict();
  return j;
}

// The comparison is by bytes, so it pins key order, two-space indentation and unescaped non-ASCII
// text as well as the values. Each item lists all fourteen keys, with null for what is absent, so
// a MKDIR and a MOVE have the same shape.
TEST(JournalRecords, StoredFormIsExact) {
  const std::string expected = R"({
  "execution_id": "0123456789abcdef0123456789abcdef",
  "target_dir": "/data/收件箱",
  "created_at": "2025-03-01T08:15:30+00:00",
  "status": "completed",
  "items": [
    {
      "action_type": "MKDIR",
      "status": "success",
      "message": "目录已创建",
      "raw": "MKDIR \"文档\"",
      "source_before": null,
      "target_after": null,
      "created_path": "/data/收件箱/文档",
      "item_id": null,
      "source_ref_id": null,
      "target_slot_id": "D001",
      "display_name": "文档",
      "size_bytes": null,
      "mtime": null,
      "decision_basis": null
    },
    {
      "action_type": "MOVE",
      "status": "success",
      "message": "移动成功",
      "raw": "MOVE \"a.pdf\" \"文档/a.pdf\"",
      "source_before": "/data/收件箱/a.pdf ",
      "target_after": "/data/收件箱/文档/a.pdf ",
      "created_path": null,
      "item_id": "F001",
      "source_ref_id": null,
      "target_slot_id": "D001",
      "display_name": "a.pdf",
      "size_bytes": 42,
      "mtime": 1740816930.25,
      "decision_basis": "user"
    }
  ],
  "rollback_attempts": [],
  "rule_snapshot": {
    "profile_id": "p1",
    "unattended": false,
    "directories": [
      {
        "path": "文档",
        "label": "文档",
        "description": "",
        "extensions": [],
        "name_patterns": []
      }
    ]
  }
})";
  testing::TempDir tmp;
  RealFileSystem real;
  HistoryStore store(real, clock, tmp / "history/latest_by_directory.json", tmp / "history/executions");
  const fs::path path = store.save_journal(sample_journal());
  EXPECT_EQ(path, tmp / "history/executions/0123456789abcdef0123456789abcdef.json");
  EXPECT_EQ(read_text(path), expected);  // no trailing newline
  // The finished write leaves no temporary file next to the journal.
  for (const auto& e : fs::directory_iterator(path.parent_path())) EXPECT_NE(e.path().extension(), ".tmp");
  // Reading it back and saving again gives the same bytes.
  store.save_journal(*store.read_journal("0123456789abcdef0123456789abcdef"));
  // This holds only if the clean-up done on writing is stable: the trimmed display name and the
  // null reference have to come back from the reader in a form that is written the same way again.
  EXPECT_EQ(read_text(path), expected);
}

TEST(JournalRecords, ReadingIsLenientWithExtrasAndStrictWithRequiredKeys) {
  Json j = sample_journal().to_dict();
  j["items"][1]["future_key"] = "x";
  j["extra"] = 1;
  ExecutionJournal read = ExecutionJournal::from_dict(j);
  // An unknown key does not stop the reading, but it is dropped, not carried along: saving a
  // journal that was read this way loses the key.
  EXPECT_FALSE(read.to_dict()["items"][1].contains("future_key"));
  EXPECT_FALSE(read.to_dict().contains("extra"));

  Json no_message = sample_journal().to_dict();
  no_message["items"][0].erase("message");
  EXPECT_THROW(ExecutionJournal::from_dict(no_message), JournalFormatError);
  // Each pass starts from a fresh copy, so exactly one key is missing and the exception can only
  // come from that key.
  for (const char* key : {"execution_id", "target_dir", "created_at", "status"}) {
    Json missing = sample_journal().to_dict();
    missing.erase(key);
    EXPECT_THROW(ExecutionJournal::from_dict(missing), JournalFormatError) << key;
  }
  // The four required keys alone are enough. Items and rollback attempts then default to empty
  // lists, and the rule snapshot to null.
  Json minimal = {{"execution_id", "e"}, {"target_dir", "/d"}, {"created_at", "t"}, {"status", "completed"}};
  ExecutionJournal bare = ExecutionJournal::from_dict(minimal);
  EXPECT_TRUE(bare.items.empty());
  EXPECT_EQ(bare.to_dict()["rollback_attempts"], Json::array());
  EXPECT_TRUE(bare.to_dict()["rule_snapshot"].is_null());
}

TEST(HistoryIndex, CreatedOnFirstReadAndRebuiltFromTheJournalsWhenDamaged) {
  testing::TempDir tmp;
  RealFileSystem real;
  const fs::path index = tmp / "out/history/latest_by_directory.json";
  HistoryStore store(real, clock, index, tmp / "out/history/executions");
  // Neither the index nor the executions folder exists yet. The read itself creates both, and the
  // new index is an empty object.
  EXPECT_EQ(store.read_latest_index(), Json::object());
  EXPECT_EQ(read_text(index), "{}");
  EXPECT_TRUE(fs::is_directory(tmp / "out/history/executions"));

  // Folder /a: an older and a newer run; /b: its newest run rolled back, so
  // the one before it; /c only rolled back; and a journal that is no JSON.
  auto journal = [&](const std::string& id, const std::string& folder, const std::string& at, const char* status) {
    ExecutionJournal j = sample_journal();
    j.execution_id = id;
    j.target_dir = folder;
    j.created_at = at;
    j.status = status;
    store.save_journal(j);
  };
  // The saving order is not what decides, the start time and status are. For /b the newer b2 is
  // skipped as rolled_back and b1 is chosen, since a rollback that failed in part still counts as
  // a run. /c has nothing left and gets no entry.
  journal("a1", "/a", "2025-03-01T08:00:00+00:00", "completed");
  journal("a2", "/a", "2025-03-02T08:00:00+00:00", "partial_failure");
  journal("b1", "/b", "2025-03-01T08:00:00+00:00", "rollback_partial_failure");
  journal("b2", "/b", "2025-03-03T08:00:00+00:00", "rolled_back");
  journal("c1", "/c", "2025-03-01T08:00:00+00:00", "rolled_back");
  // A journal cut off in the middle must not stop the rebuild; the other journals still count.
  tmp.write("out/history/executions/broken.json", "{\"execution_id\": ");
  const Json rebuilt = {{"/a", "a2"}, {"/b", "b1"}};

  // The flag tells whether the text is accepted as an index. Empty and blank files are, and for
  // these only the absence of an exception is checked. JSON that parses but is no object, such as
  // a list or a string, is as damaged as text that does not parse.
  const std::vector<std::pair<std::string, bool>> contents = {
      {"", true}, {"  \n", true}, {"{\"/a\": \"x\"}", true}, {"{broken", false}, {"[1, 2]", false}, {"\"x\"", false}};
  for (const auto& [text, readable] : contents) {
    SCOPED_TRACE(text);
    // The clock stands still, so each damaged text would be kept under the same name. Clearing the
    // copy of the previous pass makes sure that the one read below comes from this pass.
    for (const auto& e : fs::directory_iterator(index.parent_path()))
      if (e.path().filename().string().find(".unreadable-") != std::string::npos) fs::remove(e.path());
    real.write_file(index, text, fs::perms::owner_all);
    if (readable) {
      EXPECT_NO_THROW(store.read_latest_index());
      continue;
    }
    EXPECT_EQ(store.read_latest_index(), rebuilt);
    // The rebuilt index is also written back to disk, not only returned.
    EXPECT_EQ(parse_file(index), rebuilt);
    // The damaged file is kept beside it, under a name of its own.
    EXPECT_EQ(read_text(index.parent_path() / "latest_by_directory.json.unreadable-20250301T081530Z"), text);
  }
  // A change goes to the rebuilt index, not over the damaged one.
  real.write_file(index, "{broken", fs::perms::owner_all);
  // The callback gets the index after the rebuild: /a and /b are already in it when /c is added.
  // Starting from an empty object instead would lose both.
  store.update_latest_index([](Json& i) {
    i["/c"] = "c2";
    return true;
  });
  EXPECT_EQ(parse_file(index), (Json{{"/a", "a2"}, {"/b", "b1"}, {"/c", "c2"}}));
}

TEST(HistoryIndex, ExecutionIdsArePlainNames) {
  testing::TempDir tmp;
  RealFileSystem real;
  HistoryStore store(real, clock, tmp / "latest.json", tmp / "executions");
  ActiveExecutions active;
  ExecutionJournals journals(store, active);
  // A complete journal one level above the executions folder. An id of "../secret" joined into a
  // path without a check would reach it, so loading would give a journal instead of nothing, and
  // deleting would remove the file.
  tmp.write("secret.json", R"({"execution_id":"x","target_dir":"/","created_at":"","status":"completed"})");
  for (const char* id : {"", "../secret", "a/b", "C:x", "a.b", "..", "x y", "é"}) {
    SCOPED_TRACE(id);
    // Ids become file names, so separators, dots, colons, blanks, non-ASCII letters and the empty
    // text are refused. Loading and deleting treat such an id as one without a journal, while
    // saving throws, because a run would otherwise go unrecorded.
    EXPECT_FALSE(HistoryStore::is_plain_execution_id(id));
    EXPECT_EQ(journals.load_execution_journal(id), std::nullopt);
    EXPECT_FALSE(journals.delete_execution_journal(id));
    ExecutionJournal j = sample_journal();
    j.execution_id = id;
    EXPECT_THROW(store.save_journal(j), std::invalid_argument);
  }
  for (const char* id : {"0123456789abcdef0123456789abcdef", "Run_1-2"})
    EXPECT_TRUE(HistoryStore::is_plain_execution_id(id));
  // The deletion through "../secret" above did not touch the file.
  EXPECT_TRUE(fs::exists(tmp / "secret.json"));
}

// Whether a run's journal was written is told only when the history can be
// read: a recovery must not take an unreadable journal for a run that never began.
TEST(HistoryIndex, AJournalIsWrittenMissingOrNotToBeTold) {
  testing::TempDir tmp;
  testing::FailingFileSystem files;
  HistoryStore store(files, clock, tmp / "latest.json", tmp / "executions");
  ActiveExecutions active;
  ExecutionJournals journals(store, active);
  const ExecutionJournal written = sample_journal();
  journals.save_execution_journal(written);
  const std::string missing = "fedcba9876543210fedcba9876543210";
  EXPECT_EQ(journals.journal_written(written.execution_id), true);
  EXPECT_EQ(journals.journal_written(missing), false);
  // An id that is not a plain name can have no journal, so the answer is a firm false and not an
  // unknown.
  EXPECT_EQ(journals.journal_written("../secret"), false);
  // From here on each read of a file fails. Even the id without a journal now gives no answer,
  // where it gave false before: a failed read must not pass for a missing file.
  files.fail_on = [](const std::string& op, const fs::path&) { return op == "read_file"; };
  EXPECT_EQ(journals.journal_written(missing), std::nullopt);
  EXPECT_EQ(journals.journal_written(written.execution_id), std::nullopt);
}

// Refuses renames onto a target with a permission error until released.
class HeldTarget final : public ForwardingFileSystem {
 public:
  explicit HeldTarget(FileSystem& inner) : ForwardingFileSystem(inner) {}
  // Counts down on each rename and goes on below zero once used up, so a test has to set it anew
  // before each part. The attempts include the refused ones.
  int refusals = 0;
  int attempts = 0;
  void rename(const fs::path& from, const fs::path& to) override {
    ++attempts;
    if (refusals-- > 0)
      throw fs::filesystem_error("rename", from, to, std::make_error_code(std::errc::permission_denied));
    ForwardingFileSystem::rename(from, to);
  }
};

TEST(HistoryWrites, PermissionRefusalsAreRetriedFiveTimesThenGiven) {
  testing::TempDir tmp;
  RealFileSystem real;
  HeldTarget held(real);
  HistoryStore store(held, clock, tmp / "latest.json", tmp / "executions");
  // Two refusals and then the rename that works make three attempts, and the caller notices
  // nothing.
  held.refusals = 2;
  store.atomic_write_json(tmp / "a.json", {{"v", 1}});
  EXPECT_EQ(held.attempts, 3);
  EXPECT_EQ(parse_file(tmp / "a.json")["v"], 1);

  held.attempts = 0;
  // Five refusals use up all five attempts, the first one included. The error of the file system
  // then reaches the caller with its code unchanged.
  held.refusals = 5;
  try {
    store.atomic_write_json(tmp / "a.json", {{"v", 2}});
    FAIL() << "a target held through five attempts must fail";
  } catch (const fs::filesystem_error& e) {
    EXPECT_EQ(e.code(), std::errc::permission_denied);
  }
  EXPECT_EQ(held.attempts, 5);
  EXPECT_EQ(parse_file(tmp / "a.json")["v"], 1);  // the old content stays
}

TEST(StepLog, ReplaySetsItemsAndIgnoresATornTail) {
  ExecutionJournal journal = sample_journal();
  journal.status = "running";
  // The list starts empty, so the items have to come from the log: a record whose index equals the
  // current length adds an item, and a lower index replaces one.
  journal.items.clear();
  ExecutionJournalItem pending;
  pending.action_type = "MOVE";
  pending.status = "pending";
  pending.target_after = "/t";
  Json ctx = {{"device", 1}, {"inode", 2}, {"temp", "/tmp/x"}};
  ExecutionJournalItem done = pending;
  done.status = "success";
  done.message = "移动成功";

  auto line = [](const Json& j) { return j.dump() + "\n"; };
  std::string log = line({{"op", "item"}, {"index", 0}, {"item", done.to_dict()}}) +
                    line({{"op", "item"}, {"index", 1}, {"item", pending.to_dict()}, {"ctx", ctx}}) +
                    line({{"op", "staged"}, {"index", 1}, {"device", 7}, {"inode", 9}}) + "not json\n" +
                    line({{"op", "item"}, {"index", 5}, {"item", done.to_dict()}}) +  // beyond the end
                    R"({"op":"item","index":1,"item":{"action_type":"MO)";            // cut off by a crash
  // Of the six lines, three are ignored: the one that is no JSON, index 5 when only two items
  // exist, and the cut-off last one. A bad line in the middle does not stop the replay, as the
  // index 5 line after it is still read and counted.
  StepReplay replay = replay_step_log(log, journal);
  ASSERT_EQ(journal.items.size(), 2u);
  EXPECT_EQ(journal.items[0].status, "success");
  EXPECT_EQ(journal.items[1].status, "pending");
  // The context and the staged identity are handed back beside the journal, keyed by item index.
  // They are not part of the item's own record.
  EXPECT_EQ(replay.contexts.at(1), ctx);
  EXPECT_EQ(replay.staged.at(1).inode, 9u);
  EXPECT_EQ(replay.ignored_lines, 3u);

  // Replaying onto a journal that already holds the records changes nothing.
  const Json before = journal.to_dict();
  // A crash can leave the journal saved with records that the log still holds, so setting items by
  // index has to be repeatable: 0 and 1 are overwritten with the same values, and 5 is still
  // beyond the end.
  replay_step_log(log, journal);
  EXPECT_EQ(journal.to_dict(), before);

  // Zeros a writer keeps ahead of its last record are no line.
  ExecutionJournal roomy = sample_journal();
  roomy.status = "running";
  roomy.items.clear();
  // The zeros follow the cut-off line directly, without a line break, and the count stays at
  // three.
  EXPECT_EQ(replay_step_log(log + std::string(4096, '\0'), roomy).ignored_lines, 3u);
  EXPECT_EQ(roomy.to_dict(), before);
}

// An item line is rendered without a Json tree: its bytes are the record's
// compact form, also for texts that need escaping or are not UTF-8.
TEST(StepLog, AnItemLineIsTheRecordsCompactForm) {
  ExecutionJournalItem item = sample_journal().items[1];
  item.status = "pending";
  const Json ctx = {{"device", 2049}, {"inode", 77}, {"temp", "/data/.quorvane-move-x"}};
  // The expected text has no blanks between tokens, puts the context after the item and ends in
  // one line break, which is what separates records on replay.
  EXPECT_EQ(StepLogWriter::item_line(3, item, &ctx),
            R"({"op":"item","index":3,"item":{"action_type":"MOVE","status":"pending","message":"移动成功",)"
            R"("raw":"MOVE \"a.pdf\" \"文档/a.pdf\"","source_before":"/data/收件箱/a.pdf ",)"
            R"("target_after":"/data/收件箱/文档/a.pdf ","created_path":null,"item_id":"F001",)"
            R"("source_ref_id":null,"target_slot_id":"D001","display_name":"a.pdf","size_bytes":42,)"
            R"("mtime":1740816930.25,"decision_basis":"user"},"ctx":{"device":2049,"inode":77,)"
            R"("temp":"/data/.quorvane-move-x"}})"
            "\n");
  // Besides the text itself, this sets up the clean-up cases: blanks around raw, an empty target
  // and an id of blanks only. The direct rendering has to treat them just as to_dict does. Without
  // a time the size is absent too, which covers null for both numbers.
  const auto awkward = [](ExecutionJournalItem i, const std::string& text, std::optional<double> mtime) {
    i.message = text;
    i.raw = " " + text + " ";
    i.source_before = text;
    i.target_after = "";
    i.item_id = "  ";
    i.display_name = text;
    i.mtime = mtime;
    i.size_bytes = mtime ? std::optional<std::int64_t>(-1) : std::nullopt;
    return i;
  };
  for (const auto& [text, mtime] : std::vector<std::pair<std::string, std::optional<double>>>{
           {"quote \" back \\ tab \t nl \n cr \r ff \f bs \b", 1e21},
           {std::string("nul \0 and \x01 \x1f \x7f", 19), 0.1},
           {"bad \xff\xfe utf-8 \xe6\x96", 1700000000.0},
           {"一二三四五六七八九十 long enough for eight-byte runs", std::nullopt}}) {
    const ExecutionJournalItem i = awkward(item, text, mtime);
    // The reference goes the long way through a Json tree, so a change to to_dict or to the
    // compact dump has to be matched in item_line, or this fails.
    const Json record = {{"op", "item"}, {"index", 12}, {"item", i.to_dict()}};
    EXPECT_EQ(StepLogWriter::item_line(12, i), compact_json(record) + "\n") << text;
  }
}

// A move's context is written out directly too, as its Json's compact form.
TEST(StepLog, AMoveContextIsItsCompactForm) {
  FileStatus st;
  // The largest 64-bit value, which would come out as -1 if it were written as a signed number.
  st.device = 18446744073709551615u;
  st.inode = 77;
  for (const std::string temp : {"/data/.quorvane-move-x", "/d/\"q\" \\ \t", "/d/bad \xff\xfe \xe6\x96"}) {
    // The function appends to the string it is given, so each pass needs an empty one.
    std::string ctx;
    ItemMover::append_move_context(ctx, st, temp);
    EXPECT_EQ(ctx, compact_json(Json{{"device", st.device}, {"inode", st.inode}, {"temp", temp}})) << temp;
    const ExecutionJournalItem item = sample_journal().items[1];
    const Json json_ctx = parse_json(ctx);
    // The context can be passed as finished text or as a Json tree, and both forms have to give
    // the same line.
    EXPECT_EQ(StepLogWriter::item_line(4, item, std::string_view(ctx)), StepLogWriter::item_line(4, item, &json_ctx));
  }
}

}  // namespace
}  // namespace quorvane
