/*
 * Works out the absolute folder an item goes to from the session's placement roots and the target
 * named in a plan. normalized_target joins the steps: the review area comes first, then a slot id,
 * then a hand-picked relative folder, which has to pass several checks. Slot ids are looked up in
 * an organise task built by the hub, which also supplies the incremental selection. Relative
 * folders hang off placement_base, so the session's mode decides where the same text leads.
 */
#include "backend/app/targets/target_resolver.h"

#include <filesystem>

#include <nlohmann/json.hpp>

#include "backend/app/sessions/path_keys.h"
#include "backend/app/sessions/session_inputs.h"
#include "backend/app/sources/source_payloads.h"
#include "backend/app/targets/target_paths.h"
#include "backend/shared/core/text.h"
#include "backend/shared/path_utils.h"
#include "backend/shared/errors.h"
#include "backend/shared/review.h"

namespace quorvane {

namespace fs = std::filesystem;

// A given but blank root still replaces the base's and normalises to empty. With the new root
// /data/new and a blank review root, the review root becomes /data/new/Review; a review root
// without a new root is kept alone.
PlacementPayload TargetResolver::placement_payload(const PlacementPayload& base,
                                                   const std::optional<std::string>& new_directory_root,
                                                   const std::optional<std::string>& review_root) {
  PlacementPayload result;
  result.new_directory_root =
      target_paths::normalize_placement_root(new_directory_root.value_or(base.new_directory_root));
  result.review_root = target_paths::normalize_placement_root(review_root.value_or(base.review_root));
  if (!result.new_directory_root.empty() && result.review_root.empty()) {
    result.review_root = target_paths::default_review_root(result.new_directory_root);
  }
  return result;
}

PlacementPayload TargetResolver::placement_payload(const Json& base,
                                                   const std::optional<std::string>& new_directory_root,
                                                   const std::optional<std::string>& review_root) {
  PlacementPayload read;
  if (base.is_object()) {
    // Missing or non-string values read as empty instead of failing, so a damaged stored placement
    // falls back like one that was never set.
    auto text = [&](const char* key) {
      return base.contains(key) && base[key].is_string() ? trim(base[key].get<std::string>()) : std::string();
    };
    read.new_directory_root = text("new_directory_root");
    read.review_root = text("review_root");
  }
  return placement_payload(read, new_directory_root, review_root);
}

std::string TargetResolver::placement_base(const OrganizerSession& session) const {
  // Stored roots are normalised again here, so a relative one comes out empty and the session
  // folder is used.
  auto placement = placement_payload(session.placement);
  if (!placement.new_directory_root.empty() && normalize_organize_mode(session.organize_mode) != "incremental")
    return placement.new_directory_root;
  return resolve_folder(session.target_dir).string();
}

std::string TargetResolver::resolve_target_real_path(const OrganizerSession& session,
                                                     const std::string& target_dir) const {
  const std::string text = trim(target_dir);
  // Absolute text has to be accepted: a slot outside the session folder is named by its full path,
  // as target_dir_from_slot_id returns it.
  if (is_absolute_folder_text(text)) return resolve_folder(text).string();
  return resolve_folder((fs::path(placement_base(session)) / text).string()).string();
}

std::string TargetResolver::review_target_path(const OrganizerSession& session,
                                               const std::string& source_relpath) const {
  auto placement = placement_payload(session.placement);
  std::string folder = placement.review_root;
  if (folder.empty()) folder = target_paths::default_review_root(resolve_folder(session.target_dir).string());
  // Only the last name is kept, so "a/b/c.txt" goes to c.txt directly in the review folder.
  const std::string name = fs::path(normalize_relpath(source_relpath)).filename().string();
  return resolve_folder((resolve_folder(folder) / name).string()).string();
}

std::string TargetResolver::target_slot_relpath(const OrganizerSession& session, const TargetSlot& slot) const {
  const std::string relative = relative_inside(slot.real_path, session.target_dir);
  // "." is the session folder itself. It is passed through as it is, because
  // target_dir_from_slot_id takes an empty result to mean a slot outside that folder.
  return relative == "." ? relative : normalize_relpath(relative);
}

std::string TargetResolver::target_dir_from_slot_id(OrganizerSession& session, const std::string& slot_id,
                                                    const PendingPlan* plan) const {
  const std::string id = trim(slot_id);
  if (id.empty()) return {};
  if (id == REVIEW_SLOT_ID) return REVIEW_SLOT_ID;
  // Must stay alive until the end of the method, as the slot found below is a pointer into its
  // targets.
  const OrganizeTask task = hub_.build_organize_task(session, plan);
  // Searches depth first, a slot before its children, and the first match wins. It is a
  // std::function because a plain lambda cannot call itself by name.
  std::function<const TargetSlot*(const std::vector<TargetSlot>&)> find = [&](const std::vector<TargetSlot>& slots) {
    for (const auto& slot : slots) {
      if (slot.slot_id == id) return &slot;
      if (auto* child = find(slot.children)) return child;
    }
    return static_cast<const TargetSlot*>(nullptr);
  };
  const TargetSlot* slot = find(task.targets);
  if (!slot) throw not_found("TARGET_SLOT_NOT_FOUND");
  std::string relative = target_slot_relpath(session, *slot);
  if (!relative.empty()) return relative;
  return normalize_folder_text(fs::path(slot->real_path).generic_string());
}

bool TargetResolver::validate_incremental_target_dir(const OrganizerSession& session, const std::string& target_dir,
                                                     const Json* selection) const {
  const std::string dir = normalize_folder_text(target_dir);
  // Blank text and the review area are not existing folders to choose from, so they need no
  // selection.
  if (dir.empty() || dir == REVIEW_SLOT_ID) return true;
  Json chosen = Json::array();
  if (selection && selection->is_object() && selection->contains("target_directories") &&
      (*selection)["target_directories"].is_array()) {
    chosen = (*selection)["target_directories"];
  }
  std::vector<std::string> keys;
  for (const auto& value : chosen) {
    if (!value.is_string()) continue;
    // Equal text settles it without resolving anything. Otherwise resolved keys are compared: with
    // the session folder /data/s, a chosen "/data/s/Docs" also allows the target "Docs".
    if (normalize_folder_text(value.get<std::string>()) == dir) return true;
    const std::string text = trim(value.get<std::string>());
    if (!text.empty()) keys.push_back(folder_key(resolve_target_real_path(session, text)));
  }
  // No selection, or one without usable text, allows no folder.
  if (keys.empty()) return false;
  const std::string key = folder_key(resolve_target_real_path(session, target_dir));
  // The keys must be equal, so a subfolder of a chosen folder is not accepted.
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

ResolvedTarget TargetResolver::normalized_target(OrganizerSession& session, const PendingPlan& plan,
                                                 const std::optional<std::string>& target_dir,
                                                 const std::optional<std::string>& target_slot,
                                                 bool move_to_review) const {
  auto review = [&] {
    // "x" is a placeholder file name: review_target_path appends it and parent_path takes it off
    // again, which leaves the review folder.
    return ResolvedTarget{"review", REVIEW_SLOT_ID, fs::path(review_target_path(session, "x")).parent_path().string(),
                          REVIEW_SLOT_ID};
  };
  if (move_to_review) return review();
  // A slot wins over target_dir, which is then ignored. It also skips the relative-folder checks
  // below, since its folder may be a full path.
  if (target_slot) {
    const std::string dir = target_dir_from_slot_id(session, *target_slot, &plan);
    if (dir == REVIEW_SLOT_ID) return review();
    return {"existing_slot", dir, resolve_target_real_path(session, dir), trim(*target_slot)};
  }
  const std::string raw = target_dir.value_or("");
  if (target_paths::is_absolute_target_path(raw)) throw invalid_input("ABSOLUTE_TARGET_DIR_NOT_ALLOWED");
  if (target_paths::is_outside_relative_target(raw)) throw invalid_input("TARGET_DIR_OUTSIDE_ROOT");
  const std::string dir = target_paths::normalize_target_dir(raw);
  // Tested after folding, so a leading "./" does not hide the name. The review area is reached
  // through move_to_review or its slot id, not as a hand-picked folder.
  if (dir == REVIEW_SLOT_ID || dir.starts_with(std::string(REVIEW_SLOT_ID) + "/")) {
    throw invalid_input("REVIEW_SUBDIRECTORY_NOT_ALLOWED");
  }
  if (normalize_organize_mode(session.organize_mode) == "incremental" && !dir.empty()) {
    const Json selection = hub_.incremental_selection_snapshot(session);
    if (!validate_incremental_target_dir(session, dir, &selection)) throw conflict("INCREMENTAL_TARGET_NOT_ALLOWED");
  }
  // Covers blank text and text that folds away, such as "a/..". Without this return,
  // contained_real_path would answer with the base itself and the item would count as having a new
  // folder.
  if (dir.empty()) return {"none", "", "", ""};
  // A hand-picked folder may not leave its base through a link either.
  auto contained = target_paths::contained_real_path(placement_base(session), dir);
  if (!contained) throw invalid_input("TARGET_DIR_OUTSIDE_ROOT");
  return {"new_dir", dir, *contained, ""};
}

}  // namespace quorvane
