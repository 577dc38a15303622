#pragma once
// Waiting in tests: for a condition, never for a while. The one limit is a
// guard against a wait that would never end; it is generous because the
// suite runs on loaded machines (two busy cores in CI) where a step can take
// many times as long as on a developer's machine. Speed is measured by the
// benchmarks, not here.
// Thread-safe: yes (no state).
#include <chrono>
#include <thread>

namespace quorvane::testing {

inline constexpr std::chrono::milliseconds kHangGuard{std::chrono::seconds(120)};

// Asks `done` every `period` until it answers true (returns true) or `guard`
// has passed (returns false).
template <class Condition>
bool eventually(Condition&& done, std::chrono::milliseconds guard = kHangGuard,
                std::chrono::milliseconds period = std::chrono::milliseconds(10)) {
  const auto end = std::chrono::steady_clock::now() + guard;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(period);
  }
}

}  // namespace quorvane::testing
