#pragma once
// List fields of the stored records: reading the object entries of a list
// into records (other entries dropped) and writing records back in order.
// Templates over the readers and writers of record_fields.h.
// Thread-safe: pure functions.
#include <utility>
#include <vector>

#include "backend/shared/record_fields.h"

namespace quorvane::record {

// Each object entry of the list under `key` through `read`.
template <typename T, typename Reader>
std::vector<T> object_entries(const Json& obj, std::string_view key, Reader read) {
  std::vector<T> out;
  if (const Json* l = list(obj, key)) {
    out.reserve(l->size());  // 10,000 plan items: no copies of half of them while growing
    for (const auto& e : *l)
      if (e.is_object()) out.push_back(read(e));
  }
  return out;
}

// Each object entry through T::from_dict.
template <typename T>
std::vector<T> records(const Json& obj, std::string_view key) {
  return object_entries<T>(obj, key, [](const Json& e) { return T::from_dict(e); });
}

// Each entry through T::from_dict returning an optional; those read as none
// are dropped (non-objects included).
template <typename T>
std::vector<T> optional_records(const Json& obj, std::string_view key) {
  std::vector<T> out;
  if (const Json* l = list(obj, key)) {
    out.reserve(l->size());
    for (const auto& e : *l)
      if (auto r = T::from_dict(e)) out.push_back(std::move(*r));
  }
  return out;
}

template <typename T>
Json records_json(const std::vector<T>& items) {
  Json out = array_for(items.size());
  for (const auto& x : items) out.push_back(x.to_dict());
  return out;
}

}  // namespace quorvane::record
