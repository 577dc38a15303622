// The scan's progress record and its scope, as pure functions over a small
// folder on disk: the per-event rules, the batch rules, the completion
// messages, aliases, the entry context, the root discovery and the current
// scope.
#include "backend/app/scan/scan_progress.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/app/scan/scan_scope.h"
#include "backend/app/sources/source_scope.h"
#include "backend/shared/file_system.h"
#include "tests/support/temp_dir.h"

using namespace quorvane;
using namespace quorvane::app;
using quorvane::testing::TempDir;

namespace {

// One rig is one scan: the record and the seen set outlive each apply call, so a later event in a
// test meets what the earlier ones left. Members are built in the order they are declared, which
// is why fs comes before the scope made from it.
struct ProgressRig {
  TempDir dir;
  RealFileSystem fs;
  ScanScope scope{fs};
  std::set<std::string> seen;
  Json progress;
  // The files are written before the initial record is made, because the record is taken from what
  // the folder holds at that moment. Of the three names .git is hidden, so two are counted.
  ProgressRig() {
    dir.write("scan/b", "x");
    dir.write("scan/C", "x");
    dir.write("scan/.git", "x");
    progress = initial_scan_progress(scope, dir / "scan");
  }
  bool apply(const std::string& event, const Json& data) {
    return update_single_scan_progress(progress, scope, dir / "scan", seen, event, data);
  }
};

// The one path serves as id, relative path and display name. The default purpose and summary are
// ordinary text, so an entry made without them does not count as a placeholder.
ScanEntry entry(const std::string& path, const std::string& purpose = "资料", const std::string& summary = "摘要") {
  ScanEntry e;
  e.item_id = e.source_relpath = e.display_name = path;
  e.suggested_purpose = purpose;
  e.summary = summary;
  return e;
}

}  // namespace

TEST(ScanProgress, TheInitialRecordListsVisibleNamesInCodePointOrder) {
  ProgressRig rig;
  const Json& p = rig.progress;
  EXPECT_EQ(p["total_count"], 2);
  EXPECT_EQ(p["status"], "running");
  EXPECT_EQ(p["current_item"], "正在准备扫描任务");
  EXPECT_EQ(p["message"], "正在读取目录结构");
  ASSERT_EQ(p["recent_analysis_items"].size(), 2u);
  // By code point C (0x43) comes before b (0x62); an order that ignored case would put b first.
  EXPECT_EQ(p["recent_analysis_items"][0]["display_name"], "C");
  EXPECT_EQ(p["recent_analysis_items"][0]["entry_type"], "file");
  EXPECT_EQ(p["recent_analysis_items"][0]["suggested_purpose"], "准备分析");
  std::vector<std::string> keys;
  for (auto it = p.begin(); it != p.end(); ++it) keys.push_back(it.key());
  // Comparing vectors checks the order as well as the names, so this holds only while Json keeps
  // the order of insertion. Sorted by name, completed_batches would come first instead of status.
  EXPECT_EQ(keys, (std::vector<std::string>{"status", "processed_count", "total_count", "current_item",
                                            "recent_analysis_items", "completed_batches", "had_failed_batches",
                                            "unrecovered_failed_batches", "placeholder_count", "message"}));
  TempDir none;
  // A folder that does not exist gives an empty record with a total of 0, not an error.
  EXPECT_EQ(initial_scan_progress(rig.scope, none / "missing")["total_count"], 0);
}

