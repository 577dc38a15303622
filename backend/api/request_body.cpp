/*
 * Turns a request's raw body into a JSON object and reads typed fields from it, gathering mistakes
 * instead of stopping at the first. Parsing failures throw at once, while field readers append to
 * a problem list shared by a record, the records made from it with `at()` and the request itself.
 * A handler reads its fields, calls `check()`, and only then uses the values, since a bad field
 * has produced a fallback. Whatever stays on the request's list is picked up later through
 * `unchecked_body_problems`.
 */
#include "backend/api/request_body.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "backend/api/responses.h"
#include "backend/shared/core/json_parse.h"
#include "backend/shared/core/text.h"

namespace quorvane::api {

namespace {

Json problem(const Json& loc, const std::string& type, const std::string& msg, const Json& input) {
  Json p = Json::object();
  p["type"] = type;
  p["loc"] = loc;
  p["msg"] = msg;
  p["input"] = input;
  return p;
}

}  // namespace

Json parse_json_body(const HttpRequest& request, bool required) {
  // A body of blanks counts as missing, but the text `null` does not: it parses and is then
  // refused below for not being an object.
  if (trim(request.body).empty()) {
    if (!required) return Json::object();
    throw RequestValidationError(Json::array({problem(Json::array({"body"}), "missing", "Field required", nullptr)}));
  }
  // The depth is bounded while parsing: copying or walking a value nested
  // tens of thousands of levels deep recurses off the end of the stack.
  Json body;
  try {
    body = parse_json(request.body, JsonLimits{MAX_BODY_DEPTH, MAX_BODY_TEXT_BYTES});
  } catch (const JsonLimitError& e) {
    // Any limit error that is not about depth is answered as a text that is too long, so a new
    // kind of limit would need its own branch here.
    if (e.kind() == JsonLimitError::Kind::Depth)
      throw RequestValidationError(
          Json::array({problem(Json::array({"body", 0}), "json_invalid", "JSON nested too deeply", Json::object())}));
    throw RequestValidationError(Json::array(
        {problem(Json::array({"body"}), "string_too_long",
                 "String should have at most " + std::to_string(MAX_BODY_TEXT_BYTES) + " bytes", nullptr)}));
  } catch (const Json::parse_error&) {
    throw RequestValidationError(
        Json::array({problem(Json::array({"body", 0}), "json_invalid", "JSON decode error", Json::object())}));
  }
  if (!body.is_object())
    throw RequestValidationError(
        Json::array({problem(Json::array({"body"}), "model_attributes_type",
                             "Input should be a valid dictionary or object to extract fields from", body)}));
  return body;
}

void refuse_field(const std::string& key, const std::string& type, const std::string& msg, const Json& input) {
  refuse_at(Json::array({"body", key}), type, msg, input);
}

// Throws straight away with this one problem. Problems already recorded through BodyFields are not
// merged in, and run_handler answers with the thrown list alone.
void refuse_at(const Json& loc, const std::string& type, const std::string& msg, const Json& input) {
  throw RequestValidationError(Json::array({problem(loc, type, msg, input)}));
}

// Returns a copy and leaves the list in place, so asking twice gives the same answer. JSON null,
// not an empty array, means nothing is left.
Json unchecked_body_problems(const HttpRequest& request) {
  if (!request.body_problems || request.body_problems->items.empty()) return nullptr;
  return Json(request.body_problems->items);
}

// The first reader creates the request's list and later ones reuse it, so two BodyFields over one
// request add to the same problems and `check()` on either refuses both sets. Parsing happens
// again for each reader.
BodyFields::BodyFields(const HttpRequest& request, bool required)
    : BodyFields(std::make_shared<const Json>(parse_json_body(request, required)), Json::array({"body"}),
                 request.body_problems ? request.body_problems
                                       : (request.body_problems = std::make_shared<BodyProblemList>())) {}

BodyFields::BodyFields(Json body)
    : BodyFields(std::make_shared<const Json>(std::move(body)), Json::array({"body"}),
                 std::make_shared<BodyProblemList>()) {}

BodyFields::BodyFields(std::shared_ptr<const Json> body, Json location, std::shared_ptr<BodyProblemList> problems)
    : body_(std::move(body)), location_(std::move(location)), problems_(std::move(problems)) {}

// The new record owns its value and shares the problem list, so it may outlive this one. With
// location ["body", "directories"] and key 2, its problems start at ["body", "directories", 2].
BodyFields BodyFields::at(const Json& key, Json value) const {
  Json location = location_;
  location.push_back(key);
  return BodyFields(std::make_shared<const Json>(std::move(value)), std::move(location), problems_);
}

std::optional<BodyFields> BodyFields::record_member(const std::string& key, const Json& value) const {
  if (value.is_null()) return std::nullopt;
  if (!value.is_object()) {
    problem(Json(key), "dict_type", "Input should be a valid dictionary", value);
    return std::nullopt;
  }
  return at(key, value);
}

const Json& BodyFields::raw() const { return *body_; }

// True for a key that is present but null, unlike `field()`. Readers that must tell absent from
// null compare the two.
bool BodyFields::has(const std::string& key) const { return body_->is_object() && body_->contains(key); }

const Json* BodyFields::field(const std::string& key) const {
  // This test must come first: `[]` on a const JSON object requires the key to exist.
  if (!has(key)) return nullptr;
  const Json& v = (*body_)[key];
  // The pointer leads into the shared body and is valid only while some record still holds that
  // body.
  return v.is_null() ? nullptr : &v;
}

void BodyFields::problem(const Json& loc, const std::string& type, const std::string& msg, const Json& input) const {
  Json location = location_;
  // An array adds each of its parts, null adds none, and anything else adds one. At ["body",
  // "directories", 2], the loc ["extensions", 0] gives ["body", "directories", 2, "extensions",
  // 0].
  if (loc.is_array()) {
    for (const auto& part : loc) location.push_back(part);
  } else if (!loc.is_null()) {
    location.push_back(loc);
  }
  // The qualified name is needed because this method hides the free function of the same name.
  problems_->items.push_back(quorvane::api::problem(location, type, msg, input));
}

void BodyFields::check_path(const Json& loc, const Json& value) const {
  if (!value.is_string()) return;
  const std::string& text = value.get_ref<const std::string&>();
  // At most one problem is recorded per path, with NUL tested first. Length is counted in bytes,
  // so 4096 passes and 4097 does not.
  if (text.find('\0') != std::string::npos)
    problem(loc, "value_error", "Value error, a path must not contain NUL characters", value);
  else if (text.size() > MAX_PATH_BYTES)
    problem(loc, "string_too_long", "String should have at most " + std::to_string(MAX_PATH_BYTES) + " bytes", value);
}

void BodyFields::each_entry(std::size_t size, const std::function<void(std::size_t)>& check) const {
  // Counting from the current size gives each list its own allowance, whatever earlier fields
  // recorded. The limit is tested between entries, so a check that records several problems for
  // one entry can overshoot it.
  const std::size_t before = problems_->items.size();
  for (std::size_t i = 0; i < size && problems_->items.size() - before < MAX_LIST_PROBLEMS; ++i) check(i);
}

void BodyFields::check() const {
  if (problems_->items.empty()) return;
  // Taken off the list: the refusal carries them now.
  Json problems(std::move(problems_->items));
  // A moved-from vector has no guaranteed content. Clearing it makes sure the same problems are
  // not found again on the request.
  problems_->items.clear();
  throw RequestValidationError(std::move(problems));
}

void BodyFields::refuse(const std::string& key, const char* type, const char* msg) const {
  problem(Json(key), type, msg, has(key) ? (*body_)[key] : Json(nullptr));
}

void BodyFields::require(const std::string& key) const {
  // The input reported is the whole record, as there is no value to show. A null value passes
  // here.
  if (!has(key)) problem(Json(key), "missing", "Field required", *body_);
}

std::string BodyFields::required_string(const std::string& key) const {
  if (!has(key)) {
    require(key);
    return {};
  }
  auto v = optional_string(key);
  if (!v) {
    // A wrong type was already recorded by `optional_string`, so only null is left to report. Each
    // bad field thus gets exactly one problem.
    if ((*body_)[key].is_null()) refuse(key, "string_type", "Input should be a valid string");
    return {};
  }
  return *v;
}

std::optional<std::string> BodyFields::optional_string(const std::string& key) const {
  const Json* v = field(key);
  if (!v) return std::nullopt;
  if (!v->is_string()) {
    refuse(key, "string_type", "Input should be a valid string");
    return std::nullopt;
  }
  return v->get<std::string>();
}

bool BodyFields::boolean(const std::string& key, bool fallback) const {
  const Json* v = field(key);
  if (!v) {
    // An explicit null is a problem here, although a missing key quietly gives the fallback.
    if (has(key)) refuse(key, "bool_type", "Input should be a valid boolean");
    return fallback;
  }
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_number_integer()) {
    long long n = v->get<long long>();
    // Other integers drop through to the refusal at the end, as does a float such as 1.0.
    if (n == 0 || n == 1) return n == 1;
  }
  if (v->is_string()) {
    // Lowering the case first lets "YES" match "yes" in the lists below.
    std::string s = to_lower_ascii(trim(v->get<std::string>()));
    for (const char* t : {"true", "1", "yes", "on", "t", "y"})
      if (s == t) return true;
    for (const char* f : {"false", "0", "no", "off", "f", "n"})
      if (s == f) return false;
  }
  refuse(key, "bool_parsing", "Input should be a valid boolean");
  return fallback;
}

