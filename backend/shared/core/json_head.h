#pragma once
// Reading a few top-level members from the beginning of a large JSON
// object's text (a stored file's first kilobytes) without building the
// whole value.
// Thread-safe: pure functions.
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane {

// The text members among `keys` of the object whose text begins with
// `head` (which may be cut anywhere), as far as the head reaches: a member
// whose value is no text is left out. Reading stops once every key has had
// its value, so a small head of a large file costs little (a key given again
// after that is not seen). Empty when `head` does not begin with an object.
std::map<std::string, std::string> leading_text_members(std::string_view head, const std::vector<std::string>& keys);

}  // namespace quorvane
