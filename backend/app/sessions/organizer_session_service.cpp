/*
 * Loads, repairs, saves and announces organiser sessions, and turns a session into the task that
 * planning and execution work on. Work on one session runs under a lock taken by its id, and a
 * load may first recover an orphaned locked stage and then let planning repair the record, saving
 * what changed. Planning, orphan recovery, scan scope and execution history arrive through the
 * wiring and may be absent; methods then either raise a lookup failure or give an empty answer.
 * Task building passes sources and target folders through an id registry and writes its state back
 * into the session, which the caller still has to save for the ids to last.
 */
#include "backend/app/sessions/organizer_session_service.h"

#include <algorithm>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "backend/app/planning/plan_paths.h"
#include "backend/app/planning/planning_ports.h"
#include "backend/app/sessions/message_ids.h"
#include "backend/app/sessions/path_keys.h"
#include "backend/app/sessions/session_constants.h"
#include "backend/app/sessions/session_inputs.h"
#include "backend/app/sources/source_payloads.h"
#include "backend/app/sources/source_scope.h"
#include "backend/app/targets/target_paths.h"
#include "backend/organize/strategy_templates.h"
#include "backend/shared/clock.h"
#include "backend/shared/core/json_dump.h"
#include "backend/shared/core/text.h"
#include "backend/shared/errors.h"
#include "backend/shared/path_utils.h"
#include "backend/shared/record_fields.h"
#include "backend/shared/review.h"