std::optional<long long> BodyFields::optional_int(const std::string& key) const {
  const Json* v = field(key);
  if (!v) return std::nullopt;
  if (v->is_number_integer()) return v->get<long long>();
  if (v->is_number_float()) {
    double d = v->get<double>();
    // Whole floats are accepted: 3.0 gives 3, while 3.5 is refused. The bound lies below 2^63,
    // about 9.22e18, because casting a double outside the range of long long is undefined.
    if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9.0e18) return static_cast<long long>(d);
  }
  refuse(key, "int_type", "Input should be a valid integer");
  return std::nullopt;
}

std::optional<std::vector<std::string>> BodyFields::optional_string_list(const std::string& key) const {
  const Json* v = field(key);
  if (!v) return std::nullopt;
  if (!v->is_array()) {
    refuse(key, "list_type", "Input should be a valid list");
    return std::nullopt;
  }
  std::vector<std::string> out;
  // Bad entries are left out, so positions in the result can differ from those in the body. After
  // the tenth bad one the rest is not read, and the result is usable only once `check()` has
  // passed.
  each_entry(v->size(), [&](std::size_t i) {
    const Json& item = (*v)[i];
    if (!item.is_string())
      problem(Json::array({key, i}), "string_type", "Input should be a valid string", item);
    else
      out.push_back(item.get<std::string>());
  });
  return out;
}

std::vector<std::string> BodyFields::string_list(const std::string& key) const {
  return optional_string_list(key).value_or(std::vector<std::string>{});
}

Json BodyFields::optional_object(const std::string& key) const {
  const Json* v = field(key);
  if (!v) return Json(nullptr);
  if (!v->is_object()) {
    refuse(key, "dict_type", "Input should be a valid dictionary");
    return Json(nullptr);
  }
  return *v;
}

const Json& BodyFields::list(const std::string& key) const {
  // Static because the method returns a reference, which must outlive the call even when there is
  // no list to point at.
  static const Json empty = Json::array();
  const Json* v = field(key);
  if (!v) return empty;
  if (!v->is_array()) {
    refuse(key, "list_type", "Input should be a valid list");
    return empty;
  }
  return *v;
}

}  // namespace quorvane::api
