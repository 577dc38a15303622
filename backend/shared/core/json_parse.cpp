#include "backend/shared/core/json_parse.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <simdjson.h>

namespace quorvane {

namespace {

using ObjectMembers = Json::object_t::Container;

// Below this many members a key is found by scanning; above it, by the index.
constexpr std::size_t kIndexFrom = 16;

// One container being filled.
struct Frame {
  Json value;
  std::string key;                                                      // the member an object's next value belongs to
  std::unique_ptr<std::unordered_map<std::string, std::size_t>> index;  // key -> member position
};

// The SAX events of the library's parser, building the value bottom-up.
class LinearBuilder {
 public:
  LinearBuilder(const JsonLimits& limits, bool throw_errors) : limits_(limits), throw_errors_(throw_errors) {}

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return put(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return put(Json(v)); }
  bool number_float(Json::number_float_t v, const Json::string_t&) { return put(Json(v)); }
  bool string(Json::string_t& v) {
    check_text(v);
    return put(Json(std::move(v)));
  }
  bool binary(Json::binary_t& v) { return put(Json::binary(std::move(v))); }
  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool key(Json::string_t& k) {
    check_text(k);
    frames_.back().key = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  // A number past a double's range (1e99999) is refused as text that is no
  // JSON, not with the library's out_of_range: callers catch one kind.
  template <class Exception>
  bool parse_error(std::size_t position, const std::string& token, const Exception& ex) {
    if (!throw_errors_) return false;
    if constexpr (std::is_same_v<Exception, Json::out_of_range>)
      throw Json::parse_error::create(101, position, "number overflow parsing '" + token + "'", nullptr);
    throw ex;
  }

  Json take() { return std::move(root_); }

 private:
  void check_text(const std::string& text) const {
    if (limits_.max_text_bytes && text.size() > limits_.max_text_bytes)
      throw JsonLimitError(JsonLimitError::Kind::Text, "JSON text too long");
  }

  bool open(Json container) {
    if (limits_.max_depth && frames_.size() >= limits_.max_depth)
      throw JsonLimitError(JsonLimitError::Kind::Depth, "JSON nested too deeply");
    frames_.push_back(Frame{std::move(container), {}, nullptr});
    return true;
  }

  bool close() {
    Json done = std::move(frames_.back().value);
    frames_.pop_back();
    return put(std::move(done));
  }

  bool put(Json value) {
    if (frames_.empty()) {
      root_ = std::move(value);
      return true;
    }
    Frame& top = frames_.back();
    if (top.value.is_array()) {
      top.value.get_ref<Json::array_t&>().push_back(std::move(value));
      return true;
    }
    ObjectMembers& members = top.value.get_ref<Json::object_t&>();
    if (auto at = find(top, members)) {
      members[*at].second = std::move(value);  // a repeated key: first place, last value
      return true;
    }
    if (top.index) top.index->emplace(top.key, members.size());
    members.emplace_back(std::move(top.key), std::move(value));
    if (!top.index && members.size() == kIndexFrom) {
      top.index = std::make_unique<std::unordered_map<std::string, std::size_t>>();
      for (std::size_t i = 0; i < members.size(); ++i) top.index->emplace(members[i].first, i);
    }
    return true;
  }

  static std::optional<std::size_t> find(const Frame& top, const ObjectMembers& members) {
    if (top.index) {
      auto it = top.index->find(top.key);
      if (it == top.index->end()) return std::nullopt;
      return it->second;
    }
    for (std::size_t i = 0; i < members.size(); ++i)
      if (members[i].first == top.key) return i;
    return std::nullopt;
  }

  JsonLimits limits_;
  bool throw_errors_;
  std::vector<Frame> frames_;
  Json root_;
};

// The tree of a document simdjson has read and checked, as LinearBuilder
// builds it from the library's parse.
class DocumentBuilder {
 public:
  explicit DocumentBuilder(const JsonLimits& limits) : limits_(limits) {}

  Json value(simdjson::dom::element e, std::size_t depth) {
    using Type = simdjson::dom::element_type;
    switch (e.type()) {
      case Type::ARRAY: return array(e.get_array().value_unsafe(), depth);
      case Type::OBJECT: return object(e.get_object().value_unsafe(), depth);
      case Type::STRING: return Json(text(e.get_string().value_unsafe()));
      case Type::INT64: {
        const std::int64_t v = e.get_int64().value_unsafe();
        // The library reads every integer without a sign as unsigned.
        return v < 0 ? Json(v) : Json(static_cast<Json::number_unsigned_t>(v));
      }
      case Type::UINT64: return Json(e.get_uint64().value_unsafe());
      case Type::DOUBLE: return Json(e.get_double().value_unsafe());
      case Type::BOOL: return Json(e.get_bool().value_unsafe());
      case Type::NULL_VALUE: break;
    }
    return Json(nullptr);
  }

 private:
  void open(std::size_t depth) const {
    if (limits_.max_depth && depth >= limits_.max_depth)
      throw JsonLimitError(JsonLimitError::Kind::Depth, "JSON nested too deeply");
  }

  std::string text(std::string_view v) const {
    if (limits_.max_text_bytes && v.size() > limits_.max_text_bytes)
      throw JsonLimitError(JsonLimitError::Kind::Text, "JSON text too long");
    return std::string(v);
  }