namespace quorvane {

namespace fs = std::filesystem;

namespace {

// A missing field and one that is not text both read as empty, which lets callers treat empty as
// the sign to use their fallback.
std::string json_text_field(const Json& object, const char* key) {
  const Json* value = json_field(object, key);
  return value && value->is_string() ? value->get<std::string>() : std::string();
}

// One line of JSON with ", " and ": " between items.
std::string one_line_json(const Json& value) {
  // Containers are written here to get the spaces after the separators; keys and scalar values go
  // through compact_json, which does their quoting. {"a":[1,2]} becomes {"a": [1, 2]}.
  if (value.is_object()) {
    std::string out = "{";
    bool first = true;
    for (auto it = value.begin(); it != value.end(); ++it) {
      out += (first ? "" : ", ") + compact_json(Json(it.key())) + ": " + one_line_json(it.value());
      first = false;
    }
    return out + "}";
  }
  if (value.is_array()) {
    std::string out = "[";
    for (std::size_t i = 0; i < value.size(); ++i) out += (i ? ", " : "") + one_line_json(value[i]);
    return out + "]";
  }
  return compact_json(value);
}

// Lists a slot before its children, so parents are registered ahead of the folders inside them. A
// slot counts as a duplicate only when both its id and its real path were seen; the same path
// under another id is kept for the registry to settle.
void collect_depth_first(const std::vector<TargetSlot>& slots, std::vector<TargetSlot>& out,
                         std::set<std::string>& seen) {
  for (const auto& slot : slots) {
    if (seen.insert(slot.slot_id + "\n" + slot.real_path).second) out.push_back(slot);
    // The children are visited even when the slot itself was a duplicate, since the two copies may
    // carry different children.
    collect_depth_first(slot.children, out, seen);
  }
}

// The registry's id for a real path wins over the id the slot tree carries. Each change is noted
// as old id to new id, so that the caller can bring its mappings along; slots whose path the
// registry does not know keep their id.
void rename_slot_ids(std::vector<TargetSlot>& slots, IdRegistry& registry,
                     std::map<std::string, std::string>& renamed) {
  for (auto& slot : slots) {
    if (auto known = registry.target_for_real_path(slot.real_path); known && known->slot_id != slot.slot_id) {
      renamed[slot.slot_id] = known->slot_id;
      slot.slot_id = known->slot_id;
    }
    rename_slot_ids(slot.children, registry, renamed);
  }
}

}  // namespace

// The hub builds its own set of protected folders only when the options bring none, and
// folder_safety_ refers to whichever applies. A set passed in through the options is held by
// reference, so it must outlive the hub.
OrganizerSessionService::OrganizerSessionService(SessionStore& store, FileSystem& fs, const Clock& clock,
                                                 HubWiring wiring, HubOptions options)
    : store_(store),
      fs_(fs),
      clock_(clock),
      options_(std::move(options)),
      no_environment_(std::map<std::string, std::string>{}),
      own_protected_folders_(options_.protected_folders
                                 ? nullptr
                                 : std::make_unique<ProtectedFolders>(no_environment_, options_.project_root, fs)),
      folder_safety_(options_.protected_folders ? *options_.protected_folders : *own_protected_folders_),
      target_profiles_(std::make_unique<TargetProfileStore>(store.root_dir() / "target_profiles", fs, clock)),
      events_(options_.subscriber_queue_bound),
      source_manager_(fs),
      target_resolver_(static_cast<TargetResolverHost&>(*this)),
      target_manager_(target_resolver_),
      execution_history_(std::move(wiring.execution_history)),
      scope_reader_(std::move(wiring.scope_reader)) {
  // Both factories receive the hub itself through a narrower interface. They run in the body
  // because by then all members are constructed, so a factory may already call back.
  if (wiring.planning) planning_ = wiring.planning(static_cast<app::PlanningHost&>(*this));
  if (wiring.orphan_recovery) orphan_recovery_ = wiring.orphan_recovery(static_cast<LifecycleHost&>(*this));
}

OrganizerSessionService::~OrganizerSessionService() = default;

// For callers that cannot work without planning. Methods that can do without it test the pointer
// themselves.
app::PlanningPorts& OrganizerSessionService::planning() {
  if (!planning_) throw lookup_failure("PLANNING_STATE_NOT_WIRED");
  return *planning_;
}

// ---- locks, loads and saves --------------------------------------------------

SessionLock OrganizerSessionService::lock_session(const std::string& session_id) {
  return session_mutexes_.lock(session_id);
}

// Takes the session's lock for the load alone. The returned copy is no longer protected
// afterwards, so a change based on it belongs in update_session or under a lock the caller holds.
OrganizerSession OrganizerSessionService::load(const std::string& session_id, bool recover_locked) {
  const SessionLock lock = session_mutexes_.lock(session_id);
  return load_locked(lock, recover_locked);
}

OrganizerSession OrganizerSessionService::load(const SessionLock& lock) { return load_locked(lock, false); }

OrganizerSession OrganizerSessionService::load_locked(const SessionLock& lock, bool recover_locked,
                                                      bool* plan_checked) {
  // The dereference relies on the lock being given: every path of load_repaired that returns
  // nullopt requires a null lock.
  return *load_repaired(lock.session_id(), &lock, recover_locked, plan_checked);
}

// Reads the stored record and applies the repairs a load owes it. Without a lock it must not
// write: nullopt then tells the caller to load again under the lock. The one exception is a caller
// that passes unsaved_from: it may get a repaired but unsaved session, together with the identity
// of the file it was read from.
std::optional<OrganizerSession> OrganizerSessionService::load_repaired(const std::string& session_id,
                                                                       const SessionLock* lock, bool recover_locked,
                                                                       bool* plan_checked,
                                                                       std::optional<FileIdentity>* unsaved_from) {
  auto loaded = store_.load_noted(session_id);
  if (!loaded) throw not_found("SESSION_NOT_FOUND", "Session " + session_id + " not found");
  OrganizerSession session = std::move(loaded->session);
  // A note holds for the stored record only: none is used or made after a
  // recovery ran on it.
  const RepairNote* known = loaded->repairs.get();
  bool as_stored = true;
  if (recover_locked && is_locked_stage(session.stage)) {
    // Recovery changes and saves the session, so a reader without the lock has to come back with
    // it.
    if (!lock) return std::nullopt;
    const std::string before = session.stage;
    if (orphan_recovery_) orphan_recovery_->recover_orphaned_locked_session(*lock, session);
    // Returns before planning's repairs run, so plan_checked keeps the caller's value, and the
    // snapshot is then built the full way if that was false.
    if (session.stage != before) return session;  // recovery saved and announced it
    known = nullptr;
    as_stored = false;
  }
  // Without planning there is nothing to repair with, and the record is returned as it was read.
  if (!planning_) return session;
  // A planner run the record still shows as running may have died: its
  // repair announces the interruption before the save, so it is left to the lock.
  if (!lock && session.planner_progress.is_object() && session.planner_progress.value("status", "") == "running")
    return std::nullopt;
  // The note of an earlier check goes in with the session; what comes back tells whether the
  // session was changed, whether the plan was checked and which note may be kept.
  PlanningStatePort::LoadRepairs repairs = planning_->repair_on_load(session, known);
  if (repairs.changed && !lock) {
    // A record without a cached file identity cannot later be compared with the file on disk, so
    // its repair is given up here and done again under the lock.
    if (!unsaved_from || !loaded->cached) return std::nullopt;
    *unsaved_from = loaded->cached;
  } else if (repairs.changed) {
    // Saving at once means the next load starts from the repaired record instead of repairing it
    // again.
    store_.save(session);
  } else if (repairs.note && loaded->cached && as_stored) {
    // Reached only when the repairs changed nothing, so the note describes the very record that is
    // stored. The identity passed along ties it to the file that was read.
    store_.note_repairs(session_id, *loaded->cached, std::move(repairs.note));
  }
  if (plan_checked) *plan_checked = repairs.plan_checked;
  return session;
}

// Tries a shared read first and turns to the exclusive lock only when something has to be written.
// The first attempt can end in three ways: a session that needs no save, a repaired session with
// unsaved_from set, or nothing, which calls for a full load.
Json OrganizerSessionService::load_snapshot(const std::string& session_id) {
  if (!planning_) throw lookup_failure("PLANNING_STATE_NOT_WIRED");
  const FolderKeyMemo memo;
  bool plan_checked = false;
  // Reads that change nothing share the session (16 page connections polling
  // one session queued on its lock); one that must write takes the lock and
  // loads again.
  std::optional<FileIdentity> unsaved_from;
  // The lambda limits the read lock to this one attempt. It must be released before the exclusive
  // lock on the same session is requested below.
  std::optional<OrganizerSession> session = [&] {
    const SessionReadLock read = session_mutexes_.read(session_id);
    return load_repaired(session_id, nullptr, true, &plan_checked, &unsaved_from);
  }();
  if (!session || unsaved_from) {
    // Between the two locks another thread may have saved the session. Saving the repaired copy
    // then would overwrite that newer record, so the file's identity is compared first and a
    // mismatch leads to a fresh load.
    const SessionLock lock = session_mutexes_.lock(session_id);
    // Repaired from the file as it still stands: saved, not repaired again.
    if (session && FileIdentity::of(fs_.lstatus(store_.session_path(session_id))) == *unsaved_from)
      store_.save(*session);
    else
      session = load_locked(lock, true, &plan_checked);
  }
  // When the load has already checked the plan, the shorter route skips doing so again; otherwise
  // the full snapshot build is used.
  return plan_checked ? planning_->build_loaded_snapshot(*session) : planning_->build_snapshot(*session);
}

namespace {

// Saving one session under another's lock would skip the serialisation.
void check_lock(const SessionLock& lock, const OrganizerSession& session) {
  if (lock.session_id() != session.session_id) {
    throw std::logic_error("session " + session.session_id + " saved under the lock of " + lock.session_id());
  }
}

}  // namespace

void OrganizerSessionService::save(const SessionLock& lock, OrganizerSession& session) {
  check_lock(lock, session);
  store_.save(session);
}

// For a save that changes the stage but leaves the plan as it was checked: the store keeps its
// repair note, which snapshot_after_stage_change then looks for. After a change to the plan itself
// the ordinary save is needed, because a kept note would vouch for a plan nobody checked.
void OrganizerSessionService::save_stage_change(const SessionLock& lock, OrganizerSession& session) {
  check_lock(lock, session);
  store_.save_keeping_repair_note(session);
}

// Belongs after save_stage_change and under the same lock, so that no other save can come between
// the note and the session it describes.
Json OrganizerSessionService::snapshot_after_stage_change(const SessionLock& lock, OrganizerSession& session) {
  check_lock(lock, session);
  if (!planning_) throw lookup_failure("PLANNING_STATE_NOT_WIRED");
  const FolderKeyMemo memo;
  const std::shared_ptr<const RepairNote> note = store_.repair_note(session.session_id);
  // The note is dropped by any other save: with it, a load now would find
  // the plan as checked and show it so.
  if (note && folder_keys_unchanged(note->folder_keys)) return planning_->build_loaded_snapshot(session);
  // Without a note, or when the folder keys it recorded no longer hold, the plan has to be checked
  // again.
  return planning_->build_snapshot(session);
}

// For callers that hold no lock. It writes the whole record, so the caller's copy replaces
// whatever was stored since that copy was loaded, apart from the abandoned case below.
void OrganizerSessionService::save(OrganizerSession& session) {
  const SessionLock lock = session_mutexes_.lock(session.session_id);
  // A copy loaded before an abandonment (a planner turn's progress) must
  // not bring the session back.
  if (session.stage != STAGE_ABANDONED) {
    // The copy is dropped without an error, and the caller is not told. A session that is itself
    // abandoned skips this test, so the abandonment can be saved, and a session not stored yet
    // passes it as well.
    if (auto stored = store_.load(session.session_id); stored && stored->stage == STAGE_ABANDONED) return;
  }
  store_.save(session);
}

// Load, change and save happen under one lock, so two concurrent updates cannot lose each other's
// work. If the change throws, its edits are not saved, though repairs made by the load may already
// be. Orphan recovery is not run here.
OrganizerSession OrganizerSessionService::update_session(const std::string& session_id,
                                                         const std::function<void(OrganizerSession&)>& change) {
  const SessionLock lock = session_mutexes_.lock(session_id);
  OrganizerSession session = load_locked(lock, false);
  change(session);
  store_.save(session);
  return session;
}

// Reads the stored record directly, without recovery or planning repairs. The stage is tested
// under the lock, so a session that another thread has just finished is not changed; a missing
// session gives false as well.
bool OrganizerSessionService::update_session_unless_terminal(const std::string& session_id,
                                                             const std::function<void(OrganizerSession&)>& change) {
  const SessionLock lock = session_mutexes_.lock(session_id);
  auto session = store_.load(session_id);
  if (!session || is_terminal_stage(session->stage)) return false;
  change(*session);
  store_.save(*session);
  return true;
}

std::optional<OrganizerSession> OrganizerSessionService::find_session(const std::string& session_id,
                                                                      bool recover_locked) {
  // An id of the wrong form is turned away before a lock is taken for it or the store is asked.
  if (!SessionStore::is_valid_session_id(session_id)) return std::nullopt;
  const SessionLock lock = session_mutexes_.lock(session_id);
  // load_locked throws for a missing session; asking the store first turns that case into an empty
  // answer. The lock is held across both reads, so the session cannot be deleted between them by
  // delete_stored_session.
  if (!store_.load(session_id)) return std::nullopt;
  return load_locked(lock, recover_locked);
}

std::vector<OrganizerSession> OrganizerSessionService::stored_sessions() { return store_.list_sessions(); }

bool OrganizerSessionService::delete_stored_session(const std::string& session_id) {
  // The lock makes the deletion wait for a running load or save of the same session, so that save
  // cannot write the file back after the deletion.
  const SessionLock lock = session_mutexes_.lock(session_id);
  return store_.delete_session(session_id);
}

// ---- events ----------------------------------------------------------------

void OrganizerSessionService::record_event(const std::string& event_type, OrganizerSession& session, const Json& extra,
                                           const Json* snapshot) {
  deliver_event(event_type, &session, std::nullopt, true, &extra, snapshot);
}

// For a session that is already saved: with nobody listening it is not normalised, because no
// later save would store those changes.
void OrganizerSessionService::record_event_after_save(const std::string& event_type, OrganizerSession& session,
                                                      const Json& extra) {
  deliver_event(event_type, &session, std::nullopt, true, &extra, nullptr, false);
}

void OrganizerSessionService::record_event_without_snapshot(const std::string& event_type, OrganizerSession& session) {
  deliver_event(event_type, &session, std::nullopt, false, nullptr, nullptr);
}

// Common end of the event calls. The id comes from session_id when given, else from the session,
// and an event without an id is dropped. Building a snapshot may repair the session as a side
// effect, which is why the session is not const.
void OrganizerSessionService::deliver_event(const std::string& event_type, OrganizerSession* session,
                                            const std::optional<std::string>& session_id, bool include_snapshot,
                                            const Json* extra, const Json* snapshot, bool repair_unheard) {
  const std::string id = session_id ? *session_id : (session ? session->session_id : std::string());
  if (id.empty()) return;
  const bool heard = events_.subscriber_count(id) > 0;
  // The snapshot's repairs change the session, which may be saved next:
  // they run whether or not anybody listens.
  const bool build = session && include_snapshot && !snapshot && planning_;
  // Must come before the early return below and before the snapshot is built:
  // build_normalized_snapshot expects a session that has been through this step.
  if (build && (heard || repair_unheard)) planning_->normalize(*session);
  // Events are not kept: with nobody listening there is nothing to build.
  if (!heard) return;
  std::string timestamp = local_iso_timestamp(std::chrono::system_clock::now());
  // Whole seconds lose their empty fraction: "10:15:30.000000" becomes "10:15:30", while
  // "10:15:30.250000" stays. The suffix is seven characters long, the dot included.
  if (timestamp.size() > 7 && timestamp.ends_with(".000000")) timestamp.resize(timestamp.size() - 7);
  Json record = {{"event_type", event_type}, {"session_id", id}, {"timestamp", timestamp}};
  if (extra && extra->is_object()) {
    // Extra members may replace the event type, id or timestamp set above. Stage and snapshot are
    // written afterwards, so those win over an extra member of the same name.
    for (auto it = extra->begin(); it != extra->end(); ++it) record[it.key()] = it.value();
  }
  if (session) {
    record["stage"] = session->stage;
    // A snapshot handed in by the caller is used as it stands. Otherwise it is built here, from
    // the session that was normalised above if planning is wired.
    if (include_snapshot)
      record["session_snapshot"] = snapshot ? *snapshot
                                   : build  ? planning_->build_normalized_snapshot(*session)
                                            : this->snapshot(*session);
  }
  // Subscribers share one record, which is const, so none of them can alter what another reads.
  events_.publish(id, std::make_shared<const Json>(std::move(record)));
}

EventQueuePtr OrganizerSessionService::subscribe(const std::string& session_id) {
  return events_.subscribe(session_id);
}

// Takes the queue that subscribe returned, since one session can have several listeners and only
// this one is to leave.
void OrganizerSessionService::unsubscribe(const std::string& session_id, const EventQueuePtr& queue) {
  events_.unsubscribe(session_id, queue);
}

// Planner events that come with a session go to planning, which keeps the progress in that
// session. Everything else becomes a light event without stage or snapshot: phase "scan" with
// "tool_start" is sent as "scan.action". Events of other names are dropped.
void OrganizerSessionService::forward_runtime_event(const std::string& phase, const std::string& session_id,
                                                    const std::string& event, const Json& data,
                                                    OrganizerSession* session) {
  if (phase == "plan" && session) {
    if (planning_) planning_->forward_planner_event(*session, event, data);
    return;
  }
  if (event == "tool_start" || event == "model_wait_start") {
    const Json extra = {{"action", data}};
    deliver_event(phase + ".action", nullptr, session_id, false, &extra, nullptr);
  } else if (event == "ai_chunk") {
    const Json* content = json_field(data, "content");
    // Listeners find a content member in every typing event, empty when the chunk brought none.
    const Json extra = {{"content", content ? *content : Json("")}};
    deliver_event(phase + ".ai_typing", nullptr, session_id, false, &extra, nullptr);
  }
}

Json OrganizerSessionService::snapshot(OrganizerSession& session) {
  if (!planning_) throw lookup_failure("PLANNING_STATE_NOT_WIRED");
  return planning_->build_snapshot(session);
}

// ---- log lines and debug events --------------------------------------------

void OrganizerSessionService::log_runtime_event(const std::string& event, const OrganizerSession& session,
                                                const Json& details, bool error) {
  // A session without a pending plan counts as zero moves and zero unresolved items. Details given
  // by the caller are laid over these and may replace either count.
  Json summary = {{"moves", session.pending_plan ? session.pending_plan->moves.size() : 0},
                  {"unresolved", session.pending_plan ? session.pending_plan->unresolved_items.size() : 0}};
  if (details.is_object()) {
    for (auto it = details.begin(); it != details.end(); ++it) summary[it.key()] = it.value();
  }
  log_.write(error ? LogLevel::Error : LogLevel::Info,
             event + " session_id=" + session.session_id + " target_dir=" + session.target_dir +
                 " stage=" + session.stage + " summary=" + one_line_json(summary));
}

void OrganizerSessionService::write_session_debug_event(const std::string& kind, const OrganizerSession& session,
                                                        const Json& payload) {
  // Debug events are optional; without a sink nothing is collected.
  if (!options_.debug_events) return;
  DebugEventFields fields;
  fields.session_id = session.session_id;
  fields.target_dir = session.target_dir;
  fields.stage = session.stage;
  try {
    options_.debug_events->append(kind, payload, fields);
  } catch (const std::exception& e) {
    // A debug record that cannot be written must not undo the change it records.
    log_.write(LogLevel::Warning, "session.debug_event_failed kind=" + kind + " session_id=" + session.session_id, e);
  }
}

std::string OrganizerSessionService::new_message_id(const std::string& role) {
  // An empty role must become "no role", because an empty string passed on would give an id that
  // starts with a bare "-".
  return quorvane::new_message_id(role.empty() ? std::nullopt : std::optional<std::string>(role));
}

int OrganizerSessionService::text_stream_max_seconds() { return options_.text_stream_max_seconds(); }

// ---- shared queries --------------------------------------------------------

bool OrganizerSessionService::directory_changed(OrganizerSession& session) {
  // Compares sets of normalised paths, so the order of the lines and repeated entries do not
  // matter. A file whose content changed under the same path is no difference here; an added,
  // removed or renamed entry is.
  std::set<std::string> scanned;
  for (const auto& entry : scan_entries_from_lines(session.scan_lines)) {
    const std::string path = normalize_relpath(entry.source_relpath);
    if (!path.empty()) scanned.insert(path);
  }
  // A session without scanned entries has nothing to compare and counts as unchanged. This comes
  // before the scope reader is needed, so such a session does not fail when none is wired.
  if (scanned.empty()) return false;
  if (!scope_reader_) throw lookup_failure("SCAN_SCOPE_NOT_WIRED");
  std::set<std::string> current;
  for (const auto& entry : scan_entries_from_lines(scope_reader_->current_scope_scan_lines(session))) {
    const std::string path = normalize_relpath(entry.source_relpath);
    if (!path.empty()) current.insert(path);
  }
  return scanned != current;
}

std::optional<std::string> OrganizerSessionService::latest_execution_id(const std::string& folder) {
  if (!execution_history_) return std::nullopt;
  return execution_history_->latest_execution_id(folder);
}

std::optional<bool> OrganizerSessionService::execution_journal_written(const std::string& execution_id) {
  // No history means the question cannot be answered, which differs from false, the answer that no
  // journal was written.
  if (!execution_history_) return std::nullopt;
  return execution_history_->execution_journal_written(execution_id);
}

bool OrganizerSessionService::is_scan_active(const std::string& session_id) const {
  return markers_.is_scan_active(session_id);
}

bool OrganizerSessionService::is_locked_stage_active(const std::string& session_id, const std::string& stage) const {
  return markers_.is_locked_stage_active(session_id, stage);
}

// ---- strategy --------------------------------------------------------------

Json OrganizerSessionService::strategy_selection(OrganizerSession& session) {
  // Brings the session's strategy fields into agreement before they are read, so this query can
  // change the session.
  quorvane::reconcile_session_strategy_fields(session);
  // A blank method is derived from the organise mode; a given one is normalised below like the
  // derived one.
  const std::string method = trim(session.organize_method).empty()
                                 ? organize::organize_method_for_organize_mode(session.organize_mode)
                                 : session.organize_method;
  std::string normalized_method = normalize_organize_method(method);
  const auto details_of_session = session_target_directory_details(session);
  Json directories = record::array_for(session.selected_target_directories.size());
  for (const auto& dir : session.selected_target_directories) directories.push_back(dir);
  Json details = record::array_for(details_of_session.size());
  for (const auto& detail : details_of_session) details.push_back(detail.to_dict());
  const auto placement = TargetResolver::placement_payload(session.placement);
  // Built member by member: every load builds it, and a braced list of
  // pairs costs several copies of each member.
  using record::put;
  // The size matches the 16 members put below; a member added there should raise it too.
  Json out = record::object_for(16);
  put(out, "template_id", session.strategy_template_id);
  // The task type reads normalized_method and has to come before the next member, which moves the
  // text away.
  put(out, "task_type",
      organize_method_of(normalized_method) == OrganizeMethod::ExistingCategories ? "organize_into_existing"
                                                                                  : "organize_full_directory");
  put(out, "organize_method", std::move(normalized_method));
  put(out, "organize_mode", normalize_organize_mode(session.organize_mode));
  put(out, "destination_index_depth", normalize_destination_index_depth(Json(session.destination_index_depth)));
  put(out, "language", session.language);
  put(out, "density", session.density);
  put(out, "prefix_style", session.prefix_style);
  put(out, "caution_level", session.caution_level);
  put(out, "output_dir", trim(session.output_dir));
  put(out, "target_profile_id", trim(session.target_profile_id));
  put(out, "target_directories", std::move(directories));
  put(out, "target_directory_details", std::move(details));
  put(out, "new_directory_root", trim(placement.new_directory_root));
  put(out, "review_root", trim(placement.review_root));
  put(out, "note", session.strategy_note);
  return out;
}

Json OrganizerSessionService::strategy_runtime_summary(OrganizerSession& session) {
  const Json normalized =
      organize::StrategyCatalog::embedded().normalize_strategy_selection(strategy_selection(session));
  Json summary = Json::object();
  for (const char* key :
       {"template_id", "template_label", "task_type", "task_type_label", "organize_method", "destination_index_depth",
        "output_dir", "target_profile_id", "target_directories", "target_directory_details", "new_directory_root",
        "review_root", "caution_level", "caution_level_label", "note"}) {
    // A key the normalised strategy lacks is written as null, so the log line shows the same set
    // of keys for each session.
    summary[key] = normalized.contains(key) ? normalized[key] : Json(nullptr);
  }
  return summary;
}

void OrganizerSessionService::reconcile_session_strategy_fields(OrganizerSession& session) {
  quorvane::reconcile_session_strategy_fields(session);
}

// ---- session inputs --------------------------------------------------------

std::vector<TargetProfileDirectory> OrganizerSessionService::session_target_directory_details(
    const OrganizerSession& session) {
  // Details stored with the session win. Without them the chosen folders are completed from the
  // profile, and a session with neither gets an empty list: its profile's folders are not taken
  // over here, although resolve_target_directory_details would do so for an empty choice.
  auto stored = normalize_target_directory_details(session.selected_target_directory_details);
  if (!stored.empty()) return stored;
  if (!session.selected_target_directories.empty()) {
    return resolve_target_directory_details(session.target_profile_id, session.selected_target_directories, {});
  }
  return {};
}

std::vector<TargetProfileDirectory> OrganizerSessionService::resolve_target_directory_details(
    const std::string& profile_id, const std::vector<std::string>& directories,
    const std::vector<TargetProfileDirectory>& details) {
  // Usable explicit details end the search; the folder list and the profile are then not looked
  // at.
  auto explicit_details = normalize_target_directory_details(details);
  if (!explicit_details.empty()) return explicit_details;
  const auto dirs = normalize_target_directories(directories);
  const std::string id = trim(profile_id);
  std::optional<TargetProfile> profile;
  // An unknown profile is not an error. Chosen folders are then returned with empty labels and
  // descriptions, and without chosen folders the result is empty.
  if (!id.empty()) profile = target_profiles_->get(id);
  if (dirs.empty()) {
    if (id.empty() || !profile) return {};
    return normalize_target_directory_details(profile->directories);
  }
  std::map<std::string, TargetProfileDirectory> by_key;
  if (profile) {
    // Folders are matched by their key rather than by their text. When two profile folders share a
    // key, the later one supplies the label and description.
    for (const auto& d : normalize_target_directory_details(profile->directories)) by_key[folder_key(d.path)] = d;
  }
  std::vector<TargetProfileDirectory> result;
  for (const auto& dir : dirs) {
    TargetProfileDirectory detail;
    // The path comes from the caller's list, not from the profile, so a match adds a label and
    // description but never changes the chosen folder or the order.
    detail.path = dir;
    if (auto it = by_key.find(folder_key(dir)); it != by_key.end()) {
      detail.label = it->second.label;
      detail.description = it->second.description;
    }
    result.push_back(detail);
  }
  return result;
}

void OrganizerSessionService::ensure_safe_placement(const std::string& output_dir,
                                                    const std::string& new_directory_root,
                                                    const std::string& review_root,
                                                    const std::vector<std::string>& target_directories) const {
  // Each folder is checked alone before the combination of roots is judged, so a folder that is
  // refused by itself is reported as such and not as a conflict between roots.
  folder_safety_.ensure_safe_destination(output_dir);
  folder_safety_.ensure_safe_destination(new_directory_root);
  folder_safety_.ensure_safe_destination(review_root);
  for (const auto& dir : target_directories) folder_safety_.ensure_safe_destination(dir);
  target_paths::validate_review_root_safety(new_directory_root, review_root, target_directories);
}

std::filesystem::path OrganizerSessionService::session_root_dir(const std::vector<SourceCollectionItem>& sources,
                                                                const std::string& output_dir) {
  return derive_session_root_dir(fs_, sources, output_dir);
}

// ---- the organise task -----------------------------------------------------

PendingPlan OrganizerSessionService::pending_plan_from_session(const OrganizerSession& session) const {
  // An empty stored plan counts as none. The substitute carries the session's constraints, so the
  // user's wishes are not lost before the first plan exists.
  if (session.pending_plan && !session.pending_plan->is_empty()) return session.pending_plan->to_plan();
  PendingPlan plan;
  plan.user_constraints = session.user_constraints;
  return plan;
}

// Planner items come first, since they carry their own ids and summaries. Only when there are none
// are references made from the scan lines, with ids numbered by position. The two are never mixed
// in one result.
std::vector<SourceRef> OrganizerSessionService::source_refs_from_session(const OrganizerSession& session) {
  // The scanned path may start with a source alias; the disk path is the
  // origin folder joined with the path inside it, kept apart from the name.
  const SourceOrigins origins = session_source_origins(session);
  // Both branches below locate their references through this one call, so an alias in the scanned
  // path is resolved the same way in each.
  auto place = [&](SourceRef& ref, const std::string& relpath) { origins.place(ref, relpath); };
  std::vector<SourceRef> refs;
  // Declared outside the call because the reference returned by session_planner_items may point
  // into it, so it has to live as long as items does.
  Json made;
  const Json& items = source_manager_.session_planner_items(session, made);
  if (items.is_array() && !items.empty()) {
    for (const auto& item : items) {
      const std::string path = normalize_path(json_text_field(item, "source_relpath"));
      if (path.empty()) continue;
      SourceRef ref;
      // An item without a planner id is identified by its path, which the id registry can later
      // replace with a registered id.
      ref.ref_id = json_text_field(item, "planner_id").empty() ? path : json_text_field(item, "planner_id");
      ref.display_name = json_text_field(item, "display_name").empty() ? last_path_component(path)
                                                                       : json_text_field(item, "display_name");
      ref.entry_type = json_text_field(item, "entry_type");
      place(ref, path);
      ref.suggested_purpose = json_text_field(item, "suggested_purpose");
      ref.content_summary = json_text_field(item, "summary");
      // A confidence that is missing or not a number leaves the field's default in place.
      if (const Json* c = json_field(item, "confidence"); c && c->is_number()) ref.confidence = c->get<double>();
      ref.ext = json_text_field(item, "ext").empty() ? entry_extension(path) : json_text_field(item, "ext");
      refs.push_back(ref);
    }
    return refs;
  }
  const auto entries = scan_entries_from_lines(session.scan_lines);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& entry = entries[i];
    const std::string path = normalize_path(entry.source_relpath);
    if (path.empty()) continue;
    SourceRef ref;
    // The number follows the line's position, counting entries skipped for an empty path: if the
    // second of three has none, the references are F001 and F003.
    ref.ref_id = format_id('F', static_cast<std::int64_t>(i + 1));
    ref.display_name = entry.display_name.empty() ? last_path_component(path) : entry.display_name;
    ref.entry_type = entry.entry_type;
    place(ref, path);
    ref.suggested_purpose = entry.suggested_purpose;
    ref.content_summary = entry.summary;
    ref.confidence = entry.confidence;
    ref.ext = entry.ext.empty() ? entry_extension(path) : entry.ext;
    refs.push_back(ref);
  }
  return refs;
}

