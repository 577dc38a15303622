#pragma once
// What the analysis loop makes of a failed model request: whether one more
// try is worth it, how long the server asked us to wait, and the short
// Chinese summary the page shows.
//   retryable: connection failures, time-outs, TLS and DNS failures, and
//     HTTP 429 or 500 and above; never a cancellation, another status
//     (401, 400, 404, ...), a reply that is no JSON, or a normaliser error.
//   retry after: the reply's Retry-After header in whole seconds, else the
//     JSON error body's "retry_after"; negative values count as 0.
//   wait: at least RETRY_DELAY_SECONDS, the server's wish honoured up to
//     RETRY_AFTER_CAP_SECONDS; waiting goes through RetryWait, which a set
//     cancel token ends early.
// Thread-safe: pure functions; RealRetryWait is stateless.
#include <chrono>
#include <exception>
#include <optional>
#include <string>

namespace quorvane::ai {
class CancelToken;
}

namespace quorvane::analysis {

inline constexpr int API_RETRY_ATTEMPTS = 2;
inline constexpr int API_RETRY_DELAY_SECONDS = 2;
inline constexpr int RETRY_AFTER_CAP_SECONDS = 30;

bool _is_retryable_error(const std::exception& failure);
std::optional<int> _extract_retry_after_seconds(const std::exception& failure);
std::string _summarize_api_error(const std::exception& failure);
// Seconds to wait before the next try, given the server's wish.
int retry_delay_seconds(std::optional<int> retry_after);

class RetryWait {
 public:
  virtual ~RetryWait() = default;
  // Waits `duration` unless `cancel` is set first; false when cancelled.
  virtual bool wait(std::chrono::milliseconds duration, const ai::CancelToken* cancel) const = 0;
};

// Sleeps in short slices, looking at the token between them.
class RealRetryWait final : public RetryWait {
 public:
  bool wait(std::chrono::milliseconds duration, const ai::CancelToken* cancel) const override;
};

}  // namespace quorvane::analysis