  Json array(simdjson::dom::array a, std::size_t depth) {
    open(depth);
    Json out = Json::array();
    Json::array_t& values = out.get_ref<Json::array_t&>();
    values.reserve(a.size());
    for (simdjson::dom::element e : a) values.push_back(value(e, depth + 1));
    return out;
  }

  // Members in order; a repeated key keeps its first place and takes the
  // last value, as in LinearBuilder.
  Json object(simdjson::dom::object o, std::size_t depth) {
    open(depth);
    Json out = Json::object();
    ObjectMembers& members = out.get_ref<Json::object_t&>();
    members.reserve(o.size());
    if (o.size() < kIndexFrom) {
      for (simdjson::dom::key_value_pair field : o) {
        std::string key = text(field.key);
        auto held = std::find_if(members.begin(), members.end(), [&](const auto& m) { return m.first == key; });
        if (held != members.end())
          held->second = value(field.value, depth + 1);
        else
          members.emplace_back(std::move(key), value(field.value, depth + 1));
      }
      return out;
    }
    std::unordered_map<std::string_view, std::size_t> index;  // views into the document, which outlives this
    index.reserve(o.size());
    for (simdjson::dom::key_value_pair field : o) {
      std::string key = text(field.key);
      auto [at, fresh] = index.emplace(field.key, members.size());
      if (fresh)
        members.emplace_back(std::move(key), value(field.value, depth + 1));
      else
        members[at->second].second = value(field.value, depth + 1);
    }
    return out;
  }

  JsonLimits limits_;
};

bool number_end(char c) { return !((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E'); }
bool value_start_after(char c) {
  return c == '[' || c == ',' || c == ':' || c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The library reads -0 as a signed integer, simdjson as a zero like any
// other: a text that may hold one (a string such as "a, -0]" counts too) is
// left to the library.
bool may_hold_negative_zero(std::string_view text) {
  for (std::size_t at = text.find("-0"); at != std::string_view::npos; at = text.find("-0", at + 1)) {
    if ((at == 0 || value_start_after(text[at - 1])) && (at + 2 == text.size() || number_end(text[at + 2])))
      return true;
  }
  return false;
}

// The tree simdjson reads, or nothing where the library must read the text:
// a text that is no JSON (the library's error is the one callers see), one
// simdjson refuses (nested deeper than it reads, an integer past 64 bits,
// which the library reads as a double) or one that may hold -0. `owner`:
// the string `text` views, with SIMDJSON_PADDING bytes of room past its end,
// freed once the document is read.
std::optional<Json> fast_parse(std::string_view text, const JsonLimits& limits, std::string* owner) {
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (parser.parse(text.data(), text.size(), !owner).get(root) || may_hold_negative_zero(text)) return std::nullopt;
  if (owner) std::string().swap(*owner);
  return DocumentBuilder(limits).value(root, 0);
}

Json library_parse(std::string_view text, const JsonLimits& limits) {
  LinearBuilder builder(limits, true);
  Json::sax_parse(text.begin(), text.end(), &builder, Json::input_format_t::json, true, false);
  return builder.take();
}

}  // namespace

Json parse_json(std::string_view text, const JsonLimits& limits) {
  if (auto tree = fast_parse(text, limits, nullptr)) return std::move(*tree);
  return library_parse(text, limits);
}

Json parse_json_consuming(std::string&& text, const JsonLimits& limits) {
  if (text.capacity() - text.size() < simdjson::SIMDJSON_PADDING)
    text.reserve(text.size() + simdjson::SIMDJSON_PADDING);
  if (auto tree = fast_parse(text, limits, &text)) return std::move(*tree);
  return library_parse(text, limits);  // left whole when the fast parse gave nothing
}

void append_member(Json& object, std::string key, Json value) {
  object.get_ref<Json::object_t&>().emplace_back(std::move(key), std::move(value));
}

void merge_members(Json& into, const Json& from) {
  if (!from.is_object()) return;
  if (!into.is_object()) into = Json::object();
  ObjectMembers& members = into.get_ref<Json::object_t&>();
  const std::size_t held = members.size();
  std::unordered_map<std::string, std::size_t> index;
  if (held >= kIndexFrom)
    for (std::size_t i = 0; i < held; ++i) index.emplace(members[i].first, i);
  const auto find = [&](const std::string& key) -> std::optional<std::size_t> {
    if (held >= kIndexFrom) {
      auto it = index.find(key);
      return it == index.end() ? std::nullopt : std::optional<std::size_t>(it->second);
    }
    for (std::size_t i = 0; i < held; ++i)
      if (members[i].first == key) return i;
    return std::nullopt;
  };
  for (auto it = from.begin(); it != from.end(); ++it) {
    if (auto at = find(it.key()))
      members[*at].second = it.value();
    else
      members.emplace_back(it.key(), it.value());
  }
}

Json parse_json_or_discarded(std::string_view text) {
  if (auto tree = fast_parse(text, {}, nullptr)) return std::move(*tree);
  LinearBuilder builder({}, false);
  if (!Json::sax_parse(text.begin(), text.end(), &builder, Json::input_format_t::json, true, false))
    return Json(Json::value_t::discarded);
  return builder.take();
}

}  // namespace quorvane