TEST(ScanProgress, BatchRules) {
  struct Case {
    const char* name;
    long long total;
    Json data;
    long long processed;
  };
  // The count is the total times the share of batches done, rounded down and kept within the
  // total: 10 * 3 / 4 is 7.5 and gives 7, while 5 of 2 batches would give 25 and is held at 10. An
  // empty scope stays at 0.
  const Case counts[] = {
      {"2 of 4 of 10", 10, {{"total_batches", 4}, {"completed_batches", 2}}, 5},
      {"3 of 4 of 10", 10, {{"total_batches", 4}, {"completed_batches", 3}}, 7},
      {"an empty scope", 0, {{"total_batches", 4}, {"completed_batches", 2}}, 0},
      {"more than all", 10, {{"total_batches", 2}, {"completed_batches", 5}}, 10},
  };
  for (const Case& c : counts) {
    SCOPED_TRACE(c.name);
    // The count starts at -1, which no case expects, so the first call is a change even for the
    // empty scope, whose result is 0.
    Json p{{"total_count", c.total}, {"processed_count", -1}};
    EXPECT_TRUE(apply_batch_processed_count(p, c.data));
    EXPECT_EQ(p["processed_count"], c.processed);
    EXPECT_FALSE(apply_batch_processed_count(p, c.data)) << "the same count again is no change";
  }
  // A batch count of 0 and an absent one both read as 1, so the texts never speak of zero threads.
  for (const Json& data : {Json{{"batch_count", 0}}, Json::object()}) {
    Json p = Json::object();
    apply_batch_split(p, data);
    EXPECT_EQ(p["batch_count"], 1);
    EXPECT_EQ(p["current_item"], "已启动 1 个并行分析线程");
  }
  Json p = Json::object();
  apply_batch_split(p, {{"batch_count", 4}});
  EXPECT_EQ(p["message"], "文件较多，已拆分为 4 个批次并行分析");
  EXPECT_EQ(p["current_item"], "已启动 4 个并行分析线程") << "without a worker count the batch count";
}

TEST(ScanProgress, EventRules) {
  ProgressRig rig;
  // Both waiting times are given and retry_after_seconds decides: its 5.7 is cut to 5 in the
  // message, and the 2 of retry_delay_seconds does not show.
  EXPECT_TRUE(rig.apply("api_retry", {{"attempt", 2},
                                      {"max_attempts", 2},
                                      {"retry_delay_seconds", 2},
                                      {"retry_after_seconds", 5.7},
                                      {"summary", "模型服务繁忙"}}));
  EXPECT_EQ(rig.progress["message"], "模型服务繁忙，将在约 5 秒后重试（2/2）");
  EXPECT_EQ(rig.progress["retry_kind"], "api");
  EXPECT_EQ(rig.progress["current_item"], "正在等待模型服务恢复");
  // With no waiting time and no summary the message falls back to a general text and names no
  // seconds.
  rig.apply("api_retry", {{"attempt", 2}, {"max_attempts", 2}});
  EXPECT_EQ(rig.progress["message"], "模型服务暂时没有响应，正在重试（2/2）");

  // A path outside the folder names its last component and counts once.
  const Json outside{{"name", "read_local_file"}, {"args", {{"filename", "/elsewhere/report.pdf"}}}};
  EXPECT_TRUE(rig.apply("tool_start", outside));
  EXPECT_EQ(rig.progress["current_item"], "report.pdf");
  EXPECT_EQ(rig.progress["processed_count"], 1);
  // The tool call also ends the wait begun by api_retry: retry_kind stays in the record but turns
  // null.
  EXPECT_TRUE(rig.progress["retry_kind"].is_null());
  EXPECT_EQ(rig.progress["recent_analysis_items"][0]["summary"], "正在读取内容");
  // The path is already in the seen set and the fields already hold these values, so the call
  // reports no change. The return value tells whether the record differs, not whether the event
  // was understood.
  EXPECT_FALSE(rig.apply("tool_start", outside)) << "nothing new";
  EXPECT_EQ(rig.progress["processed_count"], 1);

  // The size is kept to show that listing a folder is not progress on an item: it changes the
  // current item and the message but adds no recent item and no count. The scanned folder itself
  // is shown by a fixed label instead of its path.
  const Json size_before = rig.progress["recent_analysis_items"].size();
  EXPECT_TRUE(
      rig.apply("tool_start", {{"name", "list_local_files"}, {"args", {{"directory", (rig.dir / "scan").string()}}}}));
  EXPECT_EQ(rig.progress["current_item"], "当前目录");
  EXPECT_EQ(rig.progress["message"], "正在读取目录结构");
  EXPECT_EQ(rig.progress["recent_analysis_items"].size(), size_before);
  EXPECT_EQ(rig.progress["processed_count"], 1);
  rig.apply("tool_start", {{"name", "read_local_files_batch"}, {"args", {{"entry_ids", {"F001"}}}}});
  EXPECT_EQ(rig.progress["message"], "正在补充扫描证据");

  EXPECT_TRUE(rig.apply("ai_chunk", {{"content", "a"}}));
  // The second chunk has other content and still changes nothing, so the text of a chunk does not
  // reach the record.
  EXPECT_FALSE(rig.apply("ai_chunk", {{"content", "b"}})) << "a second chunk changes nothing";
  // A first attempt is the normal course and leaves the record alone; the round is announced from
  // the second attempt on.
  EXPECT_FALSE(rig.apply("cycle_start", {{"attempt", 1}}));
  EXPECT_TRUE(rig.apply("cycle_start", {{"attempt", 2}, {"max_attempts", 3}}));
  EXPECT_EQ(rig.progress["message"], "正在进行第 2/3 轮校验");
  EXPECT_FALSE(rig.apply("model_wait_end", Json::object()));

  // validation_pass stops one short of the total.
  Json one{{"total_count", 1}, {"processed_count", 0}};
  // With a total of 1, one short of it is 0, which the count already is. With the total of 10
  // below, the count goes from 3 to 9. Neither record has a batch_count, and the rule depends on
  // that.
  update_single_scan_progress(one, rig.scope, rig.dir.path(), rig.seen, "validation_pass", Json::object());
  EXPECT_EQ(one["processed_count"], 0);
  Json ten{{"total_count", 10}, {"processed_count", 3}};
  update_single_scan_progress(ten, rig.scope, rig.dir.path(), rig.seen, "validation_pass", Json::object());
  EXPECT_EQ(ten["processed_count"], 9);
}

