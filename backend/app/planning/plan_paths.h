#pragma once
// Small text rules over plan paths (relative, "/"-separated) shared by the
// planning state, the task planner adapter and the snapshot builder.
// Thread-safe: pure functions.
#include <string>
#include <string_view>

namespace quorvane::plan_paths {

// The normalised target up to its last "/", or "" when it has none.
std::string move_target_directory(std::string_view target);
// A move whose normalised target is its normalised source: the item stays.
// With several sources the path starts with the source's alias folder, so
// such a target has a directory although nothing moves.
bool stays_in_place(std::string_view source, std::string_view target);
// The directory (trimmed, outer "/" removed), "/" and the file name; the
// file name alone without a directory. An absolute directory (a slot
// outside the session folder) keeps its leading "/".
std::string join_target(std::string_view directory, std::string_view file_name);
// The extension of a name including its dot ("" when it has none; a leading
// dot alone is no extension).
std::string extension(std::string_view name);
// True when `name` is `file_name` or the conflict form of it that puts a
// number in parentheses before the last extension: "report (2).pdf" for
// "report.pdf", "notes (3)" for "notes". Letter case is ignored.
bool names_same_item(std::string_view name, std::string_view file_name);

}  // namespace quorvane::plan_paths