// Turns a plan's move target into the real folder on disk, or gives nullopt when the plan may not
// use that folder. Incremental sessions accept relative and absolute targets but only inside the
// user's selection; other sessions accept relative targets that stay under the placement base.
std::optional<std::string> OrganizerSessionService::plan_folder_real_path(OrganizerSession& session,
                                                                          const std::string& move_target) {
  const bool absolute = target_paths::is_absolute_target_path(move_target);
  if (normalize_organize_mode(session.organize_mode) == "incremental") {
    // Only the folders the user chose, named as chosen or as their path.
    const std::string folder = absolute ? fs::path(normalize_path(move_target)).parent_path().generic_string()
                                        : plan_paths::move_target_directory(move_target);
    // Texts that lead out of the base, or absolute ones that are no proper folder path, are
    // refused before the selection is consulted. For "/data/Docs/a.pdf" the folder tested is
    // "/data/Docs".
    if (!absolute && target_paths::is_outside_relative_target(folder)) return std::nullopt;
    if (absolute && !is_absolute_folder_text(folder)) return std::nullopt;
    const Json selection = target_manager_.incremental_selection_snapshot(session);
    // Only a folder that passed the selection check is resolved. Resolving first would give a path
    // for folders the user never chose.
    if (!target_resolver_.validate_incremental_target_dir(session, folder, &selection)) return std::nullopt;
    return target_resolver_.resolve_target_real_path(session, folder);
  }
  // A full reorganisation places everything below its base, so an absolute target has no meaning
  // here, even one that happens to lie inside.
  if (absolute) return std::nullopt;
  return target_paths::contained_real_path(target_resolver_.placement_base(session),
                                           plan_paths::move_target_directory(move_target));
}

