#pragma once
// A session's target slots and the target folders of incremental sessions
// (assignment into existing folders): the slots of the session, their
// snapshot payloads, the top-level folder options of a scan, the filter that
// keeps chosen targets out of the items to place, and the incremental
// selection record.
// Stored slots without a real path are resolved by the target resolver.
// Thread-safe: no state of its own; one session record per call.
#include <string>
#include <vector>

#include "backend/app/sessions/session_models.h"
#include "backend/domain/task_records.h"
#include "backend/shared/core/json.h"

namespace quorvane {

class TargetResolver;

// The pending filter of TargetManager, for callers without a resolver.
std::string filter_pending_scan_lines(const std::string& scan_lines, const std::vector<std::string>& target_directories,
                                      const std::string& session_folder);

class TargetManager {
 public:
  explicit TargetManager(const TargetResolver& resolver) : resolver_(resolver) {}

  // Ordered by slot number; incremental sessions number the user's choice
  // afresh on every call, others reuse the stored task or snapshot slots.
  std::vector<TargetSlot> target_slots_from_session(const OrganizerSession& session) const;
  std::vector<PlanTargetSlotPayload> target_slot_payloads_from_task(const OrganizerSession& session,
                                                                    const OrganizeTask& task) const;
  std::vector<std::string> root_directory_options_from_scan(const std::string& scan_lines) const;
  // Drops the lines of chosen targets and of everything inside them. Folders
  // are compared resolved (relative ones under `session_folder`), so a source
  // folder that merely shares its name with a chosen target is kept. A target
  // that is the session folder (or holds it) filters nothing.
  std::string filter_incremental_pending_scan_lines(const std::string& scan_lines,
                                                    const std::vector<std::string>& target_directories,
                                                    const std::string& session_folder) const;
  void set_incremental_selection_pending(OrganizerSession& session, const std::string& scan_lines) const;

  // The incremental selection: defaults for the session, and the stored
  // selection read over them.
  Json incremental_selection_defaults(const OrganizerSession& session) const;
  Json incremental_selection_snapshot(const OrganizerSession& session) const;

 private:
  const TargetResolver& resolver_;
};

}  // namespace quorvane
