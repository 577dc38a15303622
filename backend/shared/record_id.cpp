/*
 * Compares each byte with fixed ASCII ranges, so no locale matters and any byte of a multi-byte
 * character fails.
 */
#include "backend/shared/record_id.h"

#include <algorithm>

namespace quorvane {

bool is_record_id(std::string_view text, std::size_t max_len) {
  return !text.empty() && text.size() <= max_len && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

}  // namespace quorvane
