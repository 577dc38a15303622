#pragma once
// Where a session's items go: the two placement roots (new directories,
// review area), a plan's target (slot, relative folder or review area) as an
// absolute folder, the check of a hand-picked target folder, and whether a
// folder may be used by a session that assigns into existing folders.
// The organise task and the incremental selection come from the hub through
// its narrow port (target_resolver_host.h).
// Thread-safe: no state beyond the port; reads the session record its
// caller holds and the file system.
#include <optional>
#include <string>

#include "backend/app/sessions/session_models.h"
#include "backend/app/targets/target_resolver_host.h"
#include "backend/domain/task_records.h"
#include "backend/organize/plan_records.h"
#include "backend/shared/core/json.h"

namespace quorvane {

struct ResolvedTarget {
  std::string kind;  // "review", "existing_slot", "new_dir" or "none"
  std::string normalized_dir;
  std::string absolute_dir;
  std::string target_slot_id;
};

class TargetResolver {
 public:
  explicit TargetResolver(TargetResolverHost& hub) : hub_(hub) {}

  // Explicit roots (non-null) replace the base's; both are normalised and a
  // new-directory root always comes with a review root.
  static PlacementPayload placement_payload(const PlacementPayload& base,
                                            const std::optional<std::string>& new_directory_root = std::nullopt,
                                            const std::optional<std::string>& review_root = std::nullopt);
  static PlacementPayload placement_payload(const Json& base,
                                            const std::optional<std::string>& new_directory_root = std::nullopt,
                                            const std::optional<std::string>& review_root = std::nullopt);

  // The folder relative plan targets are created in: the new-directory
  // root, else the session folder. A session that assigns into existing
  // folders creates none: its relative folders are the session folder's own
  // (the picked top-level folders, the slots' relpaths), wherever the root
  // that its review area comes from lies.
  std::string placement_base(const OrganizerSession& session) const;
  std::string resolve_target_real_path(const OrganizerSession& session, const std::string& target_dir) const;
  std::string review_target_path(const OrganizerSession& session, const std::string& source_relpath) const;
  std::string target_slot_relpath(const OrganizerSession& session, const TargetSlot& slot) const;
  std::string target_dir_from_slot_id(OrganizerSession& session, const std::string& slot_id,
                                      const PendingPlan* plan) const;
  bool validate_incremental_target_dir(const OrganizerSession& session, const std::string& target_dir,
                                       const Json* selection) const;
  ResolvedTarget normalized_target(OrganizerSession& session, const PendingPlan& plan,
                                   const std::optional<std::string>& target_dir,
                                   const std::optional<std::string>& target_slot, bool move_to_review = false) const;

 private:
  TargetResolverHost& hub_;
};

}  // namespace quorvane
