/*
 * Exercises the base layer the rest stands on: timestamps, text and UTF-8 handling, atomic file
 * replacement, the environment overlay and the real file system. The text tests are tables of
 * input and expected output. The file tests work on real files in a temporary folder, because
 * links, modes, size limits and syncing are behaviour of the operating system. Several of them
 * provoke a failure and then check what is left on disk or which path the error names.
 */
#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <nlohmann/json.hpp>
#include <thread>
#include <tuple>
#include <vector>

#include "backend/shared/atomic_write.h"
#include "backend/shared/clock.h"
#include "backend/shared/core/environment.h"
#include "backend/shared/core/text.h"
#include "backend/shared/core/utf8.h"
#include "backend/shared/file_system.h"
#include "tests/support/temp_dir.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using Vars = std::map<std::string, std::string>;
using namespace std::chrono;

TEST(Timestamps, StoredFormAndParsing) {
  // Carries 900 ms on purpose. The stored form must cut them off, giving 30 seconds and not 31,
  // while parsing ".9" must bring them back.
  TimePoint t = sys_days{year{2025} / 3 / 1} + hours{8} + minutes{15} + seconds{30} + milliseconds{900};
  EXPECT_EQ(utc_timestamp(t), "2025-03-01T08:15:30+00:00");
  EXPECT_EQ(parse_timestamp("2025-03-01T08:15:30+00:00"), floor<seconds>(t));
  EXPECT_EQ(parse_timestamp("2025-03-01T08:15:30Z"), floor<seconds>(t));
  // 16:15 at +08:00 is 08:15 UTC, so the offset is applied and not just skipped.
  EXPECT_EQ(parse_timestamp("2025-03-01T16:15:30+08:00"), floor<seconds>(t));
  EXPECT_EQ(parse_timestamp("2025-03-01T08:15:30.9"), t);
  EXPECT_EQ(parse_timestamp("2025-03-01 08:15:30"), floor<seconds>(t));
  // Month 13 and 30 February have the right shape but are no real dates, and "T08" lacks its
  // minutes. All are refused rather than rolled over or filled up.
  for (const char* bad : {"", "yesterday", "2025-13-01T00:00:00", "2025-02-30", "2025-03-01T08"})
    EXPECT_FALSE(parse_timestamp(bad)) << bad;
  std::string local = local_iso_timestamp(t);
  // 19 characters of date and time plus 7 for ".900000". The hour depends on the machine's time
  // zone, so only length and fraction are checked.
  EXPECT_EQ(local.size(), 26u);
  EXPECT_EQ(local.substr(19), ".900000");
}

TEST(TrimWhiteSpace, UnicodeSpacesAtBothEndsOnly) {
  struct Case {
    std::string input, expected;
  };
  // U+3000 is the bytes E3 80 80. The cut cases end in part of that sequence, so a trimmer that
  // compares single bytes would wrongly eat them.
  const std::vector<Case> cases = {
      {"\u3000整理\u3000", "整理"},         // ideographic space of Chinese input methods
      {" \u00a0\t下载\u2003\r\n", "下载"},  // no-break and em space
      {"a\u3000b", "a\u3000b"},             // inner space stays
      {"\u3000\u3000", ""},
      {"\xe3\x80", "\xe3\x80"},  // a cut sequence is no space
      {"x\xe3", "x\xe3"},
      {"\u200b文\ufeff", "\u200b文\ufeff"},  // zero-width characters are not white space
  };
  for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.input), c.expected) << c.input;
}