TEST(ScanProgress, FailedAndRetriedBatches) {
  ProgressRig rig;
  rig.progress["batch_count"] = 4;
  rig.apply("batch_progress", {{"status", "failed"}, {"total_batches", 4}, {"completed_batches", 1}});
  EXPECT_EQ(rig.progress["message"], "有批次失败，正在准备重试");
  rig.apply("batch_progress",
            {{"status", "retrying"}, {"total_batches", 4}, {"completed_batches", 3}, {"batch_size", 0}});
  EXPECT_EQ(rig.progress["current_item"], "正在重试失败批次");
  // Two flags follow a failure. This one says that a failed batch is still open and is cleared
  // once the retried batches complete; had_failed_batches stays true for the rest of the scan,
  // which lets the closing message mention the recovery.
  EXPECT_EQ(rig.progress["unrecovered_failed_batches"], true);
  rig.apply("batch_progress", {{"status", "completed"},
                               {"total_batches", 4},
                               {"completed_batches", 4},
                               {"batch_index", 4},
                               {"items", Json::array({{{"entry_name", "x.txt"}, {"summary", "s"}}})}});
  EXPECT_EQ(rig.progress["unrecovered_failed_batches"], false);
  EXPECT_EQ(rig.progress["had_failed_batches"], true);
  EXPECT_EQ(rig.progress["message"], "失败批次已补齐，正在完成扫描");
  // The batch item carries entry_name, which becomes the display name. It has no purpose, so the
  // undecided label is filled in.
  EXPECT_EQ(rig.progress["recent_analysis_items"][0]["display_name"], "x.txt");
  EXPECT_EQ(rig.progress["recent_analysis_items"][0]["suggested_purpose"], "待判断");
  rig.apply("batch_progress",
            {{"status", "completed"}, {"total_batches", 4}, {"completed_batches", 2}, {"batch_index", 1}});
  // With 2 of 4 done the message is the plain count, although had_failed_batches is still true:
  // the text about recovered batches belongs to the state where all of them are done.
  EXPECT_EQ(rig.progress["message"], "已完成 2/4 个批次");
}