// Remembers the answer by folder, so a plan that moves hundreds of files into one folder resolves
// it once. Refusals are remembered too. The map must serve one session and one pass only, because
// the answers depend on that session's selection and placement. The returned reference points into
// the map.
const std::optional<std::string>& OrganizerSessionService::plan_folder_real_path(OrganizerSession& session,
                                                                                 const std::string& move_target,
                                                                                 PlanFolders& known) {
  // The answer depends on the target's folder and whether it is absolute.
  const bool absolute = target_paths::is_absolute_target_path(move_target);
  // The first character keeps the two kinds of key apart: "/data/Docs/a.pdf" gives "//data/Docs",
  // a relative target gives "." followed by its folder.
  std::string folder = absolute ? "/" + fs::path(normalize_path(move_target)).parent_path().generic_string()
                                : "." + plan_paths::move_target_directory(move_target);
  auto it = known.find(folder);
  if (it == known.end()) it = known.emplace(std::move(folder), plan_folder_real_path(session, move_target)).first;
  return it->second;
}

// Starts from the ids stored in the session, then registers sources, target slots and finally the
// folders of the plan. Starting from the stored state lets a path keep the number it got earlier.
// The new state is put into the session but not saved here.
IdRegistry OrganizerSessionService::build_id_registry(OrganizerSession& session, const PendingPlan* plan) {
  IdRegistry registry = session.id_registry_state ? IdRegistry(*session.id_registry_state) : IdRegistry();
  for (const auto& ref : source_refs_from_session(session)) registry.register_source(ref);
  std::vector<TargetSlot> ordered;
  std::set<std::string> seen;
  collect_depth_first(target_manager_.target_slots_from_session(session), ordered, seen);
  // Slots known to the session come before the plan's folders, so a folder that is both is
  // registered as the existing slot.
  for (const auto& slot : ordered) registry.register_target(slot);
  if (plan) {
    PlanFolders known;
    for (const auto& move : plan->moves) {
      // An item that stays where it is needs no target folder, and neither does one bound for the
      // review area, which has a fixed id of its own.
      if (plan_paths::stays_in_place(move.source, move.target)) continue;
      const std::string folder = plan_paths::move_target_directory(move.target);
      if (folder.empty() || folder == REVIEW_SLOT_ID) continue;
      const auto& real = plan_folder_real_path(session, move.target, known);
      if (!real) continue;  // a folder outside the placement base never becomes a slot
      // Depth counts the folders above the last one: "Docs/Invoices/Paid" has two slashes, so
      // three parts and depth 2, while "Docs" has depth 0.
      const std::int64_t parts = static_cast<std::int64_t>(std::count(folder.begin(), folder.end(), '/')) + 1;
      std::string name = last_path_component(folder);
      // A slot is marked new only if its path is neither registered nor an existing folder on
      // disk. The argument is worked out before the call registers the path, so the first move
      // into a missing folder still sees it as new.
      registry.ensure_target(name.empty() ? folder : name, *real, std::max<std::int64_t>(parts - 1, 0),
                             !registry.target_for_real_path(*real).has_value() && !fs_.status(*real).is_directory);
    }
  }
  session.id_registry_state = registry.to_state();
  return registry;
}

