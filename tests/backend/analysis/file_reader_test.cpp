// File previews over small fixtures made here: frames, cuts, encodings,
// every reader kind, folder listings, batches and the bounded reads.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "backend/analysis/readers/kind_readers.h"
#include "backend/analysis/readers/media_types.h"
#include "backend/analysis/readers/preview_pool.h"
#include "backend/analysis/readers/preview_text.h"
#include "backend/analysis/readers/small_file.h"
#include "tests/backend/analysis/fixtures.h"
#include "tests/backend/analysis/reader_fixture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"
#include "backend/shared/built_from.h"
#include "backend/shared/core/text.h"

namespace quorvane::analysis {
namespace {

using testing_support::ReaderRig;
namespace fx = fixtures;

// The std::string constructor repeats a single byte, while the characters repeated here take three
// bytes in UTF-8.
std::string repeat(const std::string& unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// Builds the frame expected around a file's preview. A truncation notice stands inside the frame,
// so callers must add it to the content themselves.
std::string framed(const std::string& name, const std::string& content) {
  return "--- 文件 [" + name + "] 内容开始 ---\n" + content + "\n--- 内容结束 ---";
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(PreviewText, HeadTailCutKeeps141And142Characters) {
  std::string text;
  for (int i = 0; i < 1000; ++i) text += static_cast<char>('a' + i % 26);
  std::string cut = truncate_head_tail(text, 300);
  // The omission marker is 17 characters long with its line breaks, which leaves 300 - 17 = 283.
  // Half of that rounded down, 141, goes to the head and the other 142 to the tail.
  EXPECT_EQ(cut, text.substr(0, 141) + "\n...[中间内容已省略]...\n" + text.substr(1000 - 142));
  struct Case {
    long long max;
    std::string expected;
  };
  // Zero or a negative limit means no cut, and neither does a limit equal to the length. At 17
  // there is no room beside the marker, so the text is simply cut. At 18 the head still gets one
  // character, although half of the remaining 1 rounds down to 0. Only the start of each result is
  // compared.
  for (const Case& c : {Case{0, text}, Case{-5, text}, Case{1000, text}, Case{17, text.substr(0, 17)},
                        Case{18, text.substr(0, 1) + "\n...[中间内容已省略]...\n"}})
    EXPECT_EQ(truncate_head_tail(text, c.max).substr(0, c.expected.size()), c.expected) << c.max;
  // White space at the cut is trimmed; code points, not bytes, are counted.
  EXPECT_EQ(truncate_head_tail("季 " + repeat("中", 20) + " 末", 21), "季\n...[中间内容已省略]...\n末");
  // Here 22 - 17 leaves 5 characters, two for the head and three for the tail.
  EXPECT_EQ(truncate_head_tail(repeat("季", 10) + repeat("末", 30), 22), "季季\n...[中间内容已省略]...\n末末末");
  EXPECT_EQ(format_rounded_seconds(60), "60.0");
  EXPECT_EQ(format_rounded_seconds(215.4321), "215.43");
  // The nearest double to 1.005 lies slightly below it and would round down to 1.0; the tiny
  // addition lifts it over the half.
  EXPECT_EQ(format_rounded_seconds(1.005 + 1e-9), "1.01");
}

TEST(FileReader, TextPreviewsAreFramedAndCut) {
  testing::TempDir dir;
  ReaderRig rig;
  std::string thousand;
  for (int i = 0; i < 1000; ++i) thousand += static_cast<char>('A' + i % 26);
  auto long_file = dir.write("long.txt", thousand);
  // Without a length argument the limit is 300. The last 142 of 1000 characters start at index
  // 858, and the truncation notice follows the tail.
  EXPECT_EQ(rig.reader.read_local_file(long_file.string()),
            framed(long_file.string(), thousand.substr(0, 141) + "\n...[中间内容已省略]...\n" + thousand.substr(858) +
                                           "\n...[内容过长已截断]"));
  // Exactly 300 characters still fit, so there is neither a marker nor a notice.
  auto exact = dir.write("exact.md", std::string(300, 'x'));
  EXPECT_EQ(rig.reader.read_local_file(exact.string()), framed(exact.string(), std::string(300, 'x')));
  // Both "\r\n" and a lone "\r" come out as "\n", and a name without an extension is still read as
  // text.
  auto bare = dir.write("README", "no extension\r\nsecond line\rthird");
  EXPECT_EQ(rig.reader.read_local_file(bare.string()), framed(bare.string(), "no extension\nsecond line\nthird"));
  // The name in every text is the lexically normalised one.
  EXPECT_EQ(rig.reader.read_local_file(dir.path().string() + "/./sub/../README"),
            framed(bare.string(), "no extension\nsecond line\nthird"));
  // Errors are returned as plain text without the frame.
  EXPECT_EQ(rig.reader.read_local_file(dir.path().string() + "/gone.txt"),
            "错误：文件 " + dir.path().string() + "/gone.txt 不存在。");
}

TEST(FileReader, PlainTextEncodings) {
  testing::TempDir dir;
  ReaderRig rig;
  struct Case {
    const char* name;
    std::string bytes;
    std::string text;
  };
  // The UTF-16 strings need explicit lengths because they hold NUL bytes; 63 5B is U+5B63, "季",
  // low byte first. The Latin-1 literal is split after \xE9 because the "e" that follows would
  // otherwise be read as another hex digit. GBK and Latin-1 carry no mark and have to be told
  // apart by their bytes.
  const std::vector<Case> cases = {
      {"utf8.txt", "季度报告：收入增长", "季度报告：收入增长"},
      {"bom.txt",
       "\xEF\xBB\xBF"
       "季度报告",
       "季度报告"},
      {"gbk.txt", "\xBC\xBE\xB6\xC8\xB1\xA8\xB8\xE6\xA3\xBA\xCA\xD5\xC8\xEB\xD4\xF6\xB3\xA4", "季度报告：收入增长"},
      {"utf16le.txt",
       std::string("\xFF\xFE"
                   "a\0b\0\n\0",
                   8) +
           std::string("\x63\x5B", 2),
       "ab\n季"},
      {"utf16be.txt", std::string("\xFE\xFF\0a\0b", 6), "ab"},
      {"latin1.txt",
       "caf\xE9 cr\xE8me br\xFBl\xE9"
       "e, d\xE9j\xE0 vu et na\xEFvet\xE9",
       "café crème brûlée, déjà vu et naïveté"},
  };
  for (const Case& c : cases) {
    auto p = dir.write(c.name, c.bytes);
    EXPECT_EQ(rig.reader.read_local_file(p.string()), framed(p.string(), c.text)) << c.name;
  }
  // NUL bytes without a UTF-16 mark are binary, never decoded into noise.
  auto binary = dir.write("blob.dat", std::string("\x00\x01\x02\x03garbage\x00", 12));
  EXPECT_EQ(rig.reader.read_local_file(binary.string()), UNDECODABLE_TEXT);
}

// Large files are read at their two ends only, with the preview the whole
// decoded text would give.
TEST(FileReader, LargeTextFilesPreviewFromTheirEnds) {
  testing::TempDir dir;
  ReaderRig rig;
  // The file on disk has "\r\n" while the expected text is built with "\n", as decoding gives it.
  // The numbered lines differ from one another, so a head or tail taken at the wrong place cannot
  // match. The file comes to about 709 KB, with three-byte characters that a read from the end may
  // split.
  std::string text;
  for (int i = 0; i < 40000; ++i) text += "第" + std::to_string(i) + "行 line\r\n";
  std::string lf;
  for (int i = 0; i < 40000; ++i) lf += "第" + std::to_string(i) + "行 line\n";
  auto p = dir.write("big.log", text);
  for (long long max : {300LL, 800LL, 5000LL})
    EXPECT_EQ(rig.reader.read_local_file(p.string(), max),
              framed(p.string(), truncate_head_tail(lf, max) + "\n...[内容过长已截断]"))
        << max;
}

TEST(FileReader, SparseDiskImageIsNeverReadWhole) {
  testing::TempDir dir;
  ReaderRig rig;
  auto p = dir / "disk.img";
  {
    // Extending an empty file with ftruncate makes a 2 GiB hole that reads as NUL bytes and takes
    // almost no disk space.
    int fd = ::open(p.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 2LL * 1024 * 1024 * 1024), 0);
    ::close(fd);
  }
  unsigned long long before = fx::bytes_read_by_process();
  EXPECT_EQ(rig.reader.read_local_file(p.string()), UNDECODABLE_TEXT);
  // The counter covers the whole process, so the difference also includes unrelated small reads;
  // one MiB leaves room for those while a full read would be 2048 times as much.
  EXPECT_LT(fx::bytes_read_by_process() - before, 1024ULL * 1024);
}

// Office tools often only name the standard Chinese fonts (STSong-Light,
// encoding UniGB-UCS2-H) instead of embedding them; their text needs the PDF
// library's encoding data. The fixture was written by reportlab with the CID
// font STSong-Light, uncompressed, so it reads as text.
TEST(FileReader, PdfWhoseChineseFontIsNotEmbedded) {
  ReaderRig rig;
  // The fixture is taken from the source tree and not made in a temporary folder, so that tree
  // must be present when the test runs.
  const std::string pdf =
      std::string(quorvane::built_source_dir()) + "/tests/backend/analysis/data/cjk_fonts_not_embedded.pdf";
  EXPECT_EQ(rig.reader.read_local_file(pdf), framed(pdf, "季度报告 2024"));
}

TEST(FileReader, KindsByExtension) {
  testing::TempDir dir;
  ReaderRig rig;
  // The upper-case extension must still select the PDF reader.
  fx::write_pdf(dir / "report.PDF", "Quarterly report 2024");
  fx::write_webp(dir / "photo.webp");
  // The literal ends at its NUL when passed as a C string, so six bytes are written; the size
  // expected below relies on that.
  dir.write("archive.rar", "Rar!\x1a\x07\x00");
  dir.write("slides.ppt", "\xD0\xCF\x11\xE0");
  // The "#n:" prefix makes the fixture write a numeric cell, which the preview shows as plain 12.
  fx::write_xlsx(dir / "book.xlsm", "Data", {{"Name", "Size"}, {"a.txt", "#n:12"}});
  auto preview = [&](const char* name) { return rig.reader.read_local_file((dir / name).string()); };

  std::string pdf = preview("report.PDF");
  EXPECT_EQ(pdf, framed((dir / "report.PDF").string(), "Quarterly report 2024"));

  std::string webp = preview("photo.webp");
  // (the image library writes an Orientation into every WebP it saves)
  EXPECT_TRUE(contains(webp,
                       "图片系统信息：\n- 格式：WEBP\n- 尺寸：10x6\n- 色彩模式：RGBA\nEXIF：\n- Orientation: 1\n"
                       "--- 图片识别结果开始 ---\nstatus: disabled\nerror_code: vision_disabled\n"
                       "error_message: 未启用图片分析配置。\n--- 图片识别结果结束 ---"))
      << webp;

  std::string rar = preview("archive.rar");
  // The modification time depends on when the test runs, so only the first two digits of the year
  // are compared.
  EXPECT_TRUE(contains(rar, "系统信息：\n- 文件大小：6 bytes\n- 修改时间：20")) << rar;
  EXPECT_TRUE(
      contains(rar, "- 扩展名：.rar\n- MIME 类型：application/vnd.rar\n- 无法直读原因：" + std::string(BINARY_REASON)))
      << rar;
  EXPECT_TRUE(contains(preview("slides.ppt"), std::string("- 无法直读原因：") + OLD_PPT_REASON));

  std::string xlsm = preview("book.xlsm");
  // The header is not counted as a row. Columns are padded to their longest value plus two spaces:
  // "a.txt" has 5 characters, so "Name" is followed by three spaces.
  EXPECT_TRUE(
      contains(xlsm, "Sheet: Data\n总行数: 1\n总列数: 2\n列名: Name, Size\n前 10 行样例:\nName   Size\na.txt  12\n"))
      << xlsm;
}

TEST(FileReader, ImageDescriptionBlockSurvivesTheCut) {
  testing::TempDir dir;
  ReaderRig rig;
  fx::write_jpeg_with_exif(dir / "IMG_0001.jpg");
  // The description is far longer than the 40-character limit used below. The limit applies to the
  // metadata before it, and the block is added after the truncation notice in full.
  rig.images.result = {"ok", std::string(600, 's'), "", ""};
  std::string preview = rig.reader.read_local_file((dir / "IMG_0001.jpg").string(), 40);
  EXPECT_TRUE(contains(preview, "\n...[内容过长已截断]\n--- 图片识别结果开始 ---\nstatus: ok\nsummary: " +
                                    std::string(600, 's') + "\n--- 图片识别结果结束 ---\n--- 内容结束 ---"))
      << preview;
  // When the image step cannot read the file, its error replaces the whole preview, and metadata
  // already gathered is not shown.
  rig.images.throw_unreadable = true;
  EXPECT_TRUE(rig.reader.read_local_file((dir / "IMG_0001.jpg").string())
                  .starts_with("无法读取文件 " + (dir / "IMG_0001.jpg").string() + ": Permission denied"));
}

TEST(KindReaders, ImageMetadataAndExif) {
  testing::TempDir dir;
  std::string jpeg = read_image_metadata(fx::write_jpeg_with_exif(dir / "cam.jpg"));
  EXPECT_TRUE(contains(jpeg, "图片系统信息：\n- 格式：JPEG\n- 尺寸：24x16\n- 色彩模式：RGB\nEXIF：\n")) << jpeg;
  EXPECT_TRUE(contains(jpeg, "- Make: QuorvaneCam\n- Model: Q-1\n")) << jpeg;
  EXPECT_TRUE(contains(jpeg, "- DateTime: 2024:05:01 13:45:10")) << jpeg;
  // The two dates in the fixture differ by one second, so mixing up the tags would be noticed.
  EXPECT_TRUE(contains(jpeg, "- DateTimeOriginal: 2024:05:01 13:45:09")) << jpeg;
  EXPECT_EQ(read_image_metadata(fx::write_png(dir / "grey.png", 3, 2)),
            "图片系统信息：\n- 格式：PNG\n- 尺寸：3x2\n- 色彩模式：L\nEXIF：无");
  // Content that is no image gives a failure text in place of an exception, so the caller can put
  // it in the preview like any other result.
  std::string broken = read_image_metadata(dir.write("broken.jpg", "not an image"));
  EXPECT_TRUE(broken.starts_with("读取图片元数据失败: ")) << broken;
}

TEST(KindReaders, WordAndPresentationText) {
  testing::TempDir dir;
  auto docx = fx::write_docx(dir / "plan.docx", {"项目计划", "  第二段  "}, {{"阶段", "负责人"}, {"设计", "王"}});
  // Paragraphs come first, then the table cells with one cell per line. Spaces around a paragraph
  // are kept.
  EXPECT_EQ(read_docx(docx, 300), "项目计划\n  第二段  \n阶段\n负责人\n设计\n王");
  EXPECT_EQ(read_docx(docx, 3), "项目计划");  // stops once the text reaches the length
  // The old binary format is not a zip archive, so opening it fails and the failure is returned as
  // text.
  std::string old_doc = read_docx(dir.write("old.doc", "\xD0\xCF\x11\xE0 binary"), 300);
  EXPECT_TRUE(old_doc.starts_with("读取 Word 失败: ")) << old_doc;

  // Slide files 1 and 2 shown in the order 2, 1; the table by rows.
  auto pptx =
      fx::write_pptx(dir / "deck.pptx",
                     {{{"第一页标题"}, {}}, {{"第二页", "  "}, {{"季度", "收入"}, {"", ""}, {"Q1", "10"}}}}, {2, 1});
  // Labels count slides in shown order, so file 2 becomes "[Slide 1]". The blank paragraph and the
  // table row of empty cells are dropped.
  EXPECT_EQ(read_pptx(pptx, 300),
            "PowerPoint 演示文稿（共 2 页）:\n[Slide 1]\n第二页\n季度 | 收入\nQ1 | 10\n\n[Slide 2]\n第一页标题");
  // The length is checked between slides: the first slide is finished although it passes 5
  // characters, the second is not added, and the heading still gives the full count of 2.
  EXPECT_EQ(read_pptx(pptx, 5), "PowerPoint 演示文稿（共 2 页）:\n[Slide 1]\n第二页\n季度 | 收入\nQ1 | 10");
  // A deck without any text says so in its heading, and no slide labels follow.
  EXPECT_EQ(read_pptx(fx::write_pptx(dir / "empty.pptx", {{{}, {}}}), 300),
            "PowerPoint 演示文稿（共 1 页，未提取到纯文本内容）");
}

TEST(KindReaders, SpreadsheetsAndCsv) {
  testing::TempDir dir;
  // The empty middle header cell is not counted as a name, leaving 2 names for 3 columns. That is
  // reported as a failure, since values could not be matched to their names.
  auto gapped = fx::write_xlsx(dir / "gap.xlsx", "S", {{"Name", "", "Size"}, {"a", "b", "#n:3"}});
  std::string gap = read_excel(gapped, 300);
  EXPECT_TRUE(gap.starts_with("读取 Excel 失败: ")) << gap;
  EXPECT_TRUE(contains(gap, "2 column names for rows of 3 columns")) << gap;
  // Header names are trimmed, and numbers keep their short form: 3500 without a decimal part, 12.5
  // with one.
  auto numbers = fx::write_xlsx(dir / "n.xlsx", "数据", {{" 名称 ", "金额"}, {"房租", "#n:3500"}, {"水费", "#n:12.5"}});
  EXPECT_EQ(read_excel(numbers, 300),
            "Sheet: 数据\n总行数: 2\n总列数: 2\n列名: 名称, 金额\n前 10 行样例:\n名称  金额\n房租  3500\n水费  12.5\n");
  std::string xls = read_excel(dir.write("fake.xls", "plain text"), 300);
  EXPECT_TRUE(xls.starts_with("读取 Excel 失败: ")) << xls;

  // RFC 4180: a quoted field with a line break and a doubled quote is one
  // record; blank lines are skipped; every data row is counted.
  std::string csv = "名称,备注\r\n发票,\"第一行\r\n第二行\"\r\n\r\n\"引号\"\"里\",x\r\n";
  // With the two records above, these rows make 22, while the sample shows no more than ten of
  // them.
  for (int i = 0; i < 20; ++i) csv += "r" + std::to_string(i) + ",v\r\n";
  std::string summary = read_csv(dir.write("list.csv", csv), 2000);
  // The line break inside the quoted field is shown as a literal \n so that each record stays on
  // one line of the sample. Widths count characters: 引号"里 has 4, so the second column starts at
  // the seventh.
  EXPECT_TRUE(contains(summary,
                       "CSV 表格\n总行数: 22\n总列数: 2\n列名: 名称, 备注\n前 10 行样例:\n名称    备注\n"
                       "发票    第一行\\n第二行\n引号\"里  x\nr0    v\n"))
      << summary;
  // CSV is read as UTF-8 only. These GBK bytes would be decoded in a plain text file, but here the
  // error names the first bad byte and its offset.
  std::string gbk = read_csv(dir.write("gbk.csv",
                                       "\xC3\xFB\xB3\xC6\x2C\xB1\xB8\xD7\xA2\x0A\xB7\xA2\xC6\xB1\x2C\x22\xB5\xDA"
                                       "\xD2\xBB\xD0\xD0\x0A\xB5\xDA\xB6\xFE\xD0\xD0\x22\x0A"),
                             300);
  EXPECT_EQ(gbk, "读取 CSV 失败: the file is not UTF-8: invalid byte 0xc3 at offset 0");
  // Records are counted from 1 with the header included, so the first data row is record 2.
  EXPECT_EQ(read_csv(dir.write("wide.csv", "a,b\n1,2,3\n"), 300),
            "读取 CSV 失败: record 2 has 3 fields, the header has 2");
  // A CSV preview is cut head-and-tail only, never marked as truncated.
  ReaderRig rig;
  std::string cut = rig.reader.read_local_file((dir / "list.csv").string(), 60);
  EXPECT_TRUE(contains(cut, "...[中间内容已省略]...")) << cut;
  EXPECT_FALSE(contains(cut, "...[内容过长已截断]")) << cut;
}

TEST(KindReaders, AudioTags) {
  testing::TempDir dir;
  auto wav = fx::write_wav_with_tags(dir / "song.wav", "晨曲", "乐队");
  // The basic block is passed in and comes first; the audio lines are added below it.
  std::string text = read_audio_metadata(wav, "系统信息：");
  EXPECT_EQ(text,
            "系统信息：\n音频元数据：\n- 标题: 晨曲\n- 艺术家: 乐队\n- 时长: 1.0 秒\n- 比特率: 128000 bps\n"
            "- 采样率: 8000 Hz\n- 声道数: 1");
  // An unrecognised file keeps its basic block and gains a note, so the file facts are not lost.
  EXPECT_EQ(read_audio_metadata(dir.write("noise.mp3", "not audio at all"), "B"),
            "B\n音频元数据：无法识别该音频格式或标签为空。");
}

TEST(KindReaders, ArchiveIndexListsNamesOnly) {
  testing::TempDir dir;
  fx::Entries entries;
  // The names are added in descending order to show that the index sorts them. The leading zero
  // makes text order agree with number order, and "docs/", a folder entry, is not counted as a
  // file.
  for (int i = 25; i >= 1; --i)
    entries.emplace_back("docs/f" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".txt", "x");
  entries.emplace_back("docs/", "");
  entries.emplace_back("../escape.txt", "bad");
  entries.emplace_back("/etc/abs.txt", "bad");
  // This path starts inside the archive but climbs out once its parts are worked through, so it is
  // rejected like the two above.
  entries.emplace_back("a/../../up.txt", "bad");
  auto zip = fx::write_zip(dir / "bundle.zip", entries);
  std::string index = read_archive_index(zip);
  std::string expected = "压缩包: bundle.zip\n文件数: 25\n索引预览:";
  for (int i = 1; i <= 20; ++i) expected += "\ndocs/f" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".txt";
  // The two closing counts are separate: 25 files less the 20 shown leaves 5, and the three names
  // leading outside are in neither number.
  expected += "\n其余 5 条已省略\n另有 3 个条目的路径越出压缩包（绝对路径或 ..），未列出";
  EXPECT_EQ(index, expected);
  // Building the index must not extract anything. "../escape.txt" would land beside the temporary
  // folder, so its parent is checked too.
  EXPECT_FALSE(std::filesystem::exists(dir / "escape.txt"));
  EXPECT_FALSE(std::filesystem::exists(dir.path().parent_path() / "escape.txt"));

  // The preview asks for as many names as its length: no omission line.
  ReaderRig rig;
  std::string preview = rig.reader.read_local_file(zip.string(), 300);
  EXPECT_FALSE(contains(preview, "条已省略")) << preview;
  EXPECT_TRUE(contains(preview, "\n...[内容过长已截断]")) << preview;
  EXPECT_TRUE(read_archive_index(dir.write("bad.zip", "PK not really")).starts_with("读取压缩包失败: "));
}

// Archives up to SMALL_FILE_LIMIT are opened from memory, larger ones from
// the file: both give the same text, and an empty file is no archive either way.
TEST(KindReaders, ArchivesReadTheSameFromMemoryAndFromTheFile) {
  testing::TempDir dir;
  std::string noise;  // xorshift bytes: deflate cannot shrink them
  // The fixed seed gives the same bytes on every run. The loop stops 4096 bytes past the limit, so
  // the archive holding this data is larger than the limit.
  for (std::uint32_t x = 2463534242u; noise.size() < SMALL_FILE_LIMIT + 4096;) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    noise += static_cast<char>(x >> 24);
  }
  const std::string word =
      "<?xml version=\"1.0\"?><w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"
      "<w:body><w:p><w:r><w:t>季度报告</w:t></w:r></w:p></w:body></w:document>";
  std::filesystem::create_directories(dir / "small");
  std::filesystem::create_directories(dir / "large");
  for (const char* name : {"bundle.zip", "report.docx"}) {
    // Both archives hold the same names and the same document text. Only the content of pad.bin
    // differs: repeated "z" shrinks to almost nothing, while the noise keeps its size. It must
    // stay the last entry, as the copy replaces back().
    const fx::Entries small = {
        {"word/document.xml", word}, {"a/b.txt", "b"}, {"pad.bin", std::string(noise.size(), 'z')}};
    fx::Entries large = small;
    large.back().second = noise;
    const auto in_memory = fx::write_zip(dir / "small" / name, small);
    const auto from_file = fx::write_zip(dir / "large" / name, large);
    // These checks make sure that the two files really fall on different sides of the limit;
    // otherwise the comparison would test one path twice.
    ASSERT_LE(std::filesystem::file_size(in_memory), SMALL_FILE_LIMIT);
    ASSERT_GT(std::filesystem::file_size(from_file), SMALL_FILE_LIMIT);
    ReaderRig rig;
    // The heading contains the path, which differs between the two folders, so the comparison
    // starts at the end of that line.
    auto content = [&](const std::filesystem::path& p) {
      std::string preview = rig.reader.read_local_file(p.string());
      return preview.substr(preview.find("---\n"));
    };
    EXPECT_EQ(content(in_memory), content(from_file)) << name;
    // Two equal failure messages would satisfy the comparison above, so a failure is ruled out
    // separately.
    EXPECT_FALSE(contains(content(in_memory), "失败")) << content(in_memory);
  }
  EXPECT_EQ(read_archive_index(dir.write("empty.zip", "")), "读取压缩包失败: Not a zip archive");
  EXPECT_EQ(read_docx(dir.write("empty.docx", ""), 300), "读取 Word 失败: Not a zip archive");
  EXPECT_TRUE(
      read_docx(dir.write("cut.docx", "PK\x03\x04" + std::string(40, '\0')), 300).starts_with("读取 Word 失败: "));
}

TEST(FileReader, NamesAreNormalisedLexically) {
  // A ".." is kept at the start of a relative path but dropped at the root, which has no parent. A
  // path that cancels out becomes ".", doubled slashes collapse even at the start, and parts such
  // as "..b" or "..." are ordinary names.
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"a", "a"},
      {"/a/b.txt", "/a/b.txt"},
      {"a/", "a"},
      {"/a//b", "/a/b"},
      {"//a", "/a"},
      {"./a", "a"},
      {"a/./b", "a/b"},
      {"a/../b", "b"},
      {"../a", "../a"},
      {"/../a", "/a"},
      {"a/..", "."},
      {"/a/b/", "/a/b"},
      {".hidden/x", ".hidden/x"},
      {"a/..b/c", "a/..b/c"},
      {"...", "..."},
  };
  for (const auto& [name, normal] : cases) EXPECT_EQ(normalize_lexically(name), normal) << name;
}