// 250 entries in three batches, events in the order the callback sees them:
// each batch's own validation pass leaves the count to the batches'
// completions, and a tool call's count of one batch takes nothing back.
TEST(ScanProgress, TheProcessedCountOfBatchesNeverGoesBack) {
  ProgressRig rig;
  rig.progress["total_count"] = 250;
  apply_batch_split(rig.progress, {{"batch_count", 3}, {"worker_count", 1}});
  std::vector<long long> counts{rig.progress["processed_count"].get<long long>()};
  // For a finished batch the count is applied before the event itself, so the value recorded after
  // the step already includes that batch's share.
  const auto step = [&](const std::string& event, const Json& data) {
    if (event == "batch_progress") apply_batch_processed_count(rig.progress, data);
    rig.apply(event, data);
    counts.push_back(rig.progress["processed_count"].get<long long>());
  };
  for (int b = 1; b <= 3; ++b) {
    // Each round names a new file, so the seen set grows to 1, 2 and 3. Only the first of these
    // raises the count, from 0 to 1; later the batches' share is already higher.
    step("tool_start", {{"name", "read_local_file"}, {"args", {{"filename", "file_" + std::to_string(b)}}}});
    step("validation_pass", Json::object());
    step("batch_progress", {{"status", "completed"}, {"total_batches", 3}, {"completed_batches", b}});
  }
  EXPECT_TRUE(std::is_sorted(counts.begin(), counts.end())) << Json(counts).dump();
  // The start gives 0, then each batch adds three values: after its tool call, its validation pass
  // and its completion. The completions give 250 / 3 = 83, 500 / 3 = 166 and 250. A pass that went
  // one short of the total here would show 249 in the third place.
  EXPECT_EQ(counts, (std::vector<long long>{0, 1, 1, 83, 83, 83, 166, 166, 166, 250}));
  // Without batches the pass still stops one short of the total.
  ProgressRig single;
  single.progress["total_count"] = 250;
  single.apply("validation_pass", Json::object());
  EXPECT_EQ(single.progress["processed_count"], 249);
}

TEST(ScanProgress, CompletionMessages) {
  const std::vector<ScanEntry> fine{entry("a"), entry("b")};
  // The second entry has spaces around the undecided label and still counts, so the label is
  // trimmed before it is compared. Entry a is ordinary and does not count, which leaves 2 of 3.
  const std::vector<ScanEntry> two_open{entry("a"), entry("b", " 待判断 ", "分析未覆盖，需手动确认"),
                                        entry("c", "待判断", "分析未覆盖，需手动确认")};
  EXPECT_EQ(placeholder_scan_item_count(two_open), 2u);
  // Open entries take precedence: the flags are the same as in the next call, but the text about
  // batches and recovery appears only when no placeholder is left.
  EXPECT_EQ(scan_completion_message(two_open, true, 4, true), "扫描完成，2 项分析未覆盖，已标记为待确认");
  EXPECT_EQ(scan_completion_message(fine, true, 4, true), "已完成 4/4 批并行分析，失败批次已自动补齐");
  EXPECT_EQ(scan_completion_message(fine, true, 4, false), "已完成 4/4 批并行分析");
  EXPECT_EQ(scan_completion_message(fine, false, 0, false), "已完成单线程扫描分析");
}

