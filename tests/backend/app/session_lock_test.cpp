// Reads of one session share it; its lock waits until they are done.
#include "backend/app/sessions/session_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include "tests/support/wait.h"

namespace quorvane {
namespace {

using testing::eventually;

TEST(SessionMutexesTest, ReadsOfOneSessionDoNotWaitForEachOther) {
  SessionMutexes mutexes;
  // This read is held until the test ends, so the second one can only get through if both hold the
  // session together.
  const SessionReadLock held = mutexes.read("s1");
  std::atomic<bool> second{false};
  std::thread other([&] {
    const SessionReadLock read = mutexes.read("s1");
    second = true;
  });
  EXPECT_TRUE(eventually([&] { return second.load(); }));
  other.join();
}

TEST(SessionMutexesTest, TheLockWaitsUntilTheReadsAreDone) {
  SessionMutexes mutexes;
  std::atomic<int> reading{0};
  // The reads sit in optionals so that each can be given back at a chosen point by reset.
  std::optional<SessionReadLock> first = mutexes.read("s1");
  ++reading;
  std::optional<SessionReadLock> second = mutexes.read("s1");
  ++reading;
  std::atomic<bool> calling{false}, locked{false};
  std::atomic<int> seen{-1};
  std::thread writer([&] {
    calling = true;
    const SessionLock lock = mutexes.lock("s1");
    seen = reading.load();
    locked = true;
  });
  // The flag is set just before the call to lock, so it shows that the writer is running, not that
  // it is already waiting.
  ASSERT_TRUE(eventually([&] { return calling.load(); }));
  EXPECT_FALSE(locked.load());
  // The count goes down before the read is released. The other way round, the writer could get in
  // after the last release and still see 1.
  --reading;
  first.reset();
  EXPECT_FALSE(locked.load());
  --reading;
  second.reset();
  EXPECT_TRUE(eventually([&] { return locked.load(); }));
  writer.join();
  EXPECT_EQ(seen.load(), 0);
  // Another session was never held up.
  const SessionLock other = mutexes.lock("s2");
}

TEST(SessionMutexesTest, AReadWaitsForTheLock) {
  SessionMutexes mutexes;
  // The roles are swapped: the exclusive lock is held first, and releasing it lets the read
  // through.
  std::optional<SessionLock> lock = mutexes.lock("s1");
  std::atomic<bool> calling{false}, read{false};
  std::thread reader([&] {
    calling = true;
    const SessionReadLock r = mutexes.read("s1");
    read = true;
  });
  ASSERT_TRUE(eventually([&] { return calling.load(); }));
  EXPECT_FALSE(read.load());
  lock.reset();
  EXPECT_TRUE(eventually([&] { return read.load(); }));
  reader.join();
}

}  // namespace
}  // namespace quorvane
