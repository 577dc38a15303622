#pragma once
// How an analysis run ends early. what() is the text the scan records as
// the session's last error:
//   Cancelled            "scan_cancelled"
//   TooManyFailedBatches "扫描失败批次过多（失败 n/m，比例 r），已停止自动重试。"
//                        followed by the first failed batch's cause
// Failures of the model service (ai::ModelRequestError) and of the reply
// normaliser (ModelResponseError) are thrown unchanged by a single run.
// Thread-safe: plain values.
#include <memory>
#include <stdexcept>
#include <string>

namespace quorvane::ai {
class CancelToken;
}

namespace quorvane::analysis {

inline constexpr const char* SCAN_CANCELLED_ERROR = "scan_cancelled";

class AnalysisError : public std::runtime_error {
 public:
  enum class Kind { Cancelled, TooManyFailedBatches };
  AnalysisError(Kind kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

// Throws AnalysisError(Cancelled) when a token is given and set.
void _raise_if_scan_cancelled(const ai::CancelToken* cancel);
inline void _raise_if_scan_cancelled(const std::shared_ptr<const ai::CancelToken>& cancel) {
  _raise_if_scan_cancelled(cancel.get());
}

}  // namespace quorvane::analysis
