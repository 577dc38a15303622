#pragma once
// Helpers over target-slot descriptions (JSON objects with slot_id,
// display_name, relpath, real_path, depth, is_new and optionally kind and
// is_review), as the planning context lists them.
// Thread-safe: pure functions.
#include <string>

#include "backend/shared/core/json.h"

namespace quorvane {

// True for the review slot: is_review truthy, kind "review" (trimmed, any
// case) or slot_id "Review" (trimmed). A non-object is never one.
bool is_review_slot(const Json& slot);
// The list without review slots, order kept; a non-list gives an empty list.
Json directory_target_slots(const Json& slots);
// First non-empty of relpath, display_name, slot_id, as text and trimmed.
std::string slot_label(const Json& slot);

}  // namespace quorvane
