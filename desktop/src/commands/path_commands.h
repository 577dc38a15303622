#pragma once
// Path inspection and one-level directory listing for the page. Neither
// fails as a call: problems are items (inspection) or a record with ok false
// (listing), with an upper-case code from io_error_code and the system's
// text. Symbolic links count as neither directory nor file where they are
// not followed (listing); inspection follows them.
// Thread-safe: yes (no shared state).
#include <string>
#include <vector>

#include "backend/shared/core/json.h"

namespace quorvane::desktop {

// NOT_FOUND, PERMISSION_DENIED, ALREADY_EXISTS, INVALID_INPUT, TIMED_OUT,
// INTERRUPTED, or IO_ERROR for every other errno.
std::string io_error_code(int error_number);

Json inspect_paths(const std::vector<std::string>& paths);
// Hidden entries (names starting with ".") are skipped; directories first,
// then by the Unicode lower-case form of the path, byte-wise.
Json list_directory_entries(const std::string& path);

}  // namespace quorvane::desktop
