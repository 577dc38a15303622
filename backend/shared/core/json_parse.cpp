#include "backend/shared/core/json_parse.h"

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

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

  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& ex) {
    if (throw_errors_) throw ex;
    return false;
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

}  // namespace

Json parse_json(std::string_view text, const JsonLimits& limits) {
  LinearBuilder builder(limits, true);
  Json::sax_parse(text.begin(), text.end(), &builder, Json::input_format_t::json, true, false);
  return builder.take();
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
  LinearBuilder builder({}, false);
  if (!Json::sax_parse(text.begin(), text.end(), &builder, Json::input_format_t::json, true, false))
    return Json(Json::value_t::discarded);
  return builder.take();
}

}  // namespace quorvane
