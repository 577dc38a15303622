// build/bin/quorvane_preview as a developer runs it: one preview per path,
// settings from QUORVANE_PROJECT_ROOT, the exit codes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "backend/debug/preview_tool.h"
#include "tests/backend/analysis/fixtures.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace quorvane::analysis {
namespace {

namespace fx = fixtures;

// Outcome of one child run. The exit code stays -1 when the tool has not ended within the 60
// seconds that run allows, so a hang fails the exit code checks.
struct ToolRun {
  int exit_code = -1;
  std::string output;
};

class PreviewToolTest : public ::testing::Test {
 protected:
  // Runs the tool through a generated shell script. Arguments are put in single quotes, so spaces
  // survive, but an argument must not itself contain a single quote. The exec makes the tool
  // replace the shell, so the exit code read back is the tool's own.
  ToolRun run(const std::vector<std::string>& args) {
    std::string script = "#!/bin/sh\nexec " + quorvane::testing::built_program("quorvane_preview").string();
    for (const auto& a : args) script += " '" + a + "'";
    fx::write_script(dir_ / "run.sh", script + "\n");
    // Home, config and project root point into the temp directory, which keeps the developer's own
    // settings out of the run. PATH holds only the test's bin, so ffprobe is found only when a
    // test puts one there.
    std::map<std::string, std::string> env{{"QUORVANE_PROJECT_ROOT", (dir_ / "root").string()},
                                           {"HOME", (dir_ / "home").string()},
                                           {"XDG_CONFIG_HOME", (dir_ / "home/.config").string()},
                                           {"PATH", (dir_ / "bin").string()}};
    quorvane::testing::ChildProcess child(dir_ / "run.sh", env, dir_ / "out.txt");
    ToolRun r;
    r.exit_code = child.wait_exit(std::chrono::seconds(60)).value_or(-1);
    r.output = dir_.read("out.txt");
    return r;
  }

