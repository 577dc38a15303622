#include "backend/api/idle_release.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "tests/support/wait.h"

namespace quorvane::api {
namespace {

using namespace std::chrono_literals;

TEST(IdleRelease, ReleasesOnceQuietAfterANoteAndAgainAfterTheNextOne) {
  std::atomic<int> released{0};
  IdleRelease idle(20ms, [&] { ++released; });
  for (int i = 0; i < 3; ++i) idle.note();
  ASSERT_TRUE(testing::eventually([&] { return released.load() >= 1; }));
  const int after_burst = released.load();
  EXPECT_LE(after_burst, 3);  // at most one per note, however the notes were spread
  idle.note();
  EXPECT_TRUE(testing::eventually([&] { return released.load() == after_burst + 1; }));
}

TEST(IdleRelease, NothingIsReleasedBeforeTheQuietTimeOrAfterTheEnd) {
  std::atomic<int> released{0};
  {
    IdleRelease never_noted(1ms, [&] { ++released; });
    IdleRelease noted(std::chrono::hours(1), [&] { ++released; });
    noted.note();
  }  // the end does not wait out the quiet time, and releases nothing
  EXPECT_EQ(released.load(), 0);
}

}  // namespace
}  // namespace quorvane::api
