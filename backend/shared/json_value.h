#pragma once
// JsonValue: a copyable JSON value that a record header can hold by value
// while only the forward declaration of Json is visible (the full type lives
// in the .cpp files). Plus the lenient readers that stored records share:
// a stored null reads like an absent key, unknown kinds fail loudly.
// Thread-safe: plain values; no shared state.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "backend/shared/core/json.h"

namespace quorvane {

class JsonValue {
 public:
  JsonValue();                   // null
  JsonValue(const Json& value);  // NOLINT(google-explicit-constructor)
  JsonValue(Json&& value);       // NOLINT(google-explicit-constructor)
  JsonValue(const JsonValue& other);
  JsonValue(JsonValue&& other) noexcept;
  JsonValue& operator=(const JsonValue& other);
  JsonValue& operator=(JsonValue&& other) noexcept;
  ~JsonValue();

  static JsonValue object();
  static JsonValue array();

  Json& get();
  const Json& get() const;
  Json& operator*() { return get(); }
  const Json& operator*() const { return get(); }
  Json* operator->() { return &get(); }
  const Json* operator->() const { return &get(); }

  bool is_null() const;
  bool empty() const;  // null, or an empty object/array/string

 private:
  std::unique_ptr<Json> value_;
};

bool operator==(const JsonValue& a, const JsonValue& b);

// Lenient readers over one key of an object. "Missing" means the key is
// absent or holds null; the object itself may be null or not an object,
// which counts as every key missing.
const Json* json_field(const Json& object, const char* key);

// Truth value in the loose sense stored files use: false, 0, "", [], {} and
// null are false; everything else is true.
bool json_truthy(const Json& value);

// Text form of a value: strings as they are, null as "", numbers and
// booleans in their JSON form, containers dumped.
std::string json_text(const Json& value);

// Integer form: integers, finite floats (truncated), booleans and decimal
// strings; anything else, or a value outside the int64 range, is nullopt.
std::optional<std::int64_t> json_int(const Json& value);

// Number or null (for confidences): numbers and numeric strings.
std::optional<double> json_number(const Json& value);

}  // namespace quorvane
