#pragma once
// The one rule for the ids that name stored records (sessions, history
// entries, icon sessions and folders) and the file-name suffixes made like
// them: ASCII letters, digits, "_" and "-" only, so an id names one file in
// its folder and never a path. Each kind of record names its own length cap.
// Thread-safe: pure function.
#include <cstddef>
#include <string_view>

namespace quorvane {

// For a kind of record whose ids have no length cap.
inline constexpr std::size_t UNCAPPED_ID_LENGTH = std::string_view::npos;

// 1 to `max_len` characters of [A-Za-z0-9_-].
bool is_record_id(std::string_view text, std::size_t max_len);

}  // namespace quorvane
