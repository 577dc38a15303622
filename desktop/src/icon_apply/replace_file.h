#pragma once
// Writing a whole file through a temporary file beside it that is renamed
// into place: readers see the old content or the new, never a part, and a
// link at the target is replaced rather than written through. A failure
// removes the temporary file and leaves the target as it was.
// Thread-safe: yes (no state; the temporary name is random).
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace quorvane::desktop {

struct ReplaceOutcome {
  enum class Step { Done, Create, Write } step = Step::Done;
  std::error_code error;
  explicit operator bool() const { return step == Step::Done; }
};

ReplaceOutcome replace_file(const std::filesystem::path& target, std::string_view bytes);

// Copies `source` over `destination` the same way.
ReplaceOutcome replace_file_with_copy(const std::filesystem::path& source, const std::filesystem::path& destination);

// The whole file, or the error of opening or reading it.
std::error_code read_whole_file(const std::filesystem::path& path, std::string& bytes);

// Whether anything (a dangling link included) has this name.
bool path_entry_exists(const std::filesystem::path& p);

// "No such file or directory (os error 2)" for an error code.
std::string error_text(const std::error_code& error);

}  // namespace quorvane::desktop