// Makes one mapping for each move whose source the registry knows; moves with an empty or unknown
// source are left out. The folder decides the status: none is skipped, the review slot is review,
// a usable folder is assigned, and a refused one is unresolved. It may register further slots, so
// the registry state must be taken after this call.
std::vector<MappingEntry> OrganizerSessionService::mapping_entries_from_plan(OrganizerSession& session,
                                                                             const PendingPlan& plan,
                                                                             IdRegistry& registry) {
  const auto by_source = source_manager_.planner_items_by_source(session);
  const std::unordered_set<std::string> unresolved(plan.unresolved_items.begin(), plan.unresolved_items.end());
  std::vector<MappingEntry> entries;
  PlanFolders known;
  for (const auto& move : plan.moves) {
    const std::string source = normalize_path(move.source);
    if (source.empty()) continue;
    auto ref = registry.source_for_relpath(source);
    // A mapping refers to its source by id, so a move without a registered source could not be
    // expressed.
    if (!ref) continue;
    MappingEntry entry;
    entry.source_ref_id = ref->ref_id;
    const std::string folder = plan_paths::stays_in_place(source, move.target)
                                   ? std::string()
                                   : plan_paths::move_target_directory(move.target);
    if (folder.empty()) {
      entry.status = "skipped";
    } else if (folder == REVIEW_SLOT_ID) {
      entry.target_slot_id = REVIEW_SLOT_ID;
      entry.status = "review";
    } else if (const auto& real = plan_folder_real_path(session, move.target, known)) {
      const std::int64_t parts = static_cast<std::int64_t>(std::count(folder.begin(), folder.end(), '/')) + 1;
      const std::string name = last_path_component(folder);
      entry.target_slot_id =
          registry
              .ensure_target(name.empty() ? folder : name, *real, std::max<std::int64_t>(parts - 1, 0),
                             !registry.target_for_real_path(*real).has_value() && !fs_.status(*real).is_directory)
              .slot_id;
      entry.status = "assigned";
    } else {
      // A folder the plan may not use: the item waits in the review area.
      entry.target_slot_id = REVIEW_SLOT_ID;
      entry.status = "unresolved";
    }
    // Applied after the folder has been judged, so it overrides the other statuses. The slot found
    // above stays in the entry and still shows where the plan would put the item.
    if (unresolved.count(source)) entry.status = "unresolved";
    if (auto it = by_source.find(source); it != by_source.end()) {
      // The reason comes from the planner item of the source; without an item it keeps its
      // default.
      entry.reason = json_text_field(it->second, "suggested_purpose");
    }
    entry.confidence = ref->confidence;
    entries.push_back(entry);
  }
  return entries;
}

