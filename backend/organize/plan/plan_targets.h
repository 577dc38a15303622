#pragma once
// Where one planned item goes, as text: the directory a model's move names
// (target slot, target directory or whole target), the target composed from
// that directory and the item's own name, the re-rooting of a target by a
// directory rename, and the two tests of a directory against the planning
// context (the configured destinations, and the strict test of the
// incremental mode). Paths are plan paths (relative, "/"), except targets
// below a slot outside the scanned folder, which stay absolute ("/...").
// Nothing here checks a composed path: apply_plan_diff and
// validate_final_plan refuse what does not split as a plan path.
// Thread-safe: pure functions.
#include <string>
#include <string_view>

#include "backend/shared/core/json.h"

namespace quorvane::organize {

// "Review" for the review slot; a known slot's relpath, else its real_path
// (backslashes as "/"); empty for a blank or unknown id.
std::string target_dir_from_slot(const std::string& slot_id, const Json& planning_context);
// The directory of a whole target: the target without its last segment
// when that segment is the item's own name, or the item's name renamed with
// the same extension ("Docs/b.pdf" for "a.pdf" names the folder Docs, never a
// folder "b.pdf"); otherwise the whole target. An absolute target keeps "/".
std::string target_dir_from_target(const std::string& source, const std::string& target);
// First that applies: a target_slot that resolves, target_dir, target, "".
std::string resolve_move_target_dir(const Json& move, const std::string& source, const Json& planning_context);
// The directory (trimmed, backslashes as "/", outer "/" and a leading "./"
// removed, but a leading "/" of an absolute directory kept), "/" and the
// item's own name; the name alone for an empty directory. A bad folder name
// ("." or "..") stays in the text, so the target is refused later.
std::string compose_target_from_dir(const std::string& source, const std::string& directory);
// The target with its first segment replaced when it equals `old_name`
// ignoring case; unchanged for a target of one segment or none.
std::string rename_target_root(const std::string& target, const std::string& old_name, const std::string& new_name);

// True when the directory equals (ignoring case) a slot's real_path or a
// selected target directory, trailing "/" ignored.
bool matches_configured_destination(const std::string& directory, const Json& planning_context);
// The incremental mode's test: only the selected target directories and the
// slots made from them (their relpath or real_path) are allowed, exactly as
// written after normalising slashes; a parent never authorises its
// subfolders. The review area and an empty directory pass.
bool incremental_target_dir_allowed(const std::string& directory, const Json& planning_context);

}  // namespace quorvane::organize
