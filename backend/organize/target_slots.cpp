/*
 * Sorts review slots from directory slots in JSON slot descriptions, the list filter relying on
 * the single-slot test, and picks a slot's label.
 */
#include "backend/organize/target_slots.h"

#include <nlohmann/json.hpp>

#include "backend/shared/json_readers.h"
#include "backend/shared/record_fields.h"
#include "backend/shared/review.h"

namespace quorvane {

bool is_review_slot(const Json& slot) {
  if (!slot.is_object()) return false;
  // A false flag settles nothing: {"is_review": false, "kind": " Review "} still counts through
  // the next test.
  if (const Json* v = json_field(slot, "is_review"); v && json_truthy(*v)) return true;
  if (const Json* v = json_field(slot, "kind"); v && record::lower(record::trim(json_text(*v))) == "review")
    return true;
  // Case matters here, unlike for kind.
  if (const Json* v = json_field(slot, "slot_id"); v && record::trim(json_text(*v)) == REVIEW_SLOT_ID) return true;
  return false;
}

Json directory_target_slots(const Json& slots) {
  Json out = Json::array();
  if (!slots.is_array()) return out;
  for (const auto& s : slots)
    if (!is_review_slot(s)) out.push_back(s);
  return out;
}

std::string slot_label(const Json& slot) {
  for (const char* key : {"relpath", "display_name", "slot_id"}) {
    const Json* v = json_field(slot, key);
    // A missing or falsy field passes the turn to the next key.
    if (!v || !json_truthy(*v)) continue;
    return record::trim(json_text(*v));
  }
  return {};
}

}  // namespace quorvane
