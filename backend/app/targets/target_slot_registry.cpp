/*
 * Turns folder texts into slot ids and back over a slot list that belongs to the caller. Both
 * directions work on resolved folders: ensure_slot resolves the text, looks for a slot with the
 * same folder key and appends a new slot only when none matches, while directory_for_slot goes
 * from an id to a folder text seen from the base. The review id is answered early in both and
 * needs no entry in the list.
 */
#include "backend/app/targets/target_slot_registry.h"

#include <algorithm>

#include "backend/app/sessions/id_registry.h"
#include "backend/app/sessions/path_keys.h"
#include "backend/app/sources/source_payloads.h"
#include "backend/app/targets/target_paths.h"
#include "backend/shared/core/text.h"
#include "backend/shared/path_utils.h"
#include "backend/shared/review.h"

namespace quorvane {

// The base is resolved once, because relative_inside later compares it with resolved folders. The
// list is held by reference, so it must outlive the registry.
TargetSlotRegistry::TargetSlotRegistry(const std::filesystem::path& base_dir, std::vector<TargetSlot>& slots)
    : base_dir_(resolve_folder(base_dir.string())), slots_(slots) {}

std::int64_t TargetSlotRegistry::slot_number(const std::string& slot_id) { return target_slot_number(slot_id); }

std::filesystem::path TargetSlotRegistry::real_path_for_target_dir(const std::string& target_dir) const {
  const std::string text = trim(target_dir);
  if (is_absolute_folder_text(text)) return resolve_folder(text);
  return resolve_folder((base_dir_ / normalize_relpath(text)).string());
}

std::string TargetSlotRegistry::directory_for_slot(const std::string& slot_id) const {
  const std::string id = trim(slot_id);
  if (id.empty()) return {};
  if (id == REVIEW_SLOT_ID) return std::string(REVIEW_SLOT_ID);
  for (const auto& slot : slots_) {
    if (trim(slot.slot_id) != id) continue;
    const auto real = resolve_folder(slot.real_path);
    std::string relative = relative_inside(real.string(), base_dir_.string());
    if (relative == ".") return ".";
    if (relative.empty()) return normalize_folder_text(real.generic_string());
    return normalize_relpath(relative);
  }
  return {};
}

std::string TargetSlotRegistry::ensure_slot(const std::string& target_dir, bool strict) {
  const std::string normalized = normalize_relpath(target_dir);
  if (normalized.empty()) return {};
  if (normalized == REVIEW_SLOT_ID) return std::string(REVIEW_SLOT_ID);
  // The lookup starts from the raw text, not the normalized one, so an absolute folder stays
  // absolute and can match an existing slot.
  const std::string wanted_key = folder_key(real_path_for_target_dir(target_dir).string());
  for (const auto& slot : slots_) {
    if (folder_key(slot.real_path) == wanted_key) return trim(slot.slot_id);
  }
  if (strict) return {};
  // New folders only ever come from relative plan folders inside the base.
  auto contained = target_paths::contained_real_path(base_dir_.string(), trim(target_dir));
  if (!contained) return {};
  // Numbering continues from the highest number, not from the list's size, so gaps cause no
  // duplicate: D001 and D004 are followed by number 5.
  std::int64_t highest = 0;
  for (const auto& slot : slots_) highest = std::max(highest, slot_number(slot.slot_id));
  const std::string relative = relative_inside(*contained, base_dir_.string());
  TargetSlot slot;
  slot.slot_id = format_id('D', highest + 1);
  slot.real_path = *contained;
  const auto name = std::filesystem::path(relative).filename().string();
  slot.display_name = name.empty() || relative == "." ? normalized : name;
  // Counts the non-empty parts of the relative path: "a/b/c" has three and gets depth 2, while "a"
  // and the base itself get 0.
  std::int64_t parts = 0;
  for (std::size_t start = 0; start < relative.size();) {
    auto slash = relative.find('/', start);
    if (slash != start && relative != ".") ++parts;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  slot.depth = std::max<std::int64_t>(parts - 1, 0);
  // "New" is what the plan will create, not every folder it adds a slot for.
  std::error_code error;
  // The error_code form does not throw; a folder that cannot be checked counts as new.
  slot.is_new = !std::filesystem::is_directory(*contained, error);
  slots_.push_back(slot);
  return slot.slot_id;
}

}  // namespace quorvane
