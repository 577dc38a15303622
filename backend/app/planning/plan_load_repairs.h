#pragma once
// The planning repairs of a session load, after the hub's orphan recovery,
// in order: a stale planner run, then the schema check (either one that
// changes the session ends the repairs), else plan identifiers, AI
// baseline, inspection context and plan-snapshot consistency. The
// consistency check rebuilds the whole plan snapshot; when it finds nothing
// to change it notes the folders it resolved, and a load of the same record
// with `known` skips it while those folders resolve alike and the earlier
// repairs changed nothing. The inspection context is read from the source
// folders (every entry looked at); a sync that found it as stored notes the
// folders' stamps, and a load of the same record skips the sync while they
// stay the same (not noted: a folder modified within RecordCache::kRacyWindow
// of the check, one holding links, or one that cannot be stamped).
// Thread-safe: two atomic counters; every other call works on the caller's
// own session record.
#include <atomic>
#include <cstdint>
#include <string>
#include <utility>

#include "backend/app/sessions/hub_ports.h"
#include "backend/shared/clock.h"

namespace quorvane {
class AiBaseline;
class InspectionContext;
class PlanForms;
class PlannerProgress;
class PlanningSchemaCheck;
class SnapshotBuilder;

class PlanLoadRepairs {
 public:
  PlanLoadRepairs(app::PlanningHost& host, const Clock& clock, PlannerProgress& progress, SnapshotBuilder& snapshots,
                  PlanForms& forms, AiBaseline& baseline, InspectionContext& inspection, PlanningSchemaCheck& schema);

  // `known`: the note an earlier load of this same, unchanged record gave.
  PlanningStatePort::LoadRepairs repair_on_load(OrganizerSession& session, const RepairNote* known = nullptr);
  // How often the consistency check rebuilt a plan snapshot, and how often
  // the load repairs read the inspection context (for tests and benchmarks).
  std::uint64_t plan_rebuilds() const { return plan_rebuilds_.load(); }
  std::uint64_t inspection_reads() const { return inspection_reads_.load(); }

  // `disk_name`: the item's name on disk where the plan names it by an alias.
  static std::string normalize_move_target_for_source(const std::string& source, const std::string& target,
                                                      const std::string& disk_name = {});
  static std::pair<int, std::size_t> move_specificity(const std::string& source, const std::string& target);
  bool normalize_pending_plan_identifiers(OrganizerSession& session);
  bool recover_stale_planner_progress(OrganizerSession& session);
  // The planner run ends as interrupted: last_error "planning_interrupted"
  // (unless it holds an error), integrity flag interrupted_during
  // "planning", the progress failed, a planning session interrupted; the
  // views synced, "session.interrupted" logged and recorded.
  void interrupt_planner_run(OrganizerSession& session);
  bool ensure_plan_snapshot_consistency(OrganizerSession& session);

 private:
  app::PlanningHost& host_;
  const Clock& clock_;
  PlannerProgress& progress_;
  SnapshotBuilder& snapshots_;
  PlanForms& forms_;
  AiBaseline& baseline_;
  InspectionContext& inspection_;
  PlanningSchemaCheck& schema_;
  std::atomic<std::uint64_t> plan_rebuilds_{0};
  std::atomic<std::uint64_t> inspection_reads_{0};
};

}  // namespace quorvane