TEST(ScanScope, AliasesStayUniqueAndNameTheEntries) {
  TempDir dir;
  dir.write("d/a/photos/x.jpg", "x");
  dir.write("e/b/photos/y.jpg", "y");
  dir.write("d/c/photos/z.jpg", "z");
  const auto item = [](const std::string& path, const char* mode) {
    return SourceCollectionItem{"directory", path, std::string(mode)};
  };
  const std::vector<SourceCollectionItem> three{item((dir / "d/a/photos").string(), "contents"),
                                                item((dir / "e/b/photos").string(), "contents"),
                                                item((dir / "d/c/photos").string(), "atomic")};
  std::vector<std::string> names;
  for (const auto& [alias, source] : source_alias_map_for_items(three)) names.push_back(alias);
  // The first source keeps the plain folder name and later ones are numbered from 2, in the order
  // of the collection. The directory mode plays no part in this.
  EXPECT_EQ(names, (std::vector<std::string>{"photos", "photos_2", "photos_3"}));

  // a, a, a_2: the third keeps an alias of its own.
  const std::vector<SourceCollectionItem> clash{item("/x/a", "contents"), item("/y/a", "contents"),
                                                item("/z/a_2", "contents")};
  names.clear();
  for (const auto& [alias, source] : source_alias_map_for_items(clash)) names.push_back(alias);
  // The second a becomes a_2, which is the third folder's own name. That name is now taken, so the
  // third gets a suffix in turn and becomes a_2_2.
  EXPECT_EQ(names, (std::vector<std::string>{"a", "a_2", "a_2_2"}));
  EXPECT_EQ(alias_for_source(source_alias_map_for_items(clash), clash[2]), "a_2_2");

  RealFileSystem fs;
  ScanScope scope(fs);
  OrganizerSession session;
  session.target_dir = dir.path().string();
  session.source_collection = three;
  const auto context = scope.entry_context(session);
  // The two folders read by their contents give one entry for each file in them; the atomic one
  // gives a single entry for itself, and z.jpg is not listed.
  ASSERT_EQ(context.size(), 3u);
  const auto& second = context.records()[1];
  // The entry name begins with the alias, while origin_path and origin_relpath hold the real
  // folder and the path inside it. Joining those two finds the file; the alias does not exist on
  // disk.
  EXPECT_EQ(second.entry_name, "photos_2/y.jpg");
  EXPECT_EQ(second.origin_path, (dir / "e/b/photos").string());
  EXPECT_EQ(second.origin_relpath, "y.jpg");
  EXPECT_EQ(context.records()[2].entry_name, "photos_3");
  EXPECT_EQ(context.records()[2].entry_type, "dir");
  EXPECT_FALSE(scope.can_use_single_directory_scan(session));
}

TEST(ScanScope, RootDiscoveryAndCurrentScope) {
  TempDir dir;
  dir.write("w/Photos/p.jpg", "x");
  dir.write("w/notes.txt", "x");
  dir.write("w/.cache/c", "x");
  RealFileSystem fs;
  ScanScope scope(fs);
  // The hidden .cache is left out. notes.txt comes before Photos although P is lower than n by
  // code point, so this is not the order of the initial progress record.
  EXPECT_EQ(scope.incremental_root_discovery_lines(dir / "w"),
            "notes.txt | file | 待整理项 |\nPhotos | dir | 现有目录 |");

  OrganizerSession session;
  session.target_dir = (dir / "w").string();
  session.source_collection = {SourceCollectionItem{"directory", session.target_dir, std::string("contents")}};
  // The scan of a single directory applies here because the one source is the session's own
  // folder, read by its contents.
  EXPECT_TRUE(scope.can_use_single_directory_scan(session));
  EXPECT_EQ(scope.current_scope_scan_lines(session), "notes.txt | file |  |\nPhotos | dir |  |")
      << "one level: the file inside Photos is not listed";

  // An incremental session before its targets are scanned compares the root
  // discovery; after, the scope without the chosen targets.
  session.organize_mode = "incremental";
  // The session has no selection yet, so the lines carry the purpose texts of the root discovery,
  // where the plain scope above left that column blank.
  EXPECT_EQ(scope.current_scope_scan_lines(session), scope.incremental_root_discovery_lines(dir / "w"));
  session.incremental_selection = Json{{"source_scan_completed", true}, {"target_directories", {"Photos"}}};
  EXPECT_EQ(scope.current_scope_scan_lines(session), "notes.txt | file |  |");
}
