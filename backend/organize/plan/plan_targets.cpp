/*
 * Turns the destination named in a model's move into target text, and tests directories against
 * the planning context. resolve_move_target_dir picks the directory, through target_dir_from_slot
 * or target_dir_from_target where needed, and compose_target_from_dir then puts the item's own
 * name behind it, so a file name written by the model never reaches the target. The two tests at
 * the end read the same target_slots and target_directories lists, but
 * matches_configured_destination ignores letter case while incremental_target_dir_allowed compares
 * exactly. No state is kept between calls.
 */
#include "backend/organize/plan/plan_targets.h"

#include <nlohmann/json.hpp>

#include "backend/organize/target_slots.h"
#include "backend/shared/core/text.h"
#include "backend/shared/json_readers.h"
#include "backend/shared/path_utils.h"
#include "backend/shared/review.h"

namespace quorvane::organize {

namespace {

// Backslashes as "/", trimmed, no trailing "/"; what directories are
// compared by.
std::string directory_key(std::string_view text) { return strip_trailing_slashes(normalize_path(text)); }

// Text after the last dot in lower case: "a.tar.GZ" gives "gz". A dot at the very front or end
// does not count, so ".env" and "notes." have no extension.
std::string extension_of(const std::string& name) {
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 >= name.size()) return {};
  return to_lower_ascii(name.substr(dot + 1));
}

std::string field_text(const Json& obj, const char* key) {
  const Json* v = json_field(obj, key);
  return v ? trim_white_space(json_text(*v)) : std::string{};
}

// The first slot with this id wins. The pointer leads into `ctx`, so it may be used only while
// that object lives unchanged.
const Json* slot_by_id(const std::string& id, const Json& ctx) {
  const Json* slots = json_field(ctx, "target_slots");
  if (!slots || !slots->is_array()) return nullptr;
  for (const auto& slot : *slots)
    if (slot.is_object() && field_text(slot, "slot_id") == id) return &slot;
  return nullptr;
}

template <typename F>
void for_each_target_directory(const Json& ctx, F&& f) {
  const Json* dirs = json_field(ctx, "target_directories");
  if (!dirs || !dirs->is_array()) return;
  for (const auto& d : *dirs)
    if (std::string key = directory_key(json_text(d)); !key.empty()) f(key);
}

}  // namespace

std::string target_dir_from_slot(const std::string& slot_id, const Json& ctx) {
  const std::string id = trim_white_space(slot_id);
  if (id.empty()) return {};
  // Answered before the lookup, so the review id resolves even in a context without slots.
  if (id == REVIEW_SLOT_ID) return REVIEW_SLOT_ID;
  const Json* slot = slot_by_id(id, ctx);
  if (!slot) return {};
  // A review slot listed under another id is folded into the same constant, so callers have one
  // value to test.
  if (is_review_slot(*slot)) return REVIEW_SLOT_ID;
  std::string dir = field_text(*slot, "relpath");
  if (dir.empty()) dir = field_text(*slot, "real_path");
  return normalize_path(dir);
}

std::string target_dir_from_target(const std::string& source, const std::string& target) {
  std::string t = strip_trailing_slashes(normalize_path(target));
  if (t.empty()) return {};
  while (t.starts_with("./")) t.erase(0, 2);
  const std::string name = path_name(normalize_path(source));
  const std::string last = last_path_component(t);
  const std::string ext = extension_of(name);
  const bool own_name = to_lower_ascii(last) == to_lower_ascii(name);
  // For "in/a.pdf", "Docs/b.pdf" has the same extension and yields "Docs", while "Docs/b.txt" is
  // taken whole as a folder. An item without an extension can match by its own name only.
  const bool renamed = !ext.empty() && extension_of(last) == ext;
  if (!own_name && !renamed) return t;
  return parent_path_text(t);
}

std::string resolve_move_target_dir(const Json& move, const std::string& source, const Json& ctx) {
  if (const Json* slot = json_field(move, "target_slot")) {
    // A slot that does not resolve falls through to the fields below. A target_dir that is found
    // ends the search even when its text is blank.
    if (std::string dir = target_dir_from_slot(json_text(*slot), ctx); !dir.empty()) return dir;
  }
  if (const Json* dir = json_field(move, "target_dir")) return json_text(*dir);
  if (const Json* target = json_field(move, "target")) return target_dir_from_target(source, json_text(*target));
  return {};
}

std::string compose_target_from_dir(const std::string& source, const std::string& directory) {
  std::string d = normalize_path(directory);
  // Noted before the leading slashes are cut, because exactly one is put back at the end:
  // "/srv/docs/" with "in/a.txt" gives "/srv/docs/a.txt".
  const bool absolute = !d.empty() && d.front() == '/';
  std::size_t b = 0;
  while (b < d.size() && d[b] == '/') ++b;
  d = strip_trailing_slashes(d.substr(b));
  if (!absolute)
    while (d.starts_with("./")) d.erase(0, 2);
  const std::string name = path_name(normalize_path(source));
  if (absolute) return "/" + d + (d.empty() ? "" : "/") + name;
  return d.empty() ? name : d + "/" + name;
}

std::string rename_target_root(const std::string& target, const std::string& old_name, const std::string& new_name) {
  // Whole segments are compared, so renaming "Docs" leaves "Docs2/a.txt" alone. A single segment
  // is the item's own name, not a directory.
  auto parts = split_relative_parts(target);
  if (!parts || parts->size() < 2 || to_lower_ascii((*parts)[0]) != to_lower_ascii(old_name)) return target;
  (*parts)[0] = new_name;
  return join_text(*parts, "/");
}

bool matches_configured_destination(const std::string& directory, const Json& ctx) {
  const std::string key = to_lower_ascii(directory_key(directory));
  // Needed because a slot without a real_path also yields an empty key and would otherwise match.
  if (key.empty()) return false;
  bool found = false;
  if (const Json* slots = json_field(ctx, "target_slots"); slots && slots->is_array())
    for (const auto& slot : *slots)
      if (to_lower_ascii(directory_key(field_text(slot, "real_path"))) == key) found = true;
  for_each_target_directory(ctx, [&](const std::string& d) { found = found || to_lower_ascii(d) == key; });
  return found;
}

bool incremental_target_dir_allowed(const std::string& directory, const Json& ctx) {
  std::string key = directory_key(directory);
  if (!key.empty() && key.front() != '/')
    while (key.starts_with("./")) key.erase(0, 2);
  if (key.empty() || key == REVIEW_DIR_NAME) return true;
  bool allowed = false;
  // Equality, not a prefix test: with "Docs" selected, both "Docs/2024" and "docs" fail.
  for_each_target_directory(ctx, [&](const std::string& d) { allowed = allowed || d == key; });
  if (const Json* slots = json_field(ctx, "target_slots"); slots && slots->is_array())
    for (const auto& slot : *slots) {
      // The review slot's paths authorise nothing; the review area has already passed by its name
      // above.
      if (!slot.is_object() || is_review_slot(slot)) continue;
      for (const char* k : {"relpath", "real_path"})
        if (std::string d = directory_key(field_text(slot, k)); !d.empty() && d == key) allowed = true;
    }
  return allowed;
}

}  // namespace quorvane::organize