TEST(FileReader, AllowedBaseIsCheckedLexically) {
  testing::TempDir dir;
  ReaderRig rig;
  dir.write("work/a.txt", "inside");
  // The folder name "work2" starts with "work", so comparing the paths as bare text prefixes would
  // wrongly accept this file.
  dir.write("work2/a.txt", "sibling");
  const std::string base = (dir / "work").string();
  EXPECT_EQ(rig.reader.read_local_file((dir / "work2/a.txt").string(), 300, base), OUTSIDE_BASE_TEXT);
  // The ".." is resolved before the base is checked, so a path that begins inside the base but
  // leaves it is refused.
  EXPECT_EQ(rig.reader.read_local_file((dir / "work/../work2/a.txt").string(), 300, base), OUTSIDE_BASE_TEXT);
  // The folder "sub" does not exist. The path still works because "sub/.." is removed from the
  // text before the disk is asked.
  EXPECT_EQ(rig.reader.read_local_file((dir / "work/sub/../a.txt").string(), 300, base),
            framed((dir / "work/a.txt").string(), "inside"));
  // An empty base means no restriction.
  EXPECT_EQ(rig.reader.read_local_file((dir / "work2/a.txt").string(), 300, ""),
            framed((dir / "work2/a.txt").string(), "sibling"));
}

