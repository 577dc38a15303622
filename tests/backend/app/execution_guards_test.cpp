/*
 * Checks that a session id maps to one mutex: the same id gives the same object, another id a
 * different one, and a second thread cannot take a held guard.
 */
#include "backend/app/sessions/execution_guards.h"

#include <gtest/gtest.h>

#include <thread>

namespace quorvane::app {
namespace {

TEST(ExecutionGuards, OneGuardPerSessionRefusesASecondHolder) {
  ExecutionGuards guards;
  std::mutex& a = guards.guard("a");
  EXPECT_EQ(&a, &guards.guard("a"));
  EXPECT_NE(&a, &guards.guard("b"));
  std::unique_lock held(a, std::try_to_lock);
  ASSERT_TRUE(held.owns_lock());
  bool second = true;
  // The second attempt needs its own thread, since trying to lock a std::mutex the calling thread
  // already owns is undefined. second starts as true, so only a refused lock makes it false.
  std::thread([&] { second = std::unique_lock(guards.guard("a"), std::try_to_lock).owns_lock(); }).join();
  EXPECT_FALSE(second);
}

}  // namespace
}  // namespace quorvane::app