TEST(Utf8, ReplacesBadBytesAndCountsCodePoints) {
  struct Case {
    std::string input;
    std::string repaired;
    std::size_t length;
  };
  // Each bad byte becomes its own replacement character (EF BF BD), so the two bytes of a cut
  // sequence give two of them and a length of 2. The literal "a\xff" is split from "b" because b
  // is a hex digit and would be read into the escape. In the long rows the bad byte or sequence
  // falls at position 7 or 8, around the edge of an eight-byte word: 8 letters, 2 characters and 9
  // letters make 19.
  const std::vector<Case> cases = {
      {"abc", "abc", 3},
      {"分类", "分类", 2},
      {"a\xff"
       "b",
       "a\xEF\xBF\xBD"
       "b",
       3},
      {"\xe5\x88", "\xEF\xBF\xBD\xEF\xBF\xBD", 2},                  // truncated sequence
      {"\xc0\xaf", "\xEF\xBF\xBD\xEF\xBF\xBD", 2},                  // overlong "/"
      {"\xed\xa0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", 3},  // surrogate
      {"😀", "😀", 1},
      // ASCII runs longer than a word, broken by a sequence or a bad byte
      // at and across a word's end.
      {"abcdefgh分类abcdefghi", "abcdefgh分类abcdefghi", 19},
      {"abcdefg\xffhijklmnop", "abcdefg\xEF\xBF\xBDhijklmnop", 17},
      {"abcdefg分", "abcdefg分", 8},
      {"abcdefgh\xe5\x88", "abcdefgh\xEF\xBF\xBD\xEF\xBF\xBD", 10},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_valid_utf8(c.input), c.repaired);
    EXPECT_EQ(utf8_length(c.input), c.length);
    // Ties the functions together: text is valid exactly when repairing it changes nothing.
    EXPECT_EQ(is_valid_utf8(c.input), c.repaired == c.input) << c.input;
    EXPECT_TRUE(is_valid_utf8(to_valid_utf8(c.input)));
  }
  // The limit counts code points, not bytes: two characters here are six bytes. A limit beyond the
  // end returns the whole text.
  EXPECT_EQ(utf8_prefix("分类文件", 2), "分类");
  EXPECT_EQ(utf8_prefix("ab", 5), "ab");
}

TEST(AtomicWrite, StoredJsonFormModeAndNoLeftover) {
  testing::TempDir tmp;
  RealFileSystem fs;
  auto target = tmp / "record.json";
  Json value = Json::object();
  value["z"] = "分类";
  value["a"] = std::string("bad\xff");
  value["n"] = 1;
  atomic_write_json(fs, target, value, fs::perms::owner_read | fs::perms::owner_write);
  // Keys stay in insertion order, z before a, and the indent is two spaces with no newline at the
  // end. The stray FF byte is replaced before writing, since the JSON library's dump throws on
  // invalid UTF-8 by default.
  EXPECT_EQ(tmp.read("record.json"), "{\n  \"z\": \"分类\",\n  \"a\": \"bad\xEF\xBF\xBD\",\n  \"n\": 1\n}");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The mask drops the file type bits, leaving permissions alone: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (const auto& e : fs::directory_iterator(tmp.path())) EXPECT_NE(e.path().extension(), ".tmp") << e.path();
  atomic_write_text(fs, target, "second");
  EXPECT_EQ(tmp.read("record.json"), "second");
}

TEST(AtomicWrite, FailureLeavesTargetAndNoTemp) {
  testing::TempDir tmp;
  RealFileSystem fs;
  auto target = tmp / "keep.json";
  atomic_write_text(fs, target, "old");
  fs::create_directories(tmp / "dir_target");
  // A folder stands where the file should go, and a file cannot be renamed over a folder. The
  // error must reach the caller, and the cleanup must still happen, as the next line checks.
  EXPECT_THROW(atomic_write_text(fs, tmp / "dir_target", "x"), fs::filesystem_error);
  for (const auto& e : fs::directory_iterator(tmp.path())) EXPECT_NE(e.path().extension(), ".tmp") << e.path();
  EXPECT_EQ(tmp.read("keep.json"), "old");
}

