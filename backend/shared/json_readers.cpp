/*
 * Turns loosely typed JSON values into plain C++ values. A caller usually takes a member through
 * json_field, which returns a pointer into the object, and passes what it finds to a converter.
 * The converters report an unusable value through nullopt or an empty result, so the caller picks
 * the default.
 */
#include "backend/shared/json_readers.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string_view>
#include <nlohmann/json.hpp>

#include "backend/shared/core/json_dump.h"

namespace quorvane {

// The pointer is borrowed: it holds as long as the object lives and this member is not removed or
// moved.
const Json* json_field(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  // The object's own find measures and compares the key text against every
  // member; the record readers look a dozen keys up in each of tens of
  // thousands of objects, and most members differ in length.
  for (const auto& [name, value] : object.get_ref<const Json::object_t&>())
    if (std::string_view(name) == key) return value.is_null() ? nullptr : &value;
  return nullptr;
}

// Strings count by length alone, so "0" and "false" are true; NaN is true as well, since it
// differs from 0.0.
bool json_truthy(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return false;
    case Json::value_t::boolean: return value.get<bool>();
    case Json::value_t::number_integer: return value.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned: return value.get<std::uint64_t>() != 0;
    case Json::value_t::number_float: return value.get<double>() != 0.0;
    case Json::value_t::string: return !value.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object: return !value.empty();
    default: return true;
  }
}

// The library's empty() is false for a string of whatever length, so "" needs its own comparison.
bool json_blank(const Json& value) { return value.empty() || value == ""; }

std::string json_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return {};
  return compact_json(value);
}

std::optional<std::int64_t> json_int(const Json& value) {
  constexpr double kLimit = 9.2e18;
  switch (value.type()) {
    case Json::value_t::boolean: return value.get<bool>() ? 1 : 0;
    case Json::value_t::number_integer: return value.get<std::int64_t>();
    case Json::value_t::number_unsigned: {
      auto u = value.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
      return static_cast<std::int64_t>(u);
    }
    case Json::value_t::number_float: {
      double d = value.get<double>();
      // Casting a double beyond the int64 range is undefined, so the bound sits just below 2^63.
      // Within it the cast cuts toward zero: 3.9 gives 3, -3.9 gives -3.
      if (!std::isfinite(d) || std::fabs(d) > kLimit) return std::nullopt;
      return static_cast<std::int64_t>(d);
    }
    case Json::value_t::string: {
      const auto& s = value.get_ref<const std::string&>();
      auto b = s.find_first_not_of(" \t\r\n");
      if (b == std::string::npos) return std::nullopt;
      auto e = s.find_last_not_of(" \t\r\n");
      const char* first = s.data() + b;
      const char* last = s.data() + e + 1;
      // from_chars takes no leading plus, so " +42 " is trimmed and stepped past the sign to give
      // 42.
      if (*first == '+') ++first;
      std::int64_t out = 0;
      auto [ptr, ec] = std::from_chars(first, last, out);
      // Stopping early means other text follows: "4.5" ends at the point and gives nullopt.
      if (ec != std::errc() || ptr != last) return std::nullopt;
      return out;
    }
    default: return std::nullopt;
  }
}

std::optional<double> json_number(const Json& value) {
  if (value.is_number()) {
    double d = value.get<double>();
    if (!std::isfinite(d)) return std::nullopt;
    return d;
  }
  if (value.is_string()) {
    const auto& s = value.get_ref<const std::string&>();
    try {
      std::size_t used = 0;
      double d = std::stod(s, &used);
      // stod also accepts "nan" and "inf", which must not get through as numbers; text without a
      // number makes it throw, caught below.
      if (used == 0 || !std::isfinite(d)) return std::nullopt;
      return d;
    } catch (...) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace quorvane
