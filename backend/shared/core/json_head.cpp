#include "backend/shared/core/json_head.h"

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "backend/shared/core/json.h"

namespace quorvane {

namespace {

// The SAX events of the library's parser, keeping the top-level text members
// asked for and stopping once each has had its value.
class LeadingTexts {
 public:
  explicit LeadingTexts(const std::vector<std::string>& keys) : keys_(keys) {}

  bool null() { return value(); }
  bool boolean(bool) { return value(); }
  bool number_integer(Json::number_integer_t) { return value(); }
  bool number_unsigned(Json::number_unsigned_t) { return value(); }
  bool number_float(Json::number_float_t, const Json::string_t&) { return value(); }
  bool string(Json::string_t& v) {
    if (depth_ == 1 && wanted_) found_[key_] = std::move(v);
    return value();
  }
  bool binary(Json::binary_t&) { return value(); }
  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }
  bool key(Json::string_t& k) {
    if (depth_ != 1) return true;
    wanted_ = std::find(keys_.begin(), keys_.end(), k) != keys_.end();
    if (wanted_) {
      seen_.insert(k);
      key_ = std::move(k);
    }
    return true;
  }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception&) {
    return false;  // the cut end of the head, or text that is no JSON
  }

  std::map<std::string, std::string> take() { return std::move(found_); }

 private:
  // A value ended; at the top level, once every key has had one, reading stops.
  bool value() {
    if (depth_ != 1) return true;
    wanted_ = false;
    return seen_.size() < keys_.size();
  }
  bool open(bool object) {
    if (depth_ == 0 && !object) return false;
    if (depth_ == 1) wanted_ = false;
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return value();
  }

  const std::vector<std::string>& keys_;
  std::size_t depth_ = 0;
  bool wanted_ = false;
  std::string key_;
  std::set<std::string> seen_;
  std::map<std::string, std::string> found_;
};

}  // namespace

std::map<std::string, std::string> leading_text_members(std::string_view head, const std::vector<std::string>& keys) {
  if (head.empty() || keys.empty()) return {};
  LeadingTexts reader(keys);
  Json::sax_parse(head.begin(), head.end(), &reader, Json::input_format_t::json, true, false);
  return reader.take();
}

}  // namespace quorvane
