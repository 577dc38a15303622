#pragma once
// Service version reported by the health probe and the logs.
// Thread-safe: constants only.
namespace quorvane {
inline constexpr const char* kServiceVersion = "0.1.0";
const char* service_version();
}  // namespace quorvane
