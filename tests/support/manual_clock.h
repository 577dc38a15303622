#pragma once
// A clock that stands still until a test moves it.
#include <atomic>
#include <chrono>

#include "backend/shared/clock.h"

namespace quorvane::testing {

class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::int64_t epoch_seconds = 1740816930)  // 2025-03-01T08:15:30Z
      : seconds_(epoch_seconds) {}
  TimePoint now() const override { return TimePoint(std::chrono::seconds(seconds_.load())); }
  void advance(std::int64_t seconds) { seconds_ += seconds; }

 private:
  std::atomic<std::int64_t> seconds_;
};

}  // namespace quorvane::testing
