#pragma once
// Two small reads of session and record fields that the planning parts
// share: a text field of a JSON record, and whether a session is planned in
// the incremental mode.
// Thread-safe: pure functions.
#include <string>

#include "backend/app/sessions/session_models.h"
#include "backend/shared/core/json.h"
#include "backend/shared/json_readers.h"
#include "backend/shared/record_fields.h"

namespace quorvane::planning_fields {

inline std::string text_of(const Json& obj, const char* key) {
  const Json* v = json_field(obj, key);
  return v ? json_text(*v) : std::string{};
}

inline bool is_incremental(const OrganizerSession& s) {
  return record::lower(record::trim(s.organize_mode)) == "incremental";
}

}  // namespace quorvane::planning_fields