TEST(ProcessEnvironment, OverlayIsSafeAcrossThreads) {
  ProcessEnvironment env(Vars{{"A", "1"}});
  std::vector<std::thread> threads;
  // Each thread writes its own key and reads the shared state meanwhile, all() copying or walking
  // the whole map as others change it. With separate keys the last value is predictable: 2000
  // rounds end at 1999.
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&env, i] {
      for (int n = 0; n < 2000; ++n) {
        env.set("K" + std::to_string(i), std::to_string(n));
        (void)env.get("A");
        (void)env.all();
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(env.get("K0"), "1999");
  env.unset("A");
  EXPECT_FALSE(env.get("A"));
  EXPECT_EQ(env.get_or("A", "fallback"), "fallback");
  // Without a map the object shows the variables of the test process itself, so this needs PATH to
  // be set there.
  ProcessEnvironment real;
  EXPECT_TRUE(real.get("PATH"));
}

// A folder's entries are synced; a file or a missing path is refused.
// status follows a link and says it was one; lstatus sees the link itself.
TEST(RealFiles, StatusFollowsLinksAndLstatusDoesNot) {
  testing::TempDir tmp;
  RealFileSystem real;
  tmp.write("file.txt", "abc");
  std::filesystem::create_directories(tmp / "folder");
  std::filesystem::create_symlink(tmp / "file.txt", tmp / "to-file");
  std::filesystem::create_symlink(tmp / "folder", tmp / "to-folder");
  std::filesystem::create_symlink(tmp / "missing", tmp / "dangling");
  struct Case {
    const char* name;
    bool exists, dir, regular, link;  // as status gives them
    bool l_exists, l_link;            // as lstatus gives them
  };
  // The dangling row is the odd one: status finds no target and reports nothing, not even a link,
  // while lstatus reports an existing link. Code that wants to know whether a name is taken
  // therefore has to use lstatus.
  for (const Case& c :
       {Case{"file.txt", true, false, true, false, true, false}, Case{"folder", true, true, false, false, true, false},
        Case{"to-file", true, false, true, true, true, true}, Case{"to-folder", true, true, false, true, true, true},
        Case{"dangling", false, false, false, false, true, true},
        Case{"missing", false, false, false, false, false, false}}) {
    const FileStatus s = real.status(tmp / c.name);
    EXPECT_EQ(std::tuple(s.exists, s.is_directory, s.is_regular_file, s.is_symlink),
              std::tuple(c.exists, c.dir, c.regular, c.link))
        << c.name;
    const FileStatus l = real.lstatus(tmp / c.name);
    EXPECT_EQ(std::tuple(l.exists, l.is_symlink), std::tuple(c.l_exists, c.l_link)) << c.name;
    if (c.regular) {
      EXPECT_EQ(s.size, 3u) << c.name;  // the target's size, not the link's
    }
  }
}

TEST(RealFiles, SyncEntriesTakesFoldersOnly) {
  testing::TempDir tmp;
  RealFileSystem real;
  std::filesystem::create_directories(tmp / "folder");
  real.write_file(tmp / "folder/a.txt", "a", std::filesystem::perms::owner_all);
  EXPECT_NO_THROW(real.sync_entries(tmp / "folder"));
  // A file and a missing path both raise system_error, so a caller handles them in one place.
  EXPECT_THROW(real.sync_entries(tmp / "folder/a.txt"), std::system_error);
  EXPECT_THROW(real.sync_entries(tmp / "missing"), std::system_error);
}

// A log keeps zeros ahead of its last record while open, and goes on after
// its last record when opened again (also with zeros a crash left).
TEST(RealFiles, ALogKeepsRoomAheadAndGoesOnAfterItsLastRecord) {
  testing::TempDir tmp;
  RealFileSystem real;
  const auto path = tmp / "step.log";
  const auto mode = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;
  {
    // The inner scope matters: leaving it closes the log, and the file is then checked again in
    // its closed form.
    auto log = real.open_log(path, mode);
    log->append("a\n");
    log->append("b\n");
    log->sync_data();
    const std::string text = real.read_file(path);
    // The two records take 4 bytes, so anything beyond that is room kept ahead. The check two
    // lines down makes sure that it holds nothing but zeros.
    EXPECT_GT(text.size(), 4u);
    EXPECT_EQ(text.substr(0, text.find('\0')), "a\nb\n");
    EXPECT_EQ(text.find_first_not_of('\0', 4), std::string::npos);
  }
  EXPECT_EQ(real.read_file(path), "a\nb\n");
  // Imitates a log whose process died before closing: real records followed by a long run of
  // zeros. Opening it must find the end of "b" and write there, not after the zeros.
  real.write_file(path, "a\nb\n" + std::string(300000, '\0'), mode);
  {
    auto log = real.open_log(path, mode);
    log->append(std::string(300000, 'c') + "\n");  // past the room kept ahead
  }
  EXPECT_EQ(real.read_file(path), "a\nb\n" + std::string(300000, 'c') + "\n");
  {
    auto log = real.open_log(path, mode);
    // Appending after truncate starts at the beginning of the file again; a stale write position
    // would leave a gap of zeros before "d".
    log->truncate();
    log->append("d\n");
  }
  EXPECT_EQ(real.read_file(path), "d\n");
}

// A disk without room for the zeros ahead still takes the record itself (a
// file-size limit stands in for a nearly full disk).
TEST(RealFiles, ALogWithoutRoomForItsZerosStillTakesTheRecord) {
  testing::TempDir tmp;
  RealFileSystem real;
  const auto path = tmp / "step.log";
  struct rlimit before {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  // Exceeding the file-size limit raises SIGXFSZ, which ends the process by default. With the
  // signal ignored, the call fails with an error code that the log can handle.
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = before;
  // Lowers only the soft limit. The hard limit stays as it was, so an unprivileged process can
  // raise the soft one again afterwards.
  small.rlim_cur = 64 * 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  std::string text;
  {
    auto log = real.open_log(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    log->append("a\n");
    log->append("b\n");
    log->sync_data();
    // Only read here and compared after the limit is lifted, because the limit holds for every
    // file the process writes, including any test output sent to a file.
    text = real.read_file(path);
  }
  ::setrlimit(RLIMIT_FSIZE, &before);
  // Restored after the limit, so there is no moment at which the low limit meets the default
  // action of the signal.
  std::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(text.substr(0, text.find('\0')), "a\nb\n");
  EXPECT_EQ(real.read_file(path), "a\nb\n");
}

// Two folders are synced at once; either failing names its own path, also
// while other threads sync pairs through the same file system.
TEST(RealFiles, SyncEntriesOfTwoFoldersReportsTheOneThatFailed) {
  testing::TempDir tmp;
  RealFileSystem real;
  std::filesystem::create_directories(tmp / "a");
  std::filesystem::create_directories(tmp / "b");
  // The call only starts the work; wait() blocks until both folders are done and is where a
  // failure is thrown. The same folder given twice, as on the next line, is allowed.
  EXPECT_NO_THROW(real.start_sync_entries_of(tmp / "a", tmp / "b")->wait());
  EXPECT_NO_THROW(real.start_sync_entries_of(tmp / "a", tmp / "a")->wait());
  // The missing folder is tried in both positions, so an error that always named the first path,
  // or always the second, would be caught.
  for (const auto& [first, second, failed] : {std::tuple{"a", "missing", "missing"}, {"missing", "b", "missing"}}) {
    try {
      real.start_sync_entries_of(tmp / first, tmp / second)->wait();
      ADD_FAILURE() << first << " " << second;
    } catch (const std::filesystem::filesystem_error& e) {
      EXPECT_EQ(e.path1(), tmp / failed);
    }
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      // An exception leaving a thread's function ends the whole process, so a mixed-up result
      // between the 4 threads and their 20 rounds each cannot pass unnoticed if it surfaces as a
      // failure.
      for (int i = 0; i < 20; ++i) real.start_sync_entries_of(tmp / "a", tmp / "b")->wait();
    });
  for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace quorvane
