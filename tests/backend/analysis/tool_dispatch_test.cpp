// Tool dispatch: every branch of the batch read by id and by path, the older
// tools, the directory description, the rewrapped previews and the image
// probe statuses read back from a reply.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "backend/analysis/tools/tool_dispatch.h"
#include "tests/backend/analysis/fixtures.h"
#include "tests/backend/analysis/reader_fixture.h"
#include "tests/support/temp_dir.h"

namespace quorvane::analysis {
namespace {

using testing_support::ReaderRig;

// A scan folder on disk, the entry context describing it and a dispatcher over a real reader with
// a stub image describer. dispatcher_ is initialised from rig_.reader, so rig_ has to stay
// declared before it.
class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.write("scan/notes.txt", "会议纪要");
    dir_.write("scan/Docs/B.md", "b");
    dir_.write("scan/Docs/a.PDF", "a");
    dir_.write("scan/Docs/noext", "n");
    // Docs has five children on disk, but listings report 4 entries: hidden names are left out.
    // The mixed case of B.md and a.PDF shows in the order, a.PDF first, and in the extension,
    // printed as .pdf.
    dir_.write("scan/Docs/.hidden", "h");
    dir_.write("scan/Docs/inner/x.txt", "x");
    dir_.write("outside/secret.txt", "secret");
    fixtures::write_png(dir_ / "scan/shot.png", 2, 2);
    folder_ = (dir_ / "scan").string();
    // Two records are odd on purpose: F003 points outside its allowed base directory, and F005
    // names a file that SetUp does not write.
    Json records = Json::array({
        {{"entry_id", "F001"},
         {"entry_name", "notes.txt"},
         {"absolute_path", folder_ + "/notes.txt"},
         {"allowed_base_dir", folder_}},
        {{"entry_id", "F002"},
         {"entry_name", "Docs"},
         {"absolute_path", folder_ + "/Docs"},
         {"allowed_base_dir", folder_}},
        {{"entry_id", "F003"},
         {"entry_name", "secret.txt"},
         {"absolute_path", (dir_ / "outside/secret.txt").string()},
         {"allowed_base_dir", folder_}},
        {{"entry_id", "F004"},
         {"entry_name", "shot.png"},
         {"absolute_path", folder_ + "/shot.png"},
         {"allowed_base_dir", folder_}},
        {{"entry_id", "F005"},
         {"entry_name", "gone.txt"},
         {"absolute_path", folder_ + "/gone.txt"},
         {"allowed_base_dir", folder_}},
    });
    context_ = build_entry_context_from_records(records);
  }

  // Without the context the dispatcher gets a null pointer and must work from file names relative
  // to folder_ instead of entry ids.
  std::string call(const std::string& tool, const Json& args, bool with_context = true) {
    return dispatcher_._dispatch_tool_call(folder_, tool, args, with_context ? &context_ : nullptr);
  }

  testing::TempDir dir_;
  std::string folder_;
  EntryContext context_;
  ReaderRig rig_;
  AnalysisToolDispatcher dispatcher_{rig_.reader};
};

TEST_F(DispatchTest, BatchByIdAnswersEveryIdInOrder) {
  // Five ids give four blocks: F001 is trimmed, the empty id is dropped, and the repeated F001 is
  // answered again in its place. Unknown and out-of-scope ids get an error block instead of ending
  // the batch.
  std::string reply = call("read_local_files_batch", Json{{"entry_ids", {" F001 ", "F999", "", "F001", "F003"}}});
  const std::string notes = "--- 条目 [F001 | notes.txt] 内容开始 ---\n会议纪要\n--- 内容结束 ---";
  EXPECT_EQ(reply, notes + "\n\n--- 条目 [F999] ---\n错误：未找到对应条目。\n--- 结束 ---\n\n" + notes +
                       "\n\n--- 条目 [F003] ---\n错误：条目路径超出授权范围。\n--- 结束 ---");
  EXPECT_EQ(reply.find(folder_), std::string::npos) << "absolute paths never reach the model";

  // A directory id yields a listing with bare names instead of paths. Sorting ignores case, and
  // inner is shown as 子目录 without a count, unlike in list_local_files.
  EXPECT_EQ(call("read_local_files_batch", Json{{"entry_ids", {"F002"}}}),
            "--- 条目 [F002 | Docs] 结构开始 ---\nDocs | dir | 包含 4 个条目\na.PDF | file | .pdf\nB.md | file | .md\n"
            "inner | dir | 子目录\nnoext | file | 无扩展名\n--- 条目 [F002 | Docs] 结构结束 ---");
}

