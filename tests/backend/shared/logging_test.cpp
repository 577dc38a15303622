/*
 * Drives the runtime log through a clock the tests set by hand and compares the exact text it
 * leaves on disk. The fixture owns a temporary folder, that clock and one logger; a test sets the
 * time, calls setup, logs some lines and reads the files back. Rotation is provoked by moving the
 * clock past midnight or by back-dating a file's modification time, so no test waits. The logging
 * set-up is shared by the whole process, which is why every test ends by shutting it down.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "backend/shared/clock.h"
#include "backend/shared/logging.h"
#include "tests/support/temp_dir.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;

// Stands still until set is called, so two lines logged in a row carry the same second and whole
// lines can be compared.
class SteppingClock : public Clock {
 public:
  TimePoint now() const override { return TimePoint(std::chrono::nanoseconds(ns_.load())); }
  void set(TimePoint t) { ns_ = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count(); }

 private:
  // Atomic, so that now and set may run on different threads without a data race.
  std::atomic<long long> ns_{0};
};

// A moment given in local calendar terms, so the test holds in any time zone.
TimePoint local(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  // tm counts years from 1900 and months from 0: 2025 and March become 125 and 2.
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // A negative value lets mktime work out whether daylight saving applies; a fixed 0 or 1 could
  // shift the hour in some zones.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

class RuntimeLog : public ::testing::Test {
 protected:
  // Runs before the members are destroyed, so the log is shut down while the clock it was given
  // and its folder still exist.
  void TearDown() override { shutdown_backend_logging(); }
  // Not called by the fixture itself: a test may first set the clock, place old files or log too
  // early. The 7 is the number of dated files that RotatesAtMidnightKeepingSeven expects to be
  // left.
  fs::path setup() { return setup_backend_logging(LogSetup{tmp_ / "logs", 7, LogLevel::Info, false, &clock_}); }
  std::string file(const std::string& name = "runtime.log") { return tmp_.read("logs/" + name); }

  testing::TempDir tmp_;
  SteppingClock clock_;
  Logger log_{"quorvane.api.main"};
};

TEST_F(RuntimeLog, LineFormatLevelsAndFailures) {
  clock_.set(local(2025, 3, 1, 8, 15, 30));
  // Logged with nothing set up, so it must be missing from the file below; the same logger name
  // does write once set-up has run.
  Logger("quorvane.early").info("before set-up");
  EXPECT_EQ(setup(), tmp_ / "logs/runtime.log");
  log_.debug("dropped");
  log_.info("backend.starting host={} port={}", "127.0.0.1", 8765);
  log_.warning("backend.port_fallback preferred={} actual={} reason=port_in_use", 8765, 8766);
  log_.error("failed");
  log_.critical("down");
  // An exception adds a second line with its type, without the namespace, and its message; the
  // token in that message is masked.
  log_.exception("request.failed path=/api/x", std::runtime_error("boom Authorization: Bearer abc.def=="));
  Logger("quorvane.early").info("after set-up {}", "分类");
  EXPECT_EQ(file(),
            "2025-03-01 08:15:30 [INFO] quorvane.api.main: backend.starting host=127.0.0.1 port=8765\n"
            "2025-03-01 08:15:30 [WARNING] quorvane.api.main: backend.port_fallback preferred=8765 "
            "actual=8766 reason=port_in_use\n"
            "2025-03-01 08:15:30 [ERROR] quorvane.api.main: failed\n"
            "2025-03-01 08:15:30 [CRITICAL] quorvane.api.main: down\n"
            "2025-03-01 08:15:30 [ERROR] quorvane.api.main: request.failed path=/api/x\n"
            "runtime_error: boom Authorization: Bearer [REDACTED]==\n"
            "2025-03-01 08:15:30 [INFO] quorvane.early: after set-up 分类\n");
}

TEST_F(RuntimeLog, SecondSetUpReplacesTheFirst) {
  clock_.set(local(2025, 3, 1, 8, 0, 0));
  setup();
  // If the first set-up stayed active beside the second, the line below would be in the file
  // twice.
  setup();
  log_.info("once");
  EXPECT_EQ(file(), "2025-03-01 08:00:00 [INFO] quorvane.api.main: once\n");
}

TEST_F(RuntimeLog, RotatesAtMidnightKeepingSeven) {
  // Eight old files and the one rotated below make nine; with seven kept, the oldest two, 02-01
  // and 02-02, must go.
  for (int day = 1; day <= 8; ++day) tmp_.write("logs/runtime.log.2025-02-0" + std::to_string(day), "old\n");
  tmp_.write("logs/unrelated.txt", "x");
  clock_.set(local(2025, 3, 1, 23, 59, 59));
  setup();
  log_.info("last of the day");
  // Two seconds later but on the next local day. The file moves when the next line is written and
  // is named after the day it covers, not the new one.
  clock_.set(local(2025, 3, 2, 0, 0, 1));
  log_.info("first of the next");
  EXPECT_EQ(file("runtime.log.2025-03-01"), "2025-03-01 23:59:59 [INFO] quorvane.api.main: last of the day\n");
  EXPECT_EQ(file(), "2025-03-02 00:00:01 [INFO] quorvane.api.main: first of the next\n");
  std::vector<std::string> dated;
  for (const auto& e : fs::directory_iterator(tmp_ / "logs"))
    if (e.path().filename().string().starts_with("runtime.log.")) dated.push_back(e.path().filename().string());
  // Directory iteration has no promised order.
  std::sort(dated.begin(), dated.end());
  EXPECT_EQ(dated,
            (std::vector<std::string>{"runtime.log.2025-02-03", "runtime.log.2025-02-04", "runtime.log.2025-02-05",
                                      "runtime.log.2025-02-06", "runtime.log.2025-02-07", "runtime.log.2025-02-08",
                                      "runtime.log.2025-03-01"}));
  EXPECT_TRUE(fs::exists(tmp_ / "logs/unrelated.txt"));
}

TEST_F(RuntimeLog, FileLeftFromAnEarlierDayMovesAsideAtFirstLine) {
  auto stale = tmp_.write("logs/runtime.log", "from an earlier run\n");
  auto mtime = local(2025, 2, 20, 18, 0, 0);
  // The day in the new name comes from this modification time, not from the clock, which stands at
  // 1 March.
  fs::last_write_time(stale, std::chrono::file_clock::from_sys(mtime));
  // The dated name is already taken, so the stale text has to be appended to it; replacing the
  // file would lose the earlier rotation.
  tmp_.write("logs/runtime.log.2025-02-20", "earlier rotation\n");
  clock_.set(local(2025, 3, 1, 9, 0, 0));
  setup();
  EXPECT_EQ(file(), "from an earlier run\n");  // nothing moves before a line is written
  log_.info("fresh");
  EXPECT_EQ(file("runtime.log.2025-02-20"), "earlier rotation\nfrom an earlier run\n");
  EXPECT_EQ(file(), "2025-03-01 09:00:00 [INFO] quorvane.api.main: fresh\n");
}

TEST_F(RuntimeLog, UnwritableFolderFailsTheSetUp) {
  // A regular file holds the name of the log folder, so the folder cannot be created and set-up
  // must throw instead of going on without a log.
  tmp_.write("logs", "a file where the folder should be");
  EXPECT_ANY_THROW(setup());
}

}  // namespace
}  // namespace quorvane