  quorvane::testing::TempDir dir_;
};

TEST_F(PreviewToolTest, PrintsEveryFixturesContent) {
  std::filesystem::create_directories(dir_ / "bin");
  // The stub prints the same JSON whatever it is asked. The clip below is a single letter, so the
  // 3.5 seconds expected for it can only come from here.
  fx::write_script(dir_ / "bin/ffprobe", "#!/bin/sh\necho '{\"format\": {\"duration\": \"3.5\"}, \"streams\": []}'\n");
  const auto f = dir_ / "files";
  dir_.write("files/notes.txt", "会议纪要：预算调整");
  // Not valid UTF-8: the reader has to recognise the encoding and print 季度报告, as the table below
  // expects.
  dir_.write("files/gbk.txt", "\xBC\xBE\xB6\xC8\xB1\xA8\xB8\xE6");
  // The quoted field spans two lines; the preview keeps the record on one line and shows the break
  // as a backslash and an n.
  dir_.write("files/list.csv", "名称,备注\n发票,\"两行\n备注\"\n");
  fx::write_docx(f / "plan.docx", {"项目计划书"});
  fx::write_pptx(f / "deck.pptx", {{{"路演"}, {{"指标", "数值"}}}});
  fx::write_xlsx(f / "book.xlsx", "账目", {{"项目", "金额"}, {"房租", "#n:3500"}});
  fx::write_pdf(f / "report.pdf", "Annual report");
  fx::Entries entries;
  for (int i = 0; i < 25; ++i) entries.emplace_back("f" + std::to_string(i) + ".txt", "x");
  fx::write_zip(f / "bundle.zip", entries);
  fx::write_webp(f / "pic.webp");
  fx::write_jpeg_with_exif(f / "cam.jpg");
  fx::write_wav_with_tags(f / "song.wav", "晨曲", "乐队");
  dir_.write("files/clip.mp4", "v");
  dir_.write("files/folder/inner.txt", "i");

  struct Expect {
    const char* file;
    std::string part;
  };
  const std::vector<Expect> expected = {
      {"notes.txt", "会议纪要：预算调整"},
      {"gbk.txt", "季度报告"},
      {"list.csv", "发票  两行\\n备注"},
      {"plan.docx", "项目计划书"},
      {"deck.pptx", "[Slide 1]\n路演\n指标 | 数值"},
      {"book.xlsx", "Sheet: 账目\n总行数: 1"},
      {"report.pdf", "Annual report"},
      {"bundle.zip", "文件数: 25"},
      {"pic.webp", "- 格式：WEBP"},
      {"cam.jpg", "- Make: QuorvaneCam"},
      {"song.wav", "- 标题: 晨曲"},
      {"clip.mp4", "- 时长: 3.5 秒"},
      {"folder", "/folder/inner.txt | file | .txt"},
  };
  std::vector<std::string> args;
  for (const auto& e : expected) args.push_back((f / e.file).string());
  ToolRun r = run(args);
  EXPECT_EQ(r.exit_code, 0) << r.output;
  // The check finds a part anywhere in the joined output, not in its own preview, so a part shared
  // by two files would prove nothing about either.
  for (const auto& e : expected) EXPECT_NE(r.output.find(e.part), std::string::npos) << e.file << "\n" << r.output;
  // Images without a configured vision model carry the disabled state.
  EXPECT_NE(r.output.find("status: disabled\nerror_code: vision_disabled"), std::string::npos);
  // Previews stand one after another, separated by a blank line.
  EXPECT_NE(r.output.find("--- 内容结束 ---\n\n--- 文件 ["), std::string::npos);
}

TEST_F(PreviewToolTest, ExitCodes) {
  dir_.write("files/a.txt", std::string(500, 'a'));
  auto sparse = dir_ / "files/disk.img";
  int fd = ::open(sparse.c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  // Extends the file to 2 GiB without writing data. The LL suffix matters: the product is
  // 2147483648, one more than a 32-bit int can hold.
  ASSERT_EQ(::ftruncate(fd, 2LL * 1024 * 1024 * 1024), 0);
  ::close(fd);

  ToolRun shortened = run({"--max-chars", "40", (dir_ / "files/a.txt").string()});
  EXPECT_EQ(shortened.exit_code, 0);
  EXPECT_NE(shortened.output.find("\n...[中间内容已省略]...\n"), std::string::npos) << shortened.output;

  // One failed path is enough for exit code 1, even though the first path is readable.
  ToolRun missing = run({(dir_ / "files/a.txt").string(), (dir_ / "files/none.txt").string()});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_NE(missing.output.find("错误：文件 " + (dir_ / "files/none.txt").string() + " 不存在。"), std::string::npos);

  ToolRun image = run({sparse.string()});
  EXPECT_EQ(image.exit_code, 1);
  EXPECT_EQ(image.output, "该文件可能是二进制格式或使用了非 UTF-8 编码，请检查文件后缀是否正确。\n");

  // No path, a limit of zero, a limit that is not a number, a limit without its value and an
  // unknown option are usage errors with exit code 2, kept apart from the 1 of a failed preview.
  for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
           {}, {"--max-chars", "0", "x"}, {"--max-chars", "many", "x"}, {"--max-chars"}, {"--verbose", "x"}}) {
    ToolRun r = run(bad);
    EXPECT_EQ(r.exit_code, 2) << r.output;
    EXPECT_NE(r.output.find("usage: quorvane_preview"), std::string::npos);
  }
}

TEST(PreviewFailures, FailureTextsAreRecognised) {
  struct Case {
    std::string preview;
    bool failure;
  };
  // Failure is judged from the text alone. A read error inside a complete frame counts, while a
  // missing ffprobe does not, because basic file attributes are still returned.
  const std::vector<Case> cases = {
      {"--- 文件 [a] 内容开始 ---\ntext\n--- 内容结束 ---", false},
      {"--- 文件 [a.pdf] 内容开始 ---\n读取 PDF 失败: damaged\n--- 内容结束 ---", true},
      {"--- 文件 [a.mp4] 内容开始 ---\n系统信息：\n视频元数据：读取失败: x\n--- 内容结束 ---", true},
      {"--- 文件 [a.mp4] 内容开始 ---\n系统信息：\n视频元数据：未找到 ffprobe，当前仅返回基础文件属性。\n--- 内容结束 ---",
       false},
      {"错误：文件 a 不存在。", true},
      {"无法读取文件 a: Permission denied", true},
      {"--- 目录 [d] 结构 ---\n路径 | 类型 | 说明\n--- 结构结束 ---", false},
  };
  for (const Case& c : cases) EXPECT_EQ(debug::preview_is_failure(c.preview), c.failure) << c.preview;
}

}  // namespace
}  // namespace quorvane::analysis