TEST_F(DispatchTest, AnEntryGoneSinceTheScanGetsTheReadersText) {
  // The expected text is built with the same reader and wrapper, so the test pins that the
  // dispatcher adds no error wording of its own for a vanished file.
  EXPECT_EQ(call("read_local_files_batch", Json{{"entry_ids", {"F005"}}}),
            _sanitize_file_preview(rig_.reader.read_local_file(folder_ + "/gone.txt"), "F005", "gone.txt"));
}

TEST_F(DispatchTest, EachEntryIsPreviewedOncePerCall) {
  // Repeats are answered from the first preview: three blocks come back, yet the image describer
  // is called once.
  std::string reply = call("read_local_files_batch", Json{{"entry_ids", {"F004", "F004", "F004"}}});
  EXPECT_EQ(rig_.images.calls.load(), 1);
  std::size_t blocks = 0;
  // Restarting one past the last hit keeps the loop moving; find would otherwise return the same
  // block for ever.
  for (std::size_t at = reply.find("--- 条目 [F004 | shot.png] 内容开始 ---"); at != std::string::npos;
       at = reply.find("--- 条目 [F004 | shot.png] 内容开始 ---", at + 1))
    ++blocks;
  EXPECT_EQ(blocks, 3u);
  // Statuses are keyed by entry id, so three equal blocks collapse into one.
  ImageProbeStatuses statuses = _extract_image_probe_statuses(reply);
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_EQ(statuses["F004"].status, "disabled");
  EXPECT_EQ(statuses["F004"].error_code, "vision_disabled");
}

TEST_F(DispatchTest, BatchByPathAndOlderTools) {
  struct Case {
    const char* label;
    std::string tool;
    Json args;
    bool with_context;
    std::string expected;  // exact, or a prefix when `prefix`
    bool prefix;
  };
  const std::string outside = "错误：仅读取目标目录内的文件，不允许访问目录外路径。";
  const std::string notes = "--- 文件 [" + folder_ + "/notes.txt] 内容开始 ---\n会议纪要\n--- 内容结束 ---";
  // In the mixed filenames case the two refused names come first and notes.txt last, although it
  // was asked for second: errors precede previews. Docs lies inside the folder but is a directory,
  // and gets the same refusal. For listings max_depth is clamped: 5 becomes 0 for the scan folder
  // itself, while for a child 7 becomes 1 and -3 becomes 0. Depth 0 still lists the direct
  // children.
  const std::vector<Case> cases = {
      {"empty ids", "read_local_files_batch", Json{{"entry_ids", Json::array()}}, true, "错误：未提供条目标识列表。",
       false},
      {"no context, no filenames", "read_local_files_batch", Json{{"entry_ids", {"F001"}}}, false,
       "错误：未提供条目标识列表。", false},
      {"filenames", "read_local_files_batch", Json{{"filenames", {"../outside/secret.txt", "notes.txt", "Docs"}}},
       false,
       "--- 文件 [../outside/secret.txt] ---\n" + outside + "\n--- 结束 ---\n\n--- 文件 [Docs] ---\n" + outside +
           "\n--- 结束 ---\n\n" + notes,
       false},
      {"a single filename text", "read_local_files_batch", Json{{"filenames", "notes.txt"}}, false, notes, false},
      {"read_local_file", "read_local_file", Json{{"filename", "notes.txt"}}, true, notes, false},
      {"read_local_file outside", "read_local_file", Json{{"filename", "/etc/hostname"}}, true, outside, false},
      {"read_local_file of the folder", "read_local_file", Json::object(), true, outside, false},
      {"list the folder: depth 0", "list_local_files", Json{{"max_depth", 5}}, true,
       "路径 | 类型 | 说明\n" + folder_ + " | dir | 包含 3 个条目\n" + folder_ + "/Docs | dir | 包含 4 个条目\n" +
           folder_ + "/notes.txt | file | .txt\n" + folder_ + "/shot.png | file | .png",
       false},
      {"list a child: depth at most 1", "list_local_files", Json{{"directory", "Docs"}, {"max_depth", 7}}, true,
       "路径 | 类型 | 说明\n" + folder_ + "/Docs | dir | 包含 4 个条目\n" + folder_ + "/Docs/a.PDF | file | .pdf\n" +
           folder_ + "/Docs/B.md | file | .md\n" + folder_ + "/Docs/inner | dir | 包含 1 个条目\n" + folder_ +
           "/Docs/inner/x.txt | file | .txt\n" + folder_ + "/Docs/noext | file | 无扩展名",
       false},
      {"list a child: negative depth is 0", "list_local_files", Json{{"directory", "Docs"}, {"max_depth", -3}}, true,
       "路径 | 类型 | 说明\n" + folder_ + "/Docs | dir | 包含 4 个条目\n" + folder_ + "/Docs/a.PDF | file | .pdf\n" +
           folder_ + "/Docs/B.md | file | .md\n" + folder_ + "/Docs/inner | dir | 包含 1 个条目\n" + folder_ +
           "/Docs/noext | file | 无扩展名",
       false},
      {"list a grandchild", "list_local_files", Json{{"directory", "Docs/inner"}}, true,
       "错误：动态扫描最多只能深入目标目录下一层。", false},
      {"list outside", "list_local_files", Json{{"directory", ".."}}, true,
       "错误：动态扫描最多只能深入目标目录下一层。", false},
      {"max_depth not a number", "list_local_files", Json{{"directory", "Docs"}, {"max_depth", "deep"}}, true,
       "错误：max_depth 必须是整数，收到 deep。", false},
      {"unknown tool", "submit_plan_diff", Json::object(), true, "Unknown tool", false},
  };
  for (const Case& c : cases) {
    std::string reply = call(c.tool, c.args, c.with_context);
    if (c.prefix)
      EXPECT_TRUE(reply.starts_with(c.expected)) << c.label << "\n" << reply;
    else
      EXPECT_EQ(reply, c.expected) << c.label;
  }
}

