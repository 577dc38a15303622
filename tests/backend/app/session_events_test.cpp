/*
 * Checks how a session's events reach its subscribers. Each subscription is a bounded queue of its
 * own: publish hands one shared, immutable record to the queues subscribed to that session at that
 * moment, and pop takes records out in order. A queue that is unsubscribed or overflows is closed
 * and leaves the bus, while the others go on.
 */
#include "backend/shared/event_bus.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/wait.h"

using namespace quorvane;
using namespace std::chrono_literals;

namespace {
EventRecord event(int n) { return std::make_shared<const Json>(Json{{"n", n}}); }

// A pop with no waiting time returns null on an empty queue, which ends the loop.
std::vector<int> drain(const EventQueuePtr& q) {
  std::vector<int> seen;
  while (auto r = q->pop(0ms)) seen.push_back((*r)["n"].get<int>());
  return seen;
}
}  // namespace

TEST(SessionEventBus, SubscribersSeeTheSameEventsInOrder) {
  SessionEventBus bus(16);
  bus.publish("s1", event(0));  // nobody listens yet: gone
  auto a = bus.subscribe("s1");
  auto b = bus.subscribe("s1");
  auto other = bus.subscribe("s2");
  for (int i = 1; i <= 5; ++i) bus.publish("s1", event(i));
  EXPECT_EQ(drain(a), (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_EQ(drain(b), (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_TRUE(drain(other).empty());

  bus.unsubscribe("s1", a);
  bus.unsubscribe("s1", std::make_shared<EventQueue>(1));  // never subscribed: harmless
  bus.publish("s1", event(6));
  EXPECT_TRUE(a->closed());
  EXPECT_EQ(drain(b), (std::vector<int>{6}));
  bus.unsubscribe("s1", b);
  EXPECT_EQ(bus.subscriber_count("s1"), 0u);
}

TEST(SessionEventBus, StalledSubscriberIsDroppedWithinItsBound) {
  SessionEventBus bus(4);
  auto stalled = bus.subscribe("s");
  auto reader = bus.subscribe("s");
  std::vector<int> read;
  for (int i = 0; i < 10; ++i) {
    bus.publish("s", event(i));
    EXPECT_LE(stalled->size(), 4u);
    for (int n : drain(reader)) read.push_back(n);
  }
  // Events 0 to 3 fill the queue of 4, and event 4 finds no room, so the subscriber is dropped.
  EXPECT_TRUE(stalled->closed());
  EXPECT_EQ(stalled->pop(0ms), nullptr);  // its stream ends
  EXPECT_EQ(bus.subscriber_count("s"), 1u);
  EXPECT_EQ(read.size(), 10u);  // the live reader lost nothing
  EXPECT_FALSE(reader->closed());
}

TEST(SessionEventBus, PopWakesOnPublishFromAnotherThread) {
  SessionEventBus bus;
  auto q = bus.subscribe("s");
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    bus.publish("s", event(7));
  });
  // The queue exists before the thread starts, so the event arrives whether pop is already waiting
  // or not.
  auto r = q->pop(quorvane::testing::kHangGuard);
  t.join();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ((*r)["n"], 7);
}
