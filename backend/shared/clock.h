#pragma once
// Clock interface so that stores, logs and execution can be tested with a
// fixed or stepping time. Stored timestamps are UTC ISO-8601 with whole
// seconds and "+00:00"; event timestamps are local ISO time.
// Thread-safe: implementations must be callable from any thread.
#include <chrono>
#include <ctime>
#include <optional>
#include <string>

namespace quorvane {

using TimePoint = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
};

class SystemClock final : public Clock {
 public:
  TimePoint now() const override { return std::chrono::system_clock::now(); }
};

// Calendar fields of t (whole seconds) in UTC and in local time.
std::tm utc_calendar(TimePoint t);
std::tm local_calendar(TimePoint t);

// "2025-03-01T08:15:30+00:00"
std::string utc_timestamp(TimePoint t);
// Local time, "2025-03-01T16:15:30.123456" (microseconds, no offset).
std::string local_iso_timestamp(TimePoint t);
// Parses the stored form (and plain ISO forms with "Z", an offset or none,
// taken as UTC); nullopt on anything else.
std::optional<TimePoint> parse_timestamp(const std::string& text);

}  // namespace quorvane