TEST_F(DispatchTest, UnlistableFolderAnswersText) {
  // With no permission bits Docs cannot be listed, except by root, so the call goes through
  // without_root.
  std::filesystem::permissions(dir_ / "scan/Docs", std::filesystem::perms::none);
  std::string reply = fixtures::without_root(dir_.path(), [&] {
    return call("read_local_files_batch", Json{{"entry_ids", {"F002", "F001"}}});
  });
  // Restored before the checks, so the temp directory can be removed whatever they find.
  std::filesystem::permissions(dir_ / "scan/Docs", std::filesystem::perms::owner_all);
  EXPECT_TRUE(reply.starts_with(
      "--- 条目 [F002 | Docs] 结构开始 ---\n无法列出目录 Docs: Permission denied\n--- 条目 [F002 | Docs] 结构结束 ---"))
      << reply;
  EXPECT_NE(reply.find("--- 条目 [F001 | notes.txt] 内容开始 ---\n会议纪要"), std::string::npos)
      << "the other entries are still read";
}

TEST(PreviewRewrap, HeaderAndFooterReplaced) {
  // The old header carries an absolute path and is replaced by id and name. White space around the
  // body and after the footer is dropped.
  EXPECT_EQ(
      _sanitize_file_preview("--- 文件 [/abs/path/a.txt] 内容开始 ---\n  正文\n--- 内容结束 ---  \n", "F001", "a.txt"),
      "--- 条目 [F001 | a.txt] 内容开始 ---\n正文\n--- 内容结束 ---");
  // Text without a frame is wrapped whole, and a path inside it is left as it is.
  EXPECT_EQ(_sanitize_file_preview("错误：文件 /abs/a.txt 不存在。", "F002", "a.txt"),
            "--- 条目 [F002 | a.txt] 内容开始 ---\n错误：文件 /abs/a.txt 不存在。\n--- 内容结束 ---");
}

TEST(ImageProbeStatuses, ReadFromReplies) {
  // F003 and F004 carry no recognition part and must yield no status. F001 gives its status in
  // capitals, which is read back in lower case.
  std::string reply =
      "--- 条目 [F001 | a.png] 内容开始 ---\n图片系统信息：\n--- 图片识别结果开始 ---\nstatus: FAILED\nerror_code: "
      "vision_request_failed\nerror_message: HTTP status 500\n--- 图片识别结果结束 ---\n--- 内容结束 ---\n\n"
      "--- 条目 [F002 | b.png] 内容开始 ---\n--- 图片识别结果开始 ---\nstatus: ok\nsummary: 一张发票截图\n"
      "--- 图片识别结果结束 ---\n--- 内容结束 ---\n\n"
      "--- 条目 [F003 | c.txt] 内容开始 ---\n文本\n--- 内容结束 ---\n\n"
      "--- 条目 [F004] ---\n错误：未找到对应条目。\n--- 结束 ---\n\n"
      "--- 条目 [F002 | b.png] 内容开始 ---\n--- 图片识别结果开始 ---\nstatus: disabled\n--- 图片识别结果结束 ---\n--- 内容结束 ---";
  ImageProbeStatuses statuses = _extract_image_probe_statuses(reply);
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_EQ(statuses["F001"].status, "failed");
  EXPECT_EQ(statuses["F001"].error_code, "vision_request_failed");
  EXPECT_EQ(statuses["F001"].error_message, "HTTP status 500");
  EXPECT_EQ(statuses["F002"].status, "disabled");  // the later block wins
  // The later block replaces the whole status instead of merging with it, so the summary of the
  // first F002 block is gone.
  EXPECT_EQ(statuses["F002"].summary, "");
}

}  // namespace
}  // namespace quorvane::analysis
