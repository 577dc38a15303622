#pragma once
// Reading JSON text into the service's Json in time linear in the text,
// whatever its shape, and building objects member by member the same way. The ordered object type looks a key up by
// scanning its members, so the library's own parse, which looks every key up as it inserts it, costs quadratic time for
// an object of many keys (100,000 keys: half a minute). Here members are appended, and a key is looked up through a
// hash index once an object has grown past a few members. A repeated key
// keeps its first place and takes the last value, as the library's parse
// does. The text is read by simdjson (a 55 MB session file in a fifth of the
// library's time); a text it refuses, or may read differently, is read by
// the library's parse, whose errors are the ones thrown. Every parse of outside input (request bodies, stored files,
// model replies) goes through these functions; the build refuses Json::parse elsewhere. Thread-safe: pure functions.
#include <cstddef>
#include <stdexcept>
#include <string_view>

#include "backend/shared/core/json.h"

namespace quorvane {

struct JsonLimits {
  std::size_t max_depth = 0;       // containers open at once; 0: no bound
  std::size_t max_text_bytes = 0;  // any string or key; 0: no bound
};

// A parse stopped by one of its limits.
class JsonLimitError : public std::runtime_error {
 public:
  enum class Kind { Depth, Text };
  JsonLimitError(Kind kind, const char* what) : std::runtime_error(what), kind_(kind) {}
  Kind kind() const noexcept { return kind_; }

 private:
  Kind kind_;
};

// The value of `text`; throws Json::parse_error for text that is not JSON
// (as Json::parse does; also for a number past a double's range, where
// Json::parse throws out_of_range) and JsonLimitError past a limit.
Json parse_json(std::string_view text, const JsonLimits& limits = {});
// The same, freeing the text as soon as it is read, before the tree is
// built: text, parser's copy and tree of a large file are not held at once.
// Room past the text's end for the parser's padding saves a copy of it.
Json parse_json_consuming(std::string&& text, const JsonLimits& limits = {});
// The value, or a discarded value (is_discarded()) for text that is not
// JSON, as Json::parse(text, nullptr, false) gives.
Json parse_json_or_discarded(std::string_view text);

// `object[key] = value` looks the key up among all members first, so
// filling an object of n members that way costs quadratic time too.
// Appends a member whose key the object does not hold yet (the caller
// copies the members of another object, whose keys are unique).
void append_member(Json& object, std::string key, Json value);
// Sets every member of `from` on the object `into`: a key `into` holds keeps
// its place and takes the new value, the others are appended in order.
// Linear in both sizes.
void merge_members(Json& into, const Json& from);

}  // namespace quorvane
