#pragma once
// The host's own failures: one English text in lower case with the values
// inserted. Set-up failures end the program with "Failed to setup app: " and
// the text; command bodies fail with a text that the bridge hands back.
// Thread-safe: immutable values.
#include <stdexcept>
#include <string>

namespace quorvane::desktop {

class HostError : public std::runtime_error {
 public:
  explicit HostError(const std::string& text) : std::runtime_error(text) {}
};

// A command body's failure; its text reaches the page unchanged.
class CommandFailure : public std::runtime_error {
 public:
  explicit CommandFailure(const std::string& text) : std::runtime_error(text) {}
};

// "No such file or directory (os error 2)"
std::string os_error_text(int error_number);

}  // namespace quorvane::desktop
