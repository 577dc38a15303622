#include "backend/api/idle_release.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "tests/support/wait.h"

namespace quorvane::api {
namespace {

using namespace std::chrono_literals;

TEST(IdleRelease, ReleasesOnceQuietAfterALargeReplyAndAgainAfterTheNextOne) {
  std::atomic<int> released{0};
  IdleRelease idle(20ms, [&] { ++released; });
  for (int i = 0; i < 3; ++i) {
    idle.begin();
    idle.end(i == 1);
  }
  ASSERT_TRUE(testing::eventually([&] { return released.load() == 1; }));
  idle.begin();
  idle.end(true);
  EXPECT_TRUE(testing::eventually([&] { return released.load() == 2; }));
}

// Nothing goes while a request is being served, after small replies only,
// or at the end; the end does not wait out the quiet time.
TEST(IdleRelease, NothingIsReleasedWhileServingAfterSmallRepliesOrAtTheEnd) {
  std::atomic<int> released{0};
  {
    IdleRelease small_only(1ms, [&] { ++released; });
    small_only.begin();
    small_only.end(false);
    IdleRelease serving(1ms, [&] { ++released; });
    serving.begin();
    serving.begin();
    serving.end(true);  // one request still being served
    IdleRelease noted(std::chrono::hours(1), [&] { ++released; });
    noted.begin();
    noted.end(true);
    EXPECT_EQ(released.load(), 0);
    serving.end(false);
    // Only the request that was still being served releases once it ends.
    EXPECT_TRUE(testing::eventually([&] { return released.load() == 1; }));
  }
  EXPECT_EQ(released.load(), 1);
}

}  // namespace
}  // namespace quorvane::api
