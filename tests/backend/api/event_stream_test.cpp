/*
 * Drives run_event_stream without a network: a fake writer records each chunk, and a real
 * SessionEventBus supplies the published events. Most tests publish from inside the callback that
 * builds the first event, which fixes the order of subscribing, building and sending without a
 * second thread. The stream runs on the test's own thread, so each test needs a reason for it to
 * return: the writer's limit, the once flag or a dropped queue.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "backend/api/routers/event_stream.h"
#include "backend/shared/event_bus.h"

namespace quorvane::api {
namespace {

using namespace std::chrono_literals;

// Collects chunks; reports the client gone after `limit` writes.
class Collect final : public StreamWriter {
 public:
  explicit Collect(std::size_t limit) : limit_(limit) {}
  bool write(const std::string& chunk) override {
    chunks.push_back(chunk);
    // The write that reaches the limit is still stored but returns false: with a limit of 3, the
    // first two return true and the third false.
    return chunks.size() < limit_;
  }
  bool client_connected() const override { return chunks.size() < limit_; }
  std::vector<std::string> chunks;

 private:
  std::size_t limit_;
};

// The callbacks hold the bus by reference, so it must outlive the source. Everything uses session
// "s1".
EventStreamSource source_over(SessionEventBus& bus, std::function<Json()> first) {
  return {[&bus] { return bus.subscribe("s1"); }, [&bus](const EventQueuePtr& q) { bus.unsubscribe("s1", q); },
          std::move(first)};
}

TEST(EventStream, Framing) {
  // The newline inside "b" must leave as the two characters \n, since a raw one would split the
  // data line.
  EXPECT_EQ(sse_frame("session.snapshot", Json{{"a", "整理"}, {"b", "x\ny"}}),
            "event: session.snapshot\ndata: {\"a\":\"整理\",\"b\":\"x\\ny\"}\n\n");
}

TEST(EventStream, EventPublishedWhileSnapshotIsBuiltIsSentAfterIt) {
  SessionEventBus bus;
  Collect out(3);
  // The record lands while the first event is being built.
  auto first = [&bus] {
    // Reaches the stream only if it subscribed before calling this callback.
    bus.publish("s1", std::make_shared<const Json>(Json{{"event_type", "plan.updated"}}));
    return Json{{"event_type", "session.snapshot"}};
  };
  run_event_stream(out, source_over(bus, first), false, 200ms);
  ASSERT_EQ(out.chunks.size(), 3u);
  EXPECT_TRUE(out.chunks[0].starts_with("event: session.snapshot\n"));
  EXPECT_EQ(out.chunks[1], "event: plan.updated\ndata: {\"event_type\":\"plan.updated\"}\n\n");
  EXPECT_EQ(out.chunks[2], SSE_KEEP_ALIVE);
  EXPECT_EQ(bus.subscriber_count("s1"), 0u);  // removed once the client left
}

TEST(EventStream, ShapeAppliesToTheFirstEventAndToPublishedOnes) {
  SessionEventBus bus;
  Collect out(2);
  EventStreamSource source = source_over(bus, [&bus] {
    bus.publish("s1", std::make_shared<const Json>(Json{{"event_type", "plan.updated"}, {"heavy", 1}}));
    return Json{{"event_type", "session.snapshot"}, {"heavy", 2}};
  });
  source.shape = [](Json event) {
    event.erase("heavy");
    return event;
  };
  run_event_stream(out, source, false, 200ms);
  ASSERT_EQ(out.chunks.size(), 2u);
  EXPECT_EQ(out.chunks[0], "event: session.snapshot\ndata: {\"event_type\":\"session.snapshot\"}\n\n");
  EXPECT_EQ(out.chunks[1], "event: plan.updated\ndata: {\"event_type\":\"plan.updated\"}\n\n");
}

TEST(EventStream, OnceSendsOnlyTheFirstEventWithoutSubscribing) {
  SessionEventBus bus;
  // One chunk stays far below this limit, so the once flag has to end the run.
  Collect out(10);
  bool subscribed = false;
  EventStreamSource source{[&] {
                             subscribed = true;
                             return bus.subscribe("s1");
                           },
                           [&bus](const EventQueuePtr& q) { bus.unsubscribe("s1", q); },
                           [] {
                             return Json{{"event_type", "session.snapshot"}};
                           }};
  run_event_stream(out, source, true);
  EXPECT_EQ(out.chunks.size(), 1u);
  EXPECT_FALSE(subscribed);
}

TEST(EventStream, DroppedQueueEndsTheStream) {
  SessionEventBus bus(1);
  // Too high to be reached here, so a departing client cannot explain the end.
  Collect out(100);
  // The reader is behind: the records arrive while it builds the first event.
  auto first = [&bus] {
    for (int i = 0; i < 3; ++i) bus.publish("s1", std::make_shared<const Json>(Json{{"event_type", "x"}}));
    return Json{{"event_type", "session.snapshot"}};
  };
  run_event_stream(out, source_over(bus, first), false, 5s);
  // An upper bound: the first event, plus at most one queued record.
  EXPECT_LE(out.chunks.size(), 2u);
  EXPECT_EQ(bus.subscriber_count("s1"), 0u);
}

}  // namespace
}  // namespace quorvane::api