TEST(FileReader, FolderListings) {
  testing::TempDir dir;
  ReaderRig rig;
  dir.write("top/B.txt", "b");
  dir.write("top/a.PDF", "a");
  dir.write("top/.hidden", "h");
  dir.write("top/sub/Inner.MD", "i");
  dir.write("top/sub/deeper/x", "x");
  dir.write("top/sub/noext", "n");
  const std::string top = (dir / "top").string();
  std::string shallow = rig.reader.list_local_files(top, 0);
  // Entries are sorted without regard to case, so a.PDF comes before B.txt. The hidden file is
  // neither listed nor counted, which leaves three entries in top.
  EXPECT_EQ(shallow, "路径 | 类型 | 说明\n" + top + " | dir | 包含 3 个条目\n" + top + "/a.PDF | file | .pdf\n" + top +
                         "/B.txt | file | .txt\n" + top + "/sub | dir | 包含 3 个条目");
  // The rows of "sub" can simply be appended because it is the last entry at the top. "deeper"
  // gets a row saying that the depth limit was reached and is not opened.
  std::string expected_deep = shallow + "\n" + top + "/sub/deeper | dir | 已达到递归深度限制\n" + top +
                              "/sub/Inner.MD | file | .md\n" + top + "/sub/noext | file | 无扩展名";
  EXPECT_EQ(rig.reader.list_local_files(top, 1), expected_deep);
  // A larger depth gives the same text as 1, so the listing never goes further than one folder
  // down here.
  EXPECT_EQ(rig.reader.list_local_files(top, 2), expected_deep);
  EXPECT_EQ(rig.reader.list_local_files(top + "/missing"), "错误：目录 " + top + "/missing 不存在。");
  EXPECT_EQ(rig.reader.list_local_files(top + "/B.txt"), "错误：" + top + "/B.txt 不是目录。");
  // The notice itself is longer than 10 characters, so it is cut to fit as well.
  EXPECT_EQ(rig.reader.list_local_files(top, 1, 10), "...[目录结果过长");
  // Not even the first line fits the room: its head, then the notice.
  EXPECT_EQ(rig.reader.list_local_files(top, 1, 20), "路径 |\n...[目录结果过长已截断]");
  // The notice takes 15 characters with its line break, leaving 45. The 12-character header fits,
  // but the folder's own row does not and is left out whole instead of being cut in the middle.
  EXPECT_EQ(rig.reader.list_local_files(top, 1, 60), "路径 | 类型 | 说明\n...[目录结果过长已截断]");

  // Through read_local_file a listing may take 800 characters, the notice included. The frame
  // around it comes on top, so it is removed before the length is checked.
  for (int i = 0; i < 200; ++i) dir.write("many/file" + std::to_string(1000 + i) + ".txt", "");
  std::string many = rig.reader.read_local_file((dir / "many").string());
  const std::string head = "--- 目录 [" + (dir / "many").string() + "] 结构 ---\n";
  const std::string tail = "\n--- 结构结束 ---";
  ASSERT_TRUE(many.starts_with(head));
  ASSERT_EQ(many.substr(many.size() - tail.size()), tail);
  std::string listing = many.substr(head.size(), many.size() - head.size() - tail.size());
  EXPECT_LE(char_count(listing), 800u);
  EXPECT_EQ(listing.substr(listing.size() - std::string("\n...[目录结果过长已截断]").size()),
            "\n...[目录结果过长已截断]");
}