// Assembles the task in a fixed order: stored task or an empty one, missing sources and targets
// filled in, the plan applied, strategy and constraints set, then all ids aligned with the
// registry. The id steps come last because the earlier ones can bring in ids of their own. The
// session's registry state changes, so the session has to be saved afterwards.
OrganizeTask OrganizerSessionService::build_organize_task(OrganizerSession& session, const PendingPlan* plan) {
  const FolderKeyMemo memo;
  // A plan handed in takes precedence over the one pending in the session, and this same copy is
  // used for applying, registering and mapping below.
  const PendingPlan active = plan ? *plan : pending_plan_from_session(session);
  const bool incremental = normalize_organize_mode(session.organize_mode) == "incremental";
  OrganizeTask task;
  if (session.task_state) {
    task = session.task_state->to_task(session.session_id);
  } else {
    task.task_id = session.session_id;
  }
  // Constraints kept with a stored task may be outdated. They are cleared before the plan is
  // applied and set from the session afterwards.
  task.user_constraints.clear();
  if (task.sources.empty()) task.sources = source_refs_from_session(session);
  // With neither planner items nor scan lines, the plan's moves are the last place that names the
  // sources. They are taken as files and numbered by their position in the plan.
  if (task.sources.empty()) {
    const SourceOrigins origins = session_source_origins(session);
    for (std::size_t i = 0; i < active.moves.size(); ++i) {
      const std::string source = normalize_path(active.moves[i].source);
      if (source.empty()) continue;
      SourceRef ref;
      ref.ref_id = format_id('F', static_cast<std::int64_t>(i + 1));
      ref.display_name = last_path_component(source);
      ref.entry_type = "file";
      origins.place(ref, source);
      ref.ext = entry_extension(source);
      task.sources.push_back(ref);
    }
  }
  // Incremental targets are read anew each time, because they follow the user's current selection;
  // other sessions keep the targets of a stored task.
  if (incremental || task.targets.empty()) task.targets = target_manager_.target_slots_from_session(session);
  // Still no source, even from the moves: the stored task is dropped as a whole, so mappings
  // without sources do not carry over.
  if (task.sources.empty()) {
    OrganizeTask fresh;
    fresh.task_id = session.session_id;
    fresh.sources = source_refs_from_session(session);
    fresh.targets = target_manager_.target_slots_from_session(session);
    task = fresh;
  }
  // Runs before the registry is built, so targets and mappings that the plan brings into the task
  // still get their ids aligned below. Without planning the task goes on as it stands.
  if (planning_) {
    // Incremental sessions may only use the folders the user chose.
    task = planning_->apply_pending_plan(task, active, target_resolver_.placement_base(session), incremental);
  }
  task.strategy = strategy_selection(session);
  task.user_constraints = session.user_constraints;
  task.phase = task_phase_for_stage(session.stage);

  // Given the same plan as above, so the folders its moves use have ids before the task is
  // compared with the registry.
  IdRegistry registry = build_id_registry(session, &active);

  std::set<std::string> known_ids;
  for (const auto& source : registry.list_sources()) known_ids.insert(source.ref_id);
  for (const auto& source : task.sources) {
    // Covers sources that came only from the stored task or the plan's moves. One that matches by
    // id or by path is not registered again, since a second registration could give the same file
    // another id.
    if (!known_ids.count(source.ref_id) && !registry.source_for_relpath(source.relpath)) {
      registry.register_source(source);
    }
  }
  std::map<std::string, std::string> renamed_sources;
  for (auto& source : task.sources) {
    // The path decides which source this is. The task takes over the registry's id, and the old
    // one is noted for the mappings.
    if (auto known = registry.source_for_relpath(source.relpath); known && known->ref_id != source.ref_id) {
      renamed_sources[source.ref_id] = known->ref_id;
      source.ref_id = known->ref_id;
    }
  }
  std::map<std::string, std::string> renamed_slots;
  rename_slot_ids(task.targets, registry, renamed_slots);
  for (auto& mapping : task.mappings) {
    // Each mapping is looked up once under its old id, so exchanged ids do not run into each
    // other: with F001 to F002 and F002 to F001 both noted, a mapping of F001 ends at F002.
    if (auto it = renamed_sources.find(mapping.source_ref_id); it != renamed_sources.end()) {
      mapping.source_ref_id = it->second;
    }
    if (auto it = renamed_slots.find(mapping.target_slot_id); it != renamed_slots.end()) {
      mapping.target_slot_id = it->second;
    }
  }
  if (task.sources.empty()) task.sources = registry.list_sources();
  if (task.targets.empty()) task.targets = registry.list_targets();
  // Only a task without mappings gets them from the plan here; mappings that exist already had
  // their ids corrected above.
  if (task.mappings.empty()) task.mappings = mapping_entries_from_plan(session, active, registry);
  // Everything registered here is kept, so ids stay stable between builds.
  session.id_registry_state = registry.to_state();
  return task;
}

