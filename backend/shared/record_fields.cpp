/*
 * Reads typed fields out of JSON records and builds JSON values for writing them. A field that
 * json_field does not find gives the fallback, nullopt, null or an empty container, while one of
 * the wrong shape ends in fail_field, which throws. truth and number are laxer and do not call
 * fail_field themselves.
 */
#include "backend/shared/record_fields.h"

#include <nlohmann/json.hpp>

#include "backend/shared/core/text.h"
#include "backend/shared/errors.h"
#include "backend/shared/json_readers.h"

namespace quorvane::record {

// Must not return: the integer readers use their value right after calling it.
void fail_field(std::string_view key, const char* expected) {
  throw lookup_failure("RECORD_FIELD_INVALID", std::string(key) + ": expected " + expected);
}

namespace {
const Json* scalar(const Json& obj, std::string_view key) {
  const Json* v = json_field(obj, key);
  if (v && (v->is_object() || v->is_array())) fail_field(key, "a scalar");
  return v;
}
}  // namespace

std::string text(const Json& obj, std::string_view key, const std::string& fallback) {
  const Json* v = scalar(obj, key);
  return v ? json_text(*v) : fallback;
}

std::optional<std::string> opt_text(const Json& obj, std::string_view key) {
  const Json* v = scalar(obj, key);
  if (!v) return std::nullopt;
  return json_text(*v);
}

bool truth(const Json& obj, std::string_view key, bool fallback) {
  const Json* v = json_field(obj, key);
  return v ? json_truthy(*v) : fallback;
}

std::int64_t integer(const Json& obj, std::string_view key, std::int64_t fallback, bool zero_is_absent) {
  const Json* v = scalar(obj, key);
  if (!v) return fallback;
  auto n = json_int(*v);
  if (!n) fail_field(key, "an integer");
  // Lets a stored 0 mean "not set": with a fallback of 7, both 0 and a missing field give 7.
  if (zero_is_absent && *n == 0) return fallback;
  return *n;
}

std::optional<std::int64_t> opt_integer(const Json& obj, std::string_view key) {
  const Json* v = scalar(obj, key);
  if (!v) return std::nullopt;
  auto n = json_int(*v);
  if (!n) fail_field(key, "an integer");
  return n;
}

std::optional<double> number(const Json& obj, std::string_view key) {
  const Json* v = json_field(obj, key);
  // A value json_number cannot read comes back as its empty result, not as a failure.
  return v ? json_number(*v) : std::nullopt;
}

const Json* list(const Json& obj, std::string_view key) {
  const Json* v = json_field(obj, key);
  if (v && !v->is_array()) fail_field(key, "a list");
  return v;
}

const Json* map(const Json& obj, std::string_view key) {
  const Json* v = json_field(obj, key);
  if (v && !v->is_object()) fail_field(key, "an object");
  return v;
}

Json list_copy(const Json& obj, std::string_view key) {
  const Json* v = list(obj, key);
  return v ? *v : Json::array();
}

Json map_copy(const Json& obj, std::string_view key) {
  const Json* v = map(obj, key);
  return v ? *v : Json::object();
}

std::vector<std::string> text_list(const Json& obj, std::string_view key) {
  std::vector<std::string> out;
  if (const Json* v = list(obj, key)) {
    out.reserve(v->size());
    // Only the outer value is checked to be a list; the elements go to json_text whatever their
    // kind.
    for (const auto& e : *v) out.push_back(json_text(e));
  }
  return out;
}

Json object_for(std::size_t n) {
  Json j = Json::object();
  j.get_ref<Json::object_t&>().reserve(n);
  return j;
}

Json array_for(std::size_t n) {
  Json j = Json::array();
  j.get_ref<Json::array_t&>().reserve(n);
  return j;
}

// Appends without looking for the key, so putting one key twice leaves two entries. obj must
// already be an object, or get_ref throws.
void put(Json& obj, std::string_view key, Json value) {
  obj.get_ref<Json::object_t&>().emplace_back(key, std::move(value));
}

// An empty optional becomes JSON null, so the field can still be written.
Json as_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(); }
Json as_json(const std::optional<double>& v) { return v ? Json(*v) : Json(); }
Json as_json(const std::optional<std::int64_t>& v) { return v ? Json(*v) : Json(); }
Json as_json(const std::vector<std::string>& v) {
  Json out = array_for(v.size());
  for (const auto& s : v) out.push_back(s);
  return out;
}

// The qualification matters: a plain trim(s) would find this function again and recurse without
// end.
std::string trim(std::string_view s) { return quorvane::trim(s); }
std::string lower(std::string_view s) { return to_lower_ascii(s); }

}  // namespace quorvane::record