TEST(FileReader, UnlistableSubfolderGivesTheListingFailure) {
  testing::TempDir dir;
  ReaderRig rig;
  dir.write("top/locked/x.txt", "x");
  // With no permissions at all the folder can be seen but not opened.
  std::filesystem::permissions(dir / "top/locked", std::filesystem::perms::none);
  // Root ignores permission bits, so the listing has to run without root rights for the failure to
  // occur. One unreadable subfolder replaces the whole listing, with a message that names the
  // folder asked for.
  std::string text = fx::without_root(dir.path(), [&] { return rig.reader.list_local_files((dir / "top").string()); });
  EXPECT_TRUE(text.starts_with("无法列出目录 " + (dir / "top").string() + ": Permission denied")) << text;
}

TEST(FileReader, FactsFromTheCallersStatGiveTheSameText) {
  testing::TempDir dir;
  ReaderRig rig;
  // One file of each common kind, since each reader may use the passed size and time in its own
  // way.
  std::vector<std::string> names = {dir.write("a.txt", "会议纪要").string(), dir.write("b.bin", "\x7f\x01").string(),
                                    dir.write("c.log", std::string(5000, 'x')).string()};
  fx::write_png(dir / "d.png", 3, 2);
  names.push_back((dir / "d.png").string());
  names.push_back(fx::write_pdf(dir / "e.pdf", "Quarterly").string());
  names.push_back(fx::write_docx(dir / "f.docx", {"季度", "报告"}).string());
  names.push_back(fx::write_zip(dir / "g.zip", {{"a.txt", "a"}}).string());
  names.push_back(fx::write_xlsx(dir / "h.xlsx", "表", {{"名称"}, {"苹果"}}).string());
  names.push_back(fx::write_pptx(dir / "i.pptx", {fx::Slide{{"第一页"}, {}}}).string());
  names.push_back(dir.write("j.csv", "a,b\n1,2\n").string());
  names.push_back(dir.write("k.wav", "RIFF").string());
  for (const std::string& name : names) {
    struct stat st {};
    ASSERT_EQ(::stat(name.c_str(), &st), 0);
    const BasicFileFacts facts{static_cast<std::uintmax_t>(st.st_size), st.st_mtime};
    // Passing facts saves a lookup and must not change the text, so both calls are compared
    // directly.
    EXPECT_EQ(rig.reader.read_local_file(name, 100, std::nullopt, &facts), rig.reader.read_local_file(name, 100))
        << name;
  }
  // A name that normalising changes is looked up again, whatever was passed.
  const BasicFileFacts wrong{123456, 0};
  const std::string loose = (dir / "." / "c.log").string();
  EXPECT_EQ(rig.reader.read_local_file(loose, 100, std::nullopt, &wrong), rig.reader.read_local_file(loose, 100));
}