// ---- what planning reads ----------------------------------------------------

Json OrganizerSessionService::target_directory_details(const OrganizerSession& session) {
  Json list = Json::array();
  for (const auto& detail : session_target_directory_details(session)) list.push_back(detail.to_dict());
  return list;
}

Json OrganizerSessionService::incremental_selection_snapshot(const OrganizerSession& session) {
  return target_manager_.incremental_selection_snapshot(session);
}

Json OrganizerSessionService::incremental_selection_defaults(const OrganizerSession& session) {
  return target_manager_.incremental_selection_defaults(session);
}

Json OrganizerSessionService::source_collection_entry_context(const OrganizerSession& session) {
  // Without a scope reader the context is simply empty, so planning can go on without it.
  if (!scope_reader_) return Json::object();
  return scope_reader_->source_collection_entry_context(session);
}

std::optional<std::vector<FolderStamp>> OrganizerSessionService::source_folder_stamps(const OrganizerSession& session,
                                                                                      bool links_checked) {
  // No stamps means that nothing can be said about the folders, which an empty list would not
  // express.
  if (!scope_reader_) return std::nullopt;
  return scope_reader_->source_folder_stamps(session, links_checked);
}

bool OrganizerSessionService::rebuild_planner_items(OrganizerSession& session, const std::string& scan_lines) {
  // The scan lines are passed explicitly, so the items can be rebuilt from lines other than those
  // stored in the session.
  return source_manager_.ensure_planner_items(session, &scan_lines);
}

Json OrganizerSessionService::build_source_tree_entries(const OrganizerSession& session, bool with_planner_items) {
  Json made = Json::array();
  // The local array has two uses: storage for items made on the spot, and the empty list when the
  // tree is wanted without planner items. It has to outlive the reference either way.
  const Json& items = with_planner_items ? source_manager_.session_planner_items(session, made) : made;
  return source_manager_.build_source_tree_entries(session.target_dir, session.scan_lines, items, &session);
}

Json OrganizerSessionService::target_slot_payloads_from_task(const OrganizerSession& session,
                                                             const OrganizeTask& task) {
  Json list = Json::array();
  for (const auto& payload : target_manager_.target_slot_payloads_from_task(session, task)) {
    list.push_back(payload.to_dict());
  }
  return list;
}

std::string OrganizerSessionService::resolve_target_real_path(const OrganizerSession& session,
                                                              const std::string& directory) {
  return target_resolver_.resolve_target_real_path(session, directory);
}

std::string OrganizerSessionService::session_title(const OrganizerSession& session) {
  return session_title_for(session);
}

}  // namespace quorvane
