#pragma once
// Field readers and writers shared by the stored records. Reading: a key that
// is absent or null gives the default; unknown keys are never looked at;
// scalars are converted the loose way (a number where text belongs reads as
// its text); a list or map where a scalar belongs, or a scalar where a list
// or map belongs, fails with ServiceError RECORD_FIELD_INVALID naming the key.
// Thread-safe: pure functions.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/shared/core/json.h"

namespace quorvane::record {

[[noreturn]] void fail_field(std::string_view key, const char* expected);

std::string text(const Json& obj, std::string_view key, const std::string& fallback = {});
std::optional<std::string> opt_text(const Json& obj, std::string_view key);
bool truth(const Json& obj, std::string_view key, bool fallback = false);
// Integer; absent, null or 0 give the fallback when zero_is_absent.
std::int64_t integer(const Json& obj, std::string_view key, std::int64_t fallback, bool zero_is_absent = false);
// Number or null; a value that is no number (a model's "high") reads as null.
std::optional<double> number(const Json& obj, std::string_view key);
std::optional<std::int64_t> opt_integer(const Json& obj, std::string_view key);

// The stored list or map, nullptr when missing; fails on another kind.
const Json* list(const Json& obj, std::string_view key);
const Json* map(const Json& obj, std::string_view key);
Json list_copy(const Json& obj, std::string_view key);  // empty array when missing
Json map_copy(const Json& obj, std::string_view key);   // empty object when missing
// Each entry of a list as text (null entries as "").
std::vector<std::string> text_list(const Json& obj, std::string_view key);

// An empty object or array with room for n members (records write many).
Json object_for(std::size_t n);
Json array_for(std::size_t n);
// Appends a member without looking for the key first: for writers that add
// each key once (snapshots hold tens of thousands of small objects).
void put(Json& obj, std::string_view key, Json value);

Json as_json(const std::optional<std::string>& v);
Json as_json(const std::optional<double>& v);
Json as_json(const std::optional<std::int64_t>& v);
Json as_json(const std::vector<std::string>& v);

// Shorthands for the shared text helpers.
std::string trim(std::string_view s);
std::string lower(std::string_view s);

}  // namespace quorvane::record