// The extension is found in the name's text; it must be the one the path
// library gives for the name's last part.
TEST(PreviewText, ExtensionIsTheOnePathsGive) {
  for (const char* name :
       {"a/b.PDF",    "Report.Docx", ".env", "a/.env", "a.",       "...",      "..",         ".",
        "a/..",       "a/.",         "",     "/",      "a/b/",     "x.tar.GZ", "dir.d/file", "dir.d/",
        "/abs/p.Png", "a//b.txt",    "..x",  "a/.x.Y", "中文.TXT", "no_ext"}) {
    const std::filesystem::path p(name);
    // The path library's answer is the reference. A dot in a folder name is no extension, as in
    // "dir.d/file", nor is a leading dot as in ".env", while "a." has the extension ".".
    EXPECT_EQ(lower_extension(std::string(name)), to_lower_ascii(p.filename().extension().string())) << name;
    EXPECT_EQ(lower_extension(p), lower_extension(std::string(name))) << name;
  }
}

// The basic block names the extension and the type guess() gives for the
// name, and ends with the reason when there is one.
TEST(PreviewText, BasicBlockNamesExtensionAndMediaType) {
  // The table is shared by the block and by the direct guess below, so both must agree on the
  // type.
  const MediaTypeTable media_types;
  const BasicFileFacts facts{12, 0, true};
  struct Case {
    const char* name;
    const char* tail;
  };
  for (const Case& c : std::vector<Case>{{"a/b.PDF", "- 扩展名：.pdf\n- MIME 类型：application/pdf"},
                                         {"a/b.unheard", "- 扩展名：.unheard\n- MIME 类型：unknown"},
                                         {"a/b.", "- 扩展名：.\n- MIME 类型：unknown"},
                                         {"a/no_ext", "- 扩展名：无扩展名\n- MIME 类型：unknown"}}) {
    const std::string block = basic_info_block(c.name, facts, media_types);
    EXPECT_TRUE(block.starts_with("系统信息：\n- 文件大小：12 bytes\n- 修改时间：")) << block;
    EXPECT_TRUE(block.ends_with(std::string("\n") + c.tail)) << block;
    // The last full-width colon introduces the media type, so the text after it is that value
    // alone. The colon takes several bytes, hence the offset by its encoded size.
    EXPECT_EQ(media_types.guess(std::string_view(c.name)).value_or("unknown"),
              block.substr(block.rfind("：") + std::string_view("：").size()));
  }
  EXPECT_TRUE(basic_info_block("x.exe", facts, media_types, "why").ends_with("\n- 无法直读原因：why"));
}

