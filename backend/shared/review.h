#pragma once
// The review area: where items go that cannot be placed with confidence.
// Both identifiers are compared as exact, case-sensitive text.
// Thread-safe: constants.
namespace quorvane {
inline constexpr const char* REVIEW_SLOT_ID = "Review";
inline constexpr const char* REVIEW_DIR_NAME = "Review";
inline constexpr const char* REVIEW_DISPLAY_NAME = "待确认区";
}  // namespace quorvane
