#pragma once
// Validation of JSON request bodies for route handlers. A body that is not
// JSON or not an object is refused at once with RequestValidationError
// (422 {"detail": [{"type", "loc": ["body", ...], "msg", "input"}]}). The
// fields of an object body are read through BodyFields, which records one
// problem per bad field (a missing one, a wrong type, each bad list entry
// up to MAX_LIST_PROBLEMS a list) and hands out a fallback meanwhile;
// `check()` then refuses with every problem in reading order, so a page can
// mark all its bad fields at once.
// Values read before `check()` must not be used when it throws. Fields read
// from a request keep their problems on it: the handler runner refuses with
// any that `check()` did not (also when the handler failed on a fallback),
// so a route that forgets its check still answers 422, though only the
// check keeps the fallbacks away from the service. Unknown keys are ignored.
// Null counts as absent for optional fields.
// Example:
//   BodyFields body(req);
//   std::string content = body.required_string("content");
//   bool confirm = body.boolean("confirm", false);
//   body.check();
// Thread-safe: values only.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend/api/http.h"
#include "backend/shared/core/json.h"

namespace quorvane::api {

// Deeper bodies are refused as invalid JSON (422) while they are parsed.
inline constexpr int MAX_BODY_DEPTH = 512;
// Any text in a body, and a path field, longer than this is refused (422):
// texts end up in stored files and model prompts.
inline constexpr std::size_t MAX_BODY_TEXT_BYTES = 64 * 1024;
inline constexpr std::size_t MAX_PATH_BYTES = 4096;
// A list is checked up to its first MAX_LIST_PROBLEMS bad entries: one of a
// million bad entries is refused as fast as one of a few, with a short reply.
inline constexpr std::size_t MAX_LIST_PROBLEMS = 10;

// The body as a JSON object. An empty body is refused as missing, unless
// `required` is false, when it is read as {}.
Json parse_json_body(const HttpRequest& request, bool required = true);

struct BodyProblemList {
  std::vector<Json> items;
};

// The problems recorded on `request` that no `check()` refused; null when
// there are none.
Json unchecked_body_problems(const HttpRequest& request);

class BodyFields {
 public:
  // The request's body (parse_json_body); its problems stay on the request.
  explicit BodyFields(const HttpRequest& request, bool required = true);
  // A body not read from a request: only `check()` refuses its problems.
  explicit BodyFields(Json body);

  // The record `value` found at `key` (or at the list position) of this one:
  // its problems are located below it and go to this body's list.
  BodyFields at(const Json& key, Json value) const;
  // The same for a member met while walking raw(): null gives nullopt, any
  // other value that is no object a problem and nullopt. (Looking each
  // member up by its key instead would cost quadratic time.)
  std::optional<BodyFields> record_member(const std::string& key, const Json& value) const;

  std::string required_string(const std::string& key) const;
  std::optional<std::string> optional_string(const std::string& key) const;
  bool boolean(const std::string& key, bool fallback) const;
  std::optional<long long> optional_int(const std::string& key) const;
  // A list of texts; absent or null gives an empty list. Checked as each_entry does.
  std::vector<std::string> string_list(const std::string& key) const;
  std::optional<std::vector<std::string>> optional_string_list(const std::string& key) const;
  // An object, or null when absent/null.
  Json optional_object(const std::string& key) const;
  // A list (of anything), or an empty list when absent/null; valid while
  // this record is (a large list is not copied).
  const Json& list(const std::string& key) const;
  // A problem when the key is missing entirely.
  void require(const std::string& key) const;
  bool has(const std::string& key) const;
  const Json& raw() const;

  // Records a problem of a handler's own check; `loc` continues this
  // record's location (["sources", 0]).
  void problem(const Json& loc, const std::string& type, const std::string& msg, const Json& input) const;
  // A problem when the path field `value` at `loc` holds a NUL character
  // or is longer than MAX_PATH_BYTES; values that are not text pass.
  void check_path(const Json& loc, const Json& value) const;
  // Calls `check` with each position of a list of `size` entries until
  // MAX_LIST_PROBLEMS problems were recorded meanwhile; the body is refused
  // then, whatever the rest of the list holds.
  void each_entry(std::size_t size, const std::function<void(std::size_t)>& check) const;
  bool ok() const { return problems_->items.empty(); }
  // Refuses with every problem recorded so far; nothing when there is none.
  void check() const;

 private:
  BodyFields(std::shared_ptr<const Json> body, Json location, std::shared_ptr<BodyProblemList> problems);
  void refuse(const std::string& key, const char* type, const char* msg) const;
  const Json* field(const std::string& key) const;  // null when absent or null

  std::shared_ptr<const Json> body_;
  Json location_;  // ["body", ...]
  std::shared_ptr<BodyProblemList> problems_;
};

// A single-entry 422 problem list for handler-specific checks.
[[noreturn]] void refuse_field(const std::string& key, const std::string& type, const std::string& msg,
                               const Json& input);
// The same at a full location (["body", "directories", 0, "path"]).
[[noreturn]] void refuse_at(const Json& loc, const std::string& type, const std::string& msg, const Json& input);

}  // namespace quorvane::api