// Small files are read in one call and taken whole when the call ends short;
// at and past the sizes where one read fills its buffer, the bytes are the
// same.
TEST(SmallFile, ReadsAroundTheFirstReadAreWhole) {
  testing::TempDir dir;
  // The sizes lie just below, at and above likely buffer edges, around the 44 bytes asked for
  // below, and on both sides of the limit. A file of exactly SMALL_FILE_LIMIT bytes still counts
  // as small.
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{43}, std::size_t{44}, std::size_t{4095},
                           std::size_t{4096}, std::size_t{4097}, std::size_t{65535}, std::size_t{65536},
                           std::size_t{65537}, SMALL_FILE_LIMIT, SMALL_FILE_LIMIT + 1}) {
    std::string bytes(size, '\0');
    // A pattern of 23 letters does not line up with power-of-two buffers, so a block that is
    // repeated, lost or shifted changes the bytes.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + i % 23);
    const auto p = dir.write("f" + std::to_string(size) + ".bin", bytes);
    std::optional<std::string> small = read_small_file(p);
    if (size <= SMALL_FILE_LIMIT) {
      ASSERT_TRUE(small) << size;
      // Compared as a plain condition so that a failure does not print the whole content.
      EXPECT_TRUE(*small == bytes) << size;
    } else {
      EXPECT_FALSE(small) << size;
    }
    // The last argument asks for the file size along with the first bytes. A file shorter than the
    // 44 bytes gives all it has, and without that argument the size stays unset.
    std::optional<FileHead> head = read_file_head(p, 44, true);
    ASSERT_TRUE(head && head->size) << size;
    EXPECT_EQ(*head->size, size);
    EXPECT_EQ(head->bytes, bytes.substr(0, 44)) << size;
    head = read_file_head(p, 100, false);
    ASSERT_TRUE(head) << size;
    EXPECT_EQ(head->bytes, bytes.substr(0, 100)) << size;
    EXPECT_FALSE(head->size);
  }
  EXPECT_FALSE(read_small_file(dir / "missing.bin"));
  EXPECT_FALSE(read_small_file(dir.path()));  // a folder cannot be read
  EXPECT_FALSE(read_file_head(dir.path(), 44, true));
}

// Text files near the size one read takes whole, and CSV files near the size
// of one parsed chunk, preview as the whole decoded text does, from a name
// alone and from a caller's stat.
TEST(FileReader, TextAndCsvAtTheEdgesOfOneRead) {
  testing::TempDir dir;
  ReaderRig rig;
  // Reads the file with and without the caller's stat, requires equal texts and returns one of
  // them for further checks. It uses EXPECT for the stat call because ASSERT needs a function that
  // returns nothing.
  auto check_same = [&](const std::string& name, long long max) {
    struct stat st {};
    EXPECT_EQ(::stat(name.c_str(), &st), 0) << name;
    const BasicFileFacts facts{static_cast<std::uintmax_t>(st.st_size), st.st_mtime};
    const std::string preview = rig.reader.read_local_file(name, max);
    EXPECT_EQ(rig.reader.read_local_file(name, max, std::nullopt, &facts), preview) << name;
    return preview;
  };
  for (std::size_t size : {16383u, 16384u, 16385u, 131072u, 131073u}) {
    // "中" is 3 bytes: the first read can end inside one.
    std::string text = repeat("中", size / 3) + std::string(size % 3, 'x');
    const auto p = dir.write("t" + std::to_string(size) + ".txt", text);
    // 300 forces the cut. 100000 is above the roughly 43,700 characters of the largest file, so
    // there the whole text must come back.
    for (long long max : {300LL, 100000LL}) {
      const std::string expected = static_cast<long long>(char_count(text)) <= max
                                       ? framed(p.string(), text)
                                       : framed(p.string(), truncate_head_tail(text, max) + "\n...[内容过长已截断]");
      EXPECT_TRUE(check_same(p.string(), max) == expected) << size << " " << max;  // too long to print
    }
  }
  constexpr std::size_t kChunk = 256 * 1024;
  for (std::size_t size : {kChunk - 1, kChunk, kChunk + 1}) {
    std::string csv = "a,b\n";
    while (csv.size() + 4 <= size) csv += "1,2\n";
    // Whatever room the four-byte rows leave is filled with digits, so the file has the exact
    // size. At one byte below the chunk that is "999", at the chunk itself nothing, one byte above
    // it "9".
    csv += std::string(size - csv.size(), '9');
    const auto p = dir.write("c" + std::to_string(size) + ".csv", csv);
    // Line breaks less the header's, plus one for a last row that does not end in a break. At
    // exactly one chunk that is 65536 - 1 = 65535 rows.
    const std::string rows = std::to_string(std::count(csv.begin(), csv.end(), '\n') - 1 + (csv.back() != '\n'));
    EXPECT_TRUE(contains(check_same(p.string(), 300), "总行数: " + rows)) << size;
    // Cut inside a character at the very end of the file.
    const auto cut = dir.write("u" + std::to_string(size) + ".csv", csv.substr(0, size - 1) + "\xe4");
    // 0xe4 opens a three-byte character, but the file ends right there. The error must name the
    // last byte's position, size - 1, even when that byte lies in a later chunk than the rest.
    EXPECT_TRUE(
        contains(check_same(cut.string(), 300),
                 "读取 CSV 失败: the file is not UTF-8: invalid byte 0xe4 at offset " + std::to_string(size - 1)))
        << size;
  }
}

// Kinds read from their bytes alone are opened at once instead of being
// looked up first: a folder, a missing file or a dangling link under such a
// name still answers as the lookup did.
TEST(FileReader, FilesOpenedAtOnceAnswerAsALookupWould) {
  testing::TempDir dir;
  ReaderRig rig;
  // Each name is used three times: for a folder, for a file that does not exist and for a link
  // whose target does not exist. The extension must not decide the answer before the kind of file
  // is known.
  for (const char* name : {"a.pdf", "b.zip", "c.docx", "d.png", "e.csv", "f.txt"}) {
    const std::string folder = (dir / name).string();
    std::filesystem::create_directories(dir / name / "inner");
    EXPECT_TRUE(
        rig.reader.read_local_file(folder).starts_with("--- 目录 [" + folder + "] 结构 ---\n路径 | 类型 | 说明"))
        << name;
    const std::string missing = (dir / ("missing" + std::string(name))).string();
    EXPECT_EQ(rig.reader.read_local_file(missing), "错误：文件 " + missing + " 不存在。");
    const std::string dangling = (dir / ("link" + std::string(name))).string();
    std::filesystem::create_symlink(dir / "nowhere", dangling);
    EXPECT_EQ(rig.reader.read_local_file(dangling), "错误：文件 " + dangling + " 不存在。");
  }
}

// A pipe under any previewable name answers with its basic facts at once:
// opening or reading it would wait for a writer that never comes.
TEST(FileReader, PipesAreNeverOpenedForReading) {
  testing::TempDir dir;
  ReaderRig rig;
  for (const char* name : {"a.txt", "b.pdf", "c.zip", "d.docx", "e.csv", "f.png", "g.mp3", "h.mp4", "i.xlsx", "j"}) {
    const std::string pipe = (dir / name).string();
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0) << name;
    struct stat st {};
    ASSERT_EQ(::stat(pipe.c_str(), &st), 0);
    // The last field says that this is not a regular file, so the reader can tell so from the
    // facts it was given. The other call passes no facts and has to find out by itself.
    const BasicFileFacts stated{0, st.st_mtime, false};
    for (const std::string& text :
         {rig.reader.read_local_file(pipe), rig.reader.read_local_file(pipe, 2000, std::nullopt, &stated)}) {
      EXPECT_TRUE(text.starts_with("--- 文件 [" + pipe + "] 内容开始 ---\n系统信息：\n- 文件大小：0 bytes"))
          << name << ": " << text;
    }
  }
}

TEST(FileReader, BatchesKeepInputOrder) {
  testing::TempDir dir;
  ReaderRig rig;
  EXPECT_EQ(rig.reader.read_local_files_batch({}), "错误：未提供任何文件名。");
  std::vector<std::string> names;
  std::string expected;
  for (int i = 0; i < 9; ++i) {
    // The sizes rise from 1 to 8001 bytes and each file has its own letter, so previews swapped or
    // finished out of turn would not match.
    auto p = dir.write("f" + std::to_string(i) + ".txt", std::string(i * 1000 + 1, 'a' + i));
    names.push_back(p.string());
    // The expected batch is the single previews joined by a blank line.
    expected += (i ? "\n\n" : "") + rig.reader.read_local_file(p.string(), 50);
  }
  names.insert(names.begin() + 4, (dir / "missing.txt").string());
  // After the insertion at index 4, names[5] is the file that was fourth from zero before. The
  // error text goes in front of its block with its own separator, showing that one absent file
  // does not stop the others.
  expected.insert(expected.find("\n\n--- 文件 [" + names[5]), "\n\n错误：文件 " + names[4] + " 不存在。");
  EXPECT_EQ(rig.reader.read_local_files_batch(names, 50), expected);
  // The same pool serves three rounds, so state left over from an earlier batch would show in a
  // later one.
  PreviewPool pool;
  for (int round = 0; round < 3; ++round)
    EXPECT_EQ(rig.reader.read_local_files_batch(names, 50, std::nullopt, &pool), expected);
}

TEST(VideoProbe, FfprobeAbsentSucceedsFailsOrHangs) {
  testing::TempDir dir;
  auto clip = dir.write("clip.mp4", "fake video bytes");
  std::filesystem::create_directories(dir / "none");
  // Writes a shell script named ffprobe into a folder of its own and returns the folder for use as
  // the PATH. Nothing else is on that PATH, so the scripts call cat and sleep by their full paths.
  auto bin = [&](const std::string& name, const std::string& body) {
    fx::write_script(dir / name / "ffprobe", "#!/bin/sh\n" + body);
    return (dir / name).string();
  };
  // The audio stream comes first in this output, yet the expected text puts the video lines first:
  // streams are told apart by type, not by position.
  const std::string ok =
      bin("ok",
          "/bin/cat <<'JSON'\n{\"streams\": [{\"codec_type\": \"audio\", \"codec_name\": \"aac\", "
          "\"channels\": 2, \"sample_rate\": \"44100\"}, {\"codec_type\": \"video\", \"codec_name\": "
          "\"h264\", \"width\": 1920, \"height\": 1080}], \"format\": {\"duration\": \"12.345000\", "
          "\"bit_rate\": \"800000\"}}\nJSON\n");
  // A duration that is no number is passed through as it stands, and a stream with no codec and a
  // zero size adds no lines.
  const std::string bare = bin(
      "bare",
      "echo '{\"format\": {\"duration\": \"N/A\"}, \"streams\": [{\"codec_type\": \"video\", \"width\": 0, \"height\": 0}]}'\n");
  const std::string fails = bin("fails", "echo 'clip.mp4: Invalid data found when processing input' >&2\nexit 1\n");
  const std::string junk = bin("junk", "echo 'not json'\n");
  // The script starts a child in the background, writes down its pid and waits. Killing the script
  // alone would leave that child running.
  const std::string hangs = bin("hangs", "/bin/sleep 30 &\necho $! > " + (dir / "child.pid").string() + "\nwait\n");
  struct Case {
    std::string path;
    std::string tail;
  };
  // Each outcome still ends in text below the basic block. A failed run gives its exit status and
  // error output, and 12.345000 seconds are rounded to 12.35.
  const std::vector<Case> cases = {
      {(dir / "none").string(), "\n视频元数据：未找到 ffprobe，当前仅返回基础文件属性。"},
      {ok,
       "\n视频元数据：\n- 时长: 12.35 秒\n- 比特率: 800000 bps\n- 视频编码: h264\n- 分辨率: 1920x1080\n- 音频编码: aac\n"
       "- 音频声道数: 2\n- 音频采样率: 44100 Hz"},
      {bare, "\n视频元数据：\n- 时长: N/A 秒"},
      {fails,
       "\n视频元数据：读取失败: ffprobe exited with status 1: clip.mp4: Invalid data found when processing input"},
      {junk, "\n视频元数据：读取失败: ffprobe output is not JSON"},
      {hangs, "\n视频元数据：读取失败: ffprobe did not finish within 0.3 s"},
  };
  for (const Case& c : cases) {
    ProcessEnvironment env({{"PATH", c.path}});
    // Only the hanging program meets the short limit; the others get room
    // for a loaded machine.
    VideoProbe probe(env, c.path == hangs ? std::chrono::milliseconds(300) : quorvane::testing::kHangGuard);
    std::string text = probe.read_video_metadata(clip, "BASIC");
    EXPECT_EQ(text, "BASIC" + c.tail) << c.path;
  }
  // The time-out killed the program's whole process group. On a busy machine
  // the limit can pass before the program has started its child at all.
  std::ifstream pid_file(dir / "child.pid");
  pid_t child = 0;
  if (pid_file >> child) {
    // Reads the first three fields of the process's stat entry; a vanished process has no such
    // file and counts as gone.
    auto alive = [&] {
      std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
      std::string pid, name, state;
      return static_cast<bool>(stat >> pid >> name >> state) && state != "Z";  // a zombie waits for its reaper only
    };
    // The child may take a moment to disappear after the signal, so the check is repeated for a
    // while instead of made once.
    EXPECT_TRUE(quorvane::testing::eventually([&] { return !alive(); })) << "the hanging program's child survived";
  }

  // Through the reader: the basic block comes first.
  ReaderRig rig(ok);
  // The reader got the working script's folder as its PATH, so this covers the whole way from the
  // file name to the probe's lines.
  std::string preview = rig.reader.read_local_file(clip.string());
  EXPECT_TRUE(contains(preview, "- 扩展名：.mp4\n- MIME 类型：video/mp4\n视频元数据：\n- 时长: 12.35 秒")) << preview;
}

}  // namespace
}  // namespace quorvane::analysis
