#include "backend/app/sessions/organizer_session_service.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <set>
#include <system_error>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "backend/app/sessions/path_keys.h"
#include "backend/app/sessions/session_constants.h"
#include "backend/app/sources/source_payloads.h"
#include "backend/app/sources/source_scope.h"
#include "backend/app/targets/target_paths.h"
#include "backend/organize/strategy_templates.h"
#include "backend/shared/clock.h"
#include "backend/shared/core/random_id.h"
#include "backend/shared/core/text.h"
#include "backend/shared/errors.h"
#include "backend/shared/path_utils.h"
#include "backend/shared/review.h"

namespace quorvane {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLoggerName = "quorvane.app.session_service";

std::string slashes(std::string text) {
  std::replace(text.begin(), text.end(), '\\', '/');
  return trim(text);
}

std::string json_text_field(const Json& object, const char* key) {
  const Json* value = json_field(object, key);
  return value && value->is_string() ? value->get<std::string>() : std::string();
}

// One line of JSON with ", " and ": " between items.
std::string one_line_json(const Json& value) {
  if (value.is_object()) {
    std::string out = "{";
    bool first = true;
    for (auto it = value.begin(); it != value.end(); ++it) {
      out += (first ? "" : ", ") + Json(it.key()).dump(-1, ' ', false) + ": " + one_line_json(it.value());
      first = false;
    }
    return out + "}";
  }
  if (value.is_array()) {
    std::string out = "[";
    for (std::size_t i = 0; i < value.size(); ++i) out += (i ? ", " : "") + one_line_json(value[i]);
    return out + "]";
  }
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

bool is_drive_root_text(const std::string& name) {
  return (name.size() == 2 || name.size() == 3) && std::isalpha(static_cast<unsigned char>(name[0])) &&
         name[1] == ':' && (name.size() == 2 || name[2] == '\\' || name[2] == '/');
}

std::string display_name_of_path(const std::string& raw) {
  const std::string path = trim(raw);
  if (path.empty()) return "当前任务";
  if (is_drive_root_text(path)) return std::string(1, static_cast<char>(std::toupper(path[0]))) + ":\\";
  std::string normalized = normalize_relpath(path);
  std::string name = last_path_component(normalized);
  return name.empty() ? path : name;
}

fs::path workspace_root_of(const SourceCollectionItem& source) {
  fs::path resolved = resolve_folder(trim(source.path));
  return source_scans_contents(source) ? resolved : resolved.parent_path();
}

void collect_depth_first(const std::vector<TargetSlot>& slots, std::vector<TargetSlot>& out,
                         std::set<std::string>& seen) {
  for (const auto& slot : slots) {
    if (seen.insert(slot.slot_id + "\n" + slot.real_path).second) out.push_back(slot);
    collect_depth_first(slot.children, out, seen);
  }
}

void rename_slot_ids(std::vector<TargetSlot>& slots, IdRegistry& registry, std::map<std::string, std::string>& renamed) {
  for (auto& slot : slots) {
    if (auto known = registry.target_for_real_path(slot.real_path); known && known->slot_id != slot.slot_id) {
      renamed[slot.slot_id] = known->slot_id;
      slot.slot_id = known->slot_id;
    }
    rename_slot_ids(slot.children, registry, renamed);
  }
}

}  // namespace

OrganizerSessionService::OrganizerSessionService(SessionStore& store, FileSystem& fs, const Clock& clock,
                                                 HubWiring wiring, HubOptions options)
    : store_(store),
      fs_(fs),
      clock_(clock),
      options_(std::move(options)),
      no_environment_(std::map<std::string, std::string>{}),
      folder_safety_(options_.environment ? *options_.environment : no_environment_, options_.project_root),
      target_profiles_(std::make_unique<TargetProfileStore>(store.root_dir() / "target_profiles", fs, clock)),
      events_(options_.subscriber_queue_bound) {
  source_manager_ = std::make_unique<SourceManager>(*this);
  target_resolver_ = std::make_unique<TargetResolver>(*this);
  target_manager_ = std::make_unique<TargetManager>(*this);
  if (wiring.planning) planning_ = wiring.planning(*this);
  if (wiring.orphan_recovery) orphan_recovery_ = wiring.orphan_recovery(*this);
  if (wiring.execution_history) execution_history_ = wiring.execution_history(*this);
  if (wiring.scope_reader) scope_reader_ = wiring.scope_reader(*this);
}

OrganizerSessionService::~OrganizerSessionService() = default;

// ---- per-session serialisation ---------------------------------------------

std::shared_ptr<std::recursive_mutex> OrganizerSessionService::session_mutex(const std::string& session_id) {
  std::lock_guard lock(session_mutexes_lock_);
  auto& slot = session_mutexes_[session_id];
  if (!slot) slot = std::make_shared<std::recursive_mutex>();
  return slot;
}

std::unique_lock<std::recursive_mutex> OrganizerSessionService::lock_session(const std::string& session_id) {
  // Mutexes are never removed, so the reference outlives the lock.
  return std::unique_lock<std::recursive_mutex>(*session_mutex(session_id));
}

OrganizerSession OrganizerSessionService::update_session(const std::string& session_id,
                                                         const std::function<void(OrganizerSession&)>& change) {
  auto lock = lock_session(session_id);
  OrganizerSession session = _load_or_raise(session_id);
  change(session);
  store_.save(session);
  return session;
}

bool OrganizerSessionService::update_session_unless_terminal(const std::string& session_id,
                                                             const std::function<void(OrganizerSession&)>& change) {
  auto lock = lock_session(session_id);
  auto session = store_.load(session_id);
  if (!session || is_terminal_stage(session->stage)) return false;
  change(*session);
  store_.save(*session);
  return true;
}

void OrganizerSessionService::save_session(OrganizerSession& session) {
  auto lock = lock_session(session.session_id);
  store_.save(session);
}

// ---- activity markers and execution guards ---------------------------------

void OrganizerSessionService::_mark_scan_active(const std::string& session_id) {
  std::lock_guard lock(active_scan_lock_);
  active_scan_sessions_.insert(session_id);
}

void OrganizerSessionService::_mark_scan_inactive(const std::string& session_id) {
  std::lock_guard lock(active_scan_lock_);
  active_scan_sessions_.erase(session_id);
}

bool OrganizerSessionService::_is_scan_active(const std::string& session_id) const {
  std::lock_guard lock(active_scan_lock_);
  return active_scan_sessions_.count(session_id) > 0;
}

void OrganizerSessionService::_mark_locked_stage_active(const std::string& session_id, const std::string& stage) {
  const std::string trimmed = trim(stage);
  if (trimmed.empty()) return;
  std::lock_guard lock(active_locked_lock_);
  active_locked_sessions_[session_id] = trimmed;
}

void OrganizerSessionService::_mark_locked_stage_inactive(const std::string& session_id,
                                                          const std::optional<std::string>& stage) {
  std::lock_guard lock(active_locked_lock_);
  auto it = active_locked_sessions_.find(session_id);
  if (it == active_locked_sessions_.end()) return;
  if (stage && it->second != trim(*stage)) return;
  active_locked_sessions_.erase(it);
}

bool OrganizerSessionService::_is_locked_stage_active(const std::string& session_id,
                                                      const std::optional<std::string>& stage) const {
  std::lock_guard lock(active_locked_lock_);
  auto it = active_locked_sessions_.find(session_id);
  if (it == active_locked_sessions_.end()) return false;
  return !stage || it->second == trim(*stage);
}

std::mutex& OrganizerSessionService::_execution_guard(const std::string& session_id) {
  return execution_guards_.guard(session_id);
}

// ---- loading and stage guards ----------------------------------------------

OrganizerSession OrganizerSessionService::_load_or_raise(const std::string& session_id, bool recover_locked) {
  auto lock = lock_session(session_id);
  auto loaded = store_.load(session_id);
  if (!loaded) throw not_found("SESSION_NOT_FOUND", "Session " + session_id + " not found");
  OrganizerSession session = std::move(*loaded);
  if (recover_locked && is_locked_stage(session.stage)) {
    const std::string before = session.stage;
    _recover_orphaned_locked_session(session);
    if (session.stage != before) return session;  // recovery saved and announced it
  }
  if (planning_ && planning_->repair_on_load(session)) store_.save(session);
  return session;
}

void OrganizerSessionService::_ensure_not_locked(const OrganizerSession& session) {
  if (is_locked_stage(session.stage)) throw conflict("SESSION_LOCKED");
}

void OrganizerSessionService::_ensure_mutable_stage(const OrganizerSession& session) {
  if (!is_planning_mutable_stage(session.stage)) throw conflict(SESSION_STAGE_CONFLICT);
}

void OrganizerSessionService::_ensure_schema_compatible_for_resume(const OrganizerSession& session) {
  if (session.stale_reason && *session.stale_reason == "planning_schema_incompatible") {
    throw conflict(SESSION_STAGE_CONFLICT);
  }
}

void OrganizerSessionService::_recover_orphaned_locked_session(OrganizerSession& session) {
  if (orphan_recovery_) orphan_recovery_->recover_orphaned_locked_session(session);
}

// ---- events ----------------------------------------------------------------

void OrganizerSessionService::_record_event(const std::string& event_type, OrganizerSession* session,
                                            const std::optional<std::string>& session_id, bool include_snapshot,
                                            const Json* extra) {
  deliver_event(event_type, session, session_id, include_snapshot, extra, nullptr);
}

void OrganizerSessionService::record_event(const std::string& event_type, OrganizerSession& session,
                                           const Json& extra, const Json* snapshot) {
  deliver_event(event_type, &session, std::nullopt, true, &extra, snapshot);
}

void OrganizerSessionService::deliver_event(const std::string& event_type, OrganizerSession* session,
                                            const std::optional<std::string>& session_id, bool include_snapshot,
                                            const Json* extra, const Json* snapshot) {
  const std::string id = session_id ? *session_id : (session ? session->session_id : std::string());
  if (id.empty()) return;
  // Events are not kept: with nobody listening there is nothing to build.
  if (events_.subscriber_count(id) == 0) return;
  std::string timestamp = local_iso_timestamp(std::chrono::system_clock::now());
  if (timestamp.size() > 7 && timestamp.compare(timestamp.size() - 7, 7, ".000000") == 0) {
    timestamp.resize(timestamp.size() - 7);
  }
  Json record = {{"event_type", event_type}, {"session_id", id}, {"timestamp", timestamp}};
  if (extra && extra->is_object()) {
    for (auto it = extra->begin(); it != extra->end(); ++it) record[it.key()] = it.value();
  }
  if (session) {
    record["stage"] = session->stage;
    if (include_snapshot) record["session_snapshot"] = snapshot ? *snapshot : _build_snapshot(*session);
  }
  events_.publish(id, std::make_shared<const Json>(std::move(record)));
}

EventQueuePtr OrganizerSessionService::subscribe(const std::string& session_id) { return events_.subscribe(session_id); }

void OrganizerSessionService::unsubscribe(const std::string& session_id, const EventQueuePtr& queue) {
  events_.unsubscribe(session_id, queue);
}

void OrganizerSessionService::_forward_runtime_event(const std::string& phase, const std::string& session_id,
                                                     const std::string& event, const Json& data,
                                                     OrganizerSession* session) {
  if (phase == "plan" && session) {
    if (planning_) planning_->forward_planner_event(*session, event, data);
    return;
  }
  if (event == "tool_start" || event == "model_wait_start") {
    const Json extra = {{"action", data}};
    _record_event(phase + ".action", nullptr, session_id, false, &extra);
  } else if (event == "ai_chunk") {
    const Json* content = json_field(data, "content");
    const Json extra = {{"content", content ? *content : Json("")}};
    _record_event(phase + ".ai_typing", nullptr, session_id, false, &extra);
  }
}

Json OrganizerSessionService::_build_snapshot(OrganizerSession& session) {
  if (!planning_) throw lookup_failure("PLANNING_STATE_NOT_WIRED");
  return planning_->build_snapshot(session);
}

// ---- log lines and message ids ---------------------------------------------

void OrganizerSessionService::_log_runtime_event(const std::string& event, const OrganizerSession& session,
                                                 bool failure, const Json* details) const {
  Json summary = {{"moves", session.pending_plan ? session.pending_plan->moves.size() : 0},
                  {"unresolved", session.pending_plan ? session.pending_plan->unresolved_items.size() : 0}};
  if (details && details->is_object()) {
    for (auto it = details->begin(); it != details->end(); ++it) summary[it.key()] = it.value();
  }
  auto logger = spdlog::get(kLoggerName);
  if (!logger) logger = spdlog::default_logger();
  logger->log(failure ? spdlog::level::err : spdlog::level::info, "{} session_id={} target_dir={} stage={} summary={}",
              event, session.session_id, session.target_dir, session.stage, one_line_json(summary));
}

void OrganizerSessionService::_write_session_debug_event(const std::string& kind, const OrganizerSession& session,
                                                         const std::string& level, const Json* payload) const {
  if (!options_.debug_event_writer) return;
  Json record = {{"session_id", session.session_id},
                 {"target_dir", session.target_dir},
                 {"stage", session.stage},
                 {"payload", payload ? *payload : Json::object()}};
  options_.debug_event_writer(kind, level, record);
}

std::string OrganizerSessionService::_new_message_id(const std::optional<std::string>& role) {
  std::string prefix = role ? *role : "msg";
  std::replace(prefix.begin(), prefix.end(), '_', '-');
  return prefix + "-" + random_uuid_v4(false);
}

Json& OrganizerSessionService::_ensure_message_id(Json& message) {
  if (!message.is_object()) return message;
  const Json* id = json_field(message, "id");
  if (!id || (id->is_string() && id->get<std::string>().empty())) {
    const Json* role = json_field(message, "role");
    message["id"] = _new_message_id(role && role->is_string() ? std::optional<std::string>(role->get<std::string>())
                                                               : std::nullopt);
  }
  return message;
}

bool OrganizerSessionService::_ensure_message_ids(Json& messages) {
  if (!messages.is_array()) return false;
  bool added = false;
  for (auto& message : messages) {
    if (!message.is_object()) continue;
    const std::string before = json_text_field(message, "id");
    _ensure_message_id(message);
    added = added || json_text_field(message, "id") != before;
  }
  return added;
}

// ---- shared queries --------------------------------------------------------

std::string OrganizerSessionService::_planning_stage_for(const PendingPlan& plan) { return planning_stage_for(plan); }

bool OrganizerSessionService::_directory_changed(OrganizerSession& session) {
  std::set<std::string> scanned;
  for (const auto& entry : scan_entries_from_lines(session.scan_lines)) {
    const std::string path = normalize_relpath(entry.source_relpath);
    if (!path.empty()) scanned.insert(path);
  }
  if (scanned.empty()) return false;
  if (!scope_reader_) throw lookup_failure("SCAN_SCOPE_NOT_WIRED");
  std::set<std::string> current;
  for (const auto& entry : scan_entries_from_lines(scope_reader_->current_scope_scan_lines(session))) {
    const std::string path = normalize_relpath(entry.source_relpath);
    if (!path.empty()) current.insert(path);
  }
  return scanned != current;
}

int OrganizerSessionService::_count_visible_entries(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) throw lookup_failure("DIRECTORY_UNREADABLE", folder.string() + ": " + ec.message());
  int count = 0;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) throw lookup_failure("DIRECTORY_UNREADABLE", folder.string() + ": " + ec.message());
    const std::string name = it->path().filename().string();
    if (!name.empty() && name[0] != '.') ++count;
  }
  if (ec) throw lookup_failure("DIRECTORY_UNREADABLE", folder.string() + ": " + ec.message());
  return count;
}

std::optional<std::string> OrganizerSessionService::_latest_execution_id(const std::string& folder) {
  if (!execution_history_) return std::nullopt;
  return execution_history_->latest_execution_id(folder);
}

// ---- strategy --------------------------------------------------------------

Json OrganizerSessionService::_strategy_selection(OrganizerSession& session) {
  _reconcile_session_strategy_fields(session);
  const std::string method = trim(session.organize_method).empty()
                                 ? organize::organize_method_for_organize_mode(session.organize_mode)
                                 : session.organize_method;
  const std::string normalized_method = _normalize_organize_method(method);
  Json directories = Json::array();
  for (const auto& dir : session.selected_target_directories) directories.push_back(dir);
  Json details = Json::array();
  for (const auto& detail : _target_directory_details_for_session(session)) details.push_back(detail.to_dict());
  const auto placement = TargetResolver::placement_payload(session.placement);
  return Json{{"template_id", session.strategy_template_id},
              {"task_type", organize_method_of(normalized_method) == OrganizeMethod::ExistingCategories
                                ? "organize_into_existing"
                                : "organize_full_directory"},
              {"organize_method", normalized_method},
              {"organize_mode", _normalize_organize_mode(session.organize_mode)},
              {"destination_index_depth", _normalize_destination_index_depth(Json(session.destination_index_depth))},
              {"language", session.language},
              {"density", session.density},
              {"prefix_style", session.prefix_style},
              {"caution_level", session.caution_level},
              {"output_dir", trim(session.output_dir)},
              {"target_profile_id", trim(session.target_profile_id)},
              {"target_directories", directories},
              {"target_directory_details", details},
              {"new_directory_root", trim(placement.new_directory_root)},
              {"review_root", trim(placement.review_root)},
              {"note", session.strategy_note}};
}

Json OrganizerSessionService::_strategy_runtime_summary(OrganizerSession& session) {
  const Json normalized = organize::StrategyCatalog::embedded().normalize_strategy_selection(_strategy_selection(session));
  Json summary = Json::object();
  for (const char* key : {"template_id", "template_label", "task_type", "task_type_label", "organize_method",
                          "destination_index_depth", "output_dir", "target_profile_id", "target_directories",
                          "target_directory_details", "new_directory_root", "review_root", "caution_level",
                          "caution_level_label", "note"}) {
    summary[key] = normalized.contains(key) ? normalized[key] : Json(nullptr);
  }
  return summary;
}

std::string OrganizerSessionService::_strategy_prompt_fragment(OrganizerSession& session) {
  return organize::StrategyCatalog::embedded().build_strategy_prompt_fragment(_strategy_selection(session));
}

// ---- session inputs --------------------------------------------------------

std::string OrganizerSessionService::_normalize_organize_mode(const std::optional<std::string>& mode) {
  return mode && to_lower_ascii(trim(*mode)) == "incremental" ? "incremental" : "initial";
}

std::string OrganizerSessionService::_normalize_organize_method(const std::optional<std::string>& method) {
  return organize_method_name(organize_method_of(method.value_or("")));
}

bool OrganizerSessionService::_reconcile_session_strategy_fields(OrganizerSession& session) {
  bool changed = false;
  const std::string mode = _normalize_organize_mode(session.organize_mode);
  if (mode != session.organize_mode) {
    session.organize_mode = mode;
    changed = true;
  }
  const std::string method = organize_method_name(mode == "incremental" ? OrganizeMethod::ExistingCategories
                                                                         : OrganizeMethod::NewStructure);
  if (_normalize_organize_method(session.organize_method) != method) {
    session.organize_method = method;
    changed = true;
  }
  return changed;
}

std::vector<SourceCollectionItem> OrganizerSessionService::_normalize_source_collection(
    const std::vector<SourceCollectionItem>& sources) {
  std::vector<SourceCollectionItem> result;
  std::vector<std::string> keys;
  for (const auto& source : sources) {
    if ((source.source_type != "file" && source.source_type != "directory") || trim(source.path).empty()) continue;
    SourceCollectionItem item = source;
    if (item.source_type == "directory") item.directory_mode = item.normalized_directory_mode();
    const std::string key = item.source_type + "\n" + folder_key(trim(item.path));
    auto it = std::find(keys.begin(), keys.end(), key);
    if (it != keys.end()) {
      result.erase(result.begin() + (it - keys.begin()));
      keys.erase(it);
    }
    keys.push_back(key);
    result.push_back(std::move(item));
  }
  return result;
}

std::vector<SourceCollectionItem> OrganizerSessionService::_normalize_source_collection(const Json& sources) {
  std::vector<SourceCollectionItem> read;
  if (sources.is_array()) {
    for (const auto& entry : sources) {
      if (!entry.is_object()) continue;
      try {
        if (auto item = SourceCollectionItem::from_dict(entry)) read.push_back(*item);
      } catch (const ServiceError&) {
        // an entry of the wrong shape is dropped like any unreadable one
      }
    }
  }
  return _normalize_source_collection(read);
}

namespace {

// Keeps the later of two entries with the same folder key, at its place.
template <typename T, typename KeyOf>
std::vector<T> dedupe_by_folder(const std::vector<T>& items, KeyOf key_of) {
  std::vector<T> result;
  std::vector<std::string> keys;
  for (const auto& item : items) {
    const std::string key = folder_key(key_of(item));
    auto it = std::find(keys.begin(), keys.end(), key);
    if (it != keys.end()) {
      result.erase(result.begin() + (it - keys.begin()));
      keys.erase(it);
    }
    keys.push_back(key);
    result.push_back(item);
  }
  return result;
}

}  // namespace

std::vector<std::string> OrganizerSessionService::_normalize_target_directories(
    const std::vector<std::string>& directories) {
  std::vector<std::string> cleaned;
  for (const auto& dir : directories) {
    if (!trim(dir).empty()) cleaned.push_back(trim(dir));
  }
  return dedupe_by_folder(cleaned, [](const std::string& dir) { return dir; });
}

std::vector<TargetProfileDirectory> OrganizerSessionService::_normalize_target_directory_details(
    const std::vector<TargetProfileDirectory>& details) {
  std::vector<TargetProfileDirectory> cleaned;
  for (const auto& detail : details) {
    if (trim(detail.path).empty()) continue;
    TargetProfileDirectory copy;
    copy.path = trim(detail.path);
    copy.label = trim(detail.label);
    copy.description = trim(detail.description);
    cleaned.push_back(copy);
  }
  return dedupe_by_folder(cleaned, [](const TargetProfileDirectory& d) { return d.path; });
}

int OrganizerSessionService::_normalize_destination_index_depth(const Json& value) {
  auto number = json_int(value);
  if (!number || *number == 0) return 2;
  return static_cast<int>(std::clamp<std::int64_t>(*number, 1, 3));
}

std::vector<TargetProfileDirectory> OrganizerSessionService::_target_directory_details_for_session(
    const OrganizerSession& session) {
  auto stored = _normalize_target_directory_details(session.selected_target_directory_details);
  if (!stored.empty()) return stored;
  if (!session.selected_target_directories.empty()) {
    return _resolve_target_directory_details(session.target_profile_id, session.selected_target_directories, {});
  }
  return {};
}

std::vector<TargetProfileDirectory> OrganizerSessionService::_resolve_target_directory_details(
    const std::string& profile_id, const std::vector<std::string>& directories,
    const std::vector<TargetProfileDirectory>& details) {
  auto explicit_details = _normalize_target_directory_details(details);
  if (!explicit_details.empty()) return explicit_details;
  const auto dirs = _normalize_target_directories(directories);
  const std::string id = trim(profile_id);
  std::optional<TargetProfile> profile;
  if (!id.empty()) profile = target_profiles_->get(id);
  if (dirs.empty()) {
    if (id.empty() || !profile) return {};
    return _normalize_target_directory_details(profile->directories);
  }
  std::map<std::string, TargetProfileDirectory> by_key;
  if (profile) {
    for (const auto& d : _normalize_target_directory_details(profile->directories)) by_key[folder_key(d.path)] = d;
  }
  std::vector<TargetProfileDirectory> result;
  for (const auto& dir : dirs) {
    TargetProfileDirectory detail;
    detail.path = dir;
    if (auto it = by_key.find(folder_key(dir)); it != by_key.end()) {
      detail.label = it->second.label;
      detail.description = it->second.description;
    }
    result.push_back(detail);
  }
  return result;
}

std::string OrganizerSessionService::_session_title_for(const OrganizerSession& session) {
  const auto& sources = session.source_collection;
  if (sources.empty()) {
    const std::string folder = slashes(session.target_dir);
    std::string name = last_path_component(normalize_relpath(folder));
    if (name.empty()) name = session.target_dir;
    if (is_drive_root_text(trim(name))) return std::string(1, static_cast<char>(std::toupper(trim(name)[0]))) + ":\\";
    return name;
  }
  const std::string first = display_name_of_path(sources.front().path);
  if (sources.size() == 1) return first;
  return first + " 等 " + std::to_string(sources.size()) + " 项";
}

fs::path OrganizerSessionService::_derive_session_root_dir(const std::vector<SourceCollectionItem>& sources,
                                                           const std::string& output_dir) {
  if (!trim(output_dir).empty()) return resolve_folder(trim(output_dir));
  std::vector<fs::path> roots;
  for (const auto& source : sources) {
    if (!trim(source.path).empty()) roots.push_back(workspace_root_of(source));
  }
  if (roots.empty()) throw invalid_input("SOURCES_REQUIRED");
  if (roots.size() == 1) return roots.front();
  auto as_folder = [](const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec) ? p : p.parent_path();
  };
  fs::path candidate = as_folder(roots.front());
  for (std::size_t i = 1; i < roots.size(); ++i) {
    const fs::path other = as_folder(roots[i]);
    while (!key_is_inside(folder_key(candidate.string()), folder_key(other.string())) &&
           candidate != candidate.parent_path()) {
      candidate = candidate.parent_path();
    }
  }
  return resolve_folder(candidate.string());
}

std::string OrganizerSessionService::_task_phase_for_stage(const std::string& stage) {
  return task_phase_for_stage(stage);
}

void OrganizerSessionService::_ensure_safe_placement(const std::string& output_dir,
                                                     const std::string& new_directory_root,
                                                     const std::string& review_root,
                                                     const std::vector<std::string>& target_directories) const {
  folder_safety_.ensure_safe_destination(output_dir);
  folder_safety_.ensure_safe_destination(new_directory_root);
  folder_safety_.ensure_safe_destination(review_root);
  for (const auto& dir : target_directories) folder_safety_.ensure_safe_destination(dir);
  TargetResolver::validate_review_root_safety(new_directory_root, review_root, target_directories);
}

// ---- planner item lookups --------------------------------------------------

Json OrganizerSessionService::_session_planner_items(const OrganizerSession& session) {
  return source_manager_->session_planner_items(session);
}

std::map<std::string, Json> OrganizerSessionService::_planner_items_by_id(const OrganizerSession& session) {
  std::map<std::string, Json> by_id;
  for (const auto& item : _session_planner_items(session)) {
    const std::string id = trim(json_text_field(item, "planner_id"));
    if (!id.empty()) by_id[id] = item;
  }
  return by_id;
}

std::map<std::string, Json> OrganizerSessionService::_planner_items_by_source(const OrganizerSession& session) {
  std::map<std::string, Json> by_source;
  for (const auto& item : _session_planner_items(session)) {
    const std::string path = slashes(json_text_field(item, "source_relpath"));
    if (!path.empty()) by_source[path] = item;
  }
  return by_source;
}

std::string OrganizerSessionService::_planner_id_for_source(const OrganizerSession& session,
                                                            const std::string& relpath) {
  const std::string wanted = slashes(relpath);
  for (const auto& item : _session_planner_items(session)) {
    if (slashes(json_text_field(item, "source_relpath")) == wanted) return json_text_field(item, "planner_id");
  }
  return wanted;
}

std::optional<std::string> OrganizerSessionService::_planner_source_for_item_id(const OrganizerSession& session,
                                                                                const std::string& item_id) {
  const std::string id = trim(item_id);
  if (id.empty()) return std::nullopt;
  const Json items = _session_planner_items(session);
  for (const auto& item : items) {
    if (trim(json_text_field(item, "planner_id")) == id) {
      const std::string path = slashes(json_text_field(item, "source_relpath"));
      return path.empty() ? std::nullopt : std::optional<std::string>(path);
    }
  }
  const std::string as_path = slashes(id);
  for (const auto& item : items) {
    if (slashes(json_text_field(item, "source_relpath")) == as_path) return as_path;
  }
  return std::nullopt;
}

std::string OrganizerSessionService::_target_dir_for_move(const std::string& move_target) {
  std::string text = move_target;
  std::replace(text.begin(), text.end(), '\\', '/');
  auto b = text.find_first_not_of('/');
  if (b == std::string::npos) return {};
  auto e = text.find_last_not_of('/');
  text = text.substr(b, e - b + 1);
  auto slash = text.rfind('/');
  return slash == std::string::npos ? std::string() : text.substr(0, slash);
}

std::string OrganizerSessionService::_detect_entry_type(const fs::path& folder, const std::string& entry_name) {
  const fs::path path = resolve_folder((folder / entry_name).string());
  std::error_code ec;
  auto status = fs::status(path, ec);
  if (ec || !fs::exists(status)) return {};
  return fs::is_directory(status) ? "dir" : "file";
}

// ---- the organise task -----------------------------------------------------

PendingPlan OrganizerSessionService::_pending_plan_from_session(const OrganizerSession& session) const {
  if (session.pending_plan && !session.pending_plan->is_empty()) return session.pending_plan->to_plan();
  PendingPlan plan;
  plan.user_constraints = session.user_constraints;
  return plan;
}

std::vector<SourceRef> OrganizerSessionService::_source_refs_from_session(const OrganizerSession& session) {
  const auto sources = _normalize_source_collection(session.source_collection);
  const auto aliases = source_alias_map_for_items(sources);
  auto origin = [&](const std::string& relpath) {
    return origin_for_source_relpath(session.target_dir, relpath, sources, aliases).first;
  };
  std::vector<SourceRef> refs;
  const Json items = _session_planner_items(session);
  if (items.is_array() && !items.empty()) {
    for (const auto& item : items) {
      const std::string path = slashes(json_text_field(item, "source_relpath"));
      if (path.empty()) continue;
      SourceRef ref;
      ref.ref_id = json_text_field(item, "planner_id").empty() ? path : json_text_field(item, "planner_id");
      ref.display_name = json_text_field(item, "display_name").empty() ? last_path_component(path)
                                                                        : json_text_field(item, "display_name");
      ref.entry_type = json_text_field(item, "entry_type");
      ref.origin = origin(path);
      ref.relpath = path;
      ref.suggested_purpose = json_text_field(item, "suggested_purpose");
      ref.content_summary = json_text_field(item, "summary");
      if (const Json* c = json_field(item, "confidence"); c && c->is_number()) ref.confidence = c->get<double>();
      ref.ext = json_text_field(item, "ext").empty() ? entry_extension(path) : json_text_field(item, "ext");
      refs.push_back(ref);
    }
    return refs;
  }
  const auto entries = scan_entries_from_lines(session.scan_lines);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& entry = entries[i];
    const std::string path = slashes(entry.source_relpath);
    if (path.empty()) continue;
    SourceRef ref;
    ref.ref_id = format_id('F', static_cast<std::int64_t>(i + 1));
    ref.display_name = entry.display_name.empty() ? last_path_component(path) : entry.display_name;
    ref.entry_type = entry.entry_type;
    ref.origin = origin(path);
    ref.relpath = path;
    ref.suggested_purpose = entry.suggested_purpose;
    ref.content_summary = entry.summary;
    ref.confidence = entry.confidence;
    ref.ext = entry.ext.empty() ? entry_extension(path) : entry.ext;
    refs.push_back(ref);
  }
  return refs;
}

std::optional<std::string> OrganizerSessionService::_plan_folder_real_path(OrganizerSession& session,
                                                                           const std::string& move_target) {
  const bool absolute = target_paths::is_absolute_target_path(move_target);
  if (_normalize_organize_mode(session.organize_mode) == "incremental") {
    // Only the folders the user chose, named as chosen or as their path.
    const std::string folder = absolute ? fs::path(slashes(move_target)).parent_path().generic_string()
                                        : _target_dir_for_move(move_target);
    if (!absolute && target_paths::is_outside_relative_target(folder)) return std::nullopt;
    if (absolute && !is_absolute_folder_text(folder)) return std::nullopt;
    const Json selection = target_manager_->incremental_selection_snapshot(session);
    if (!target_resolver_->validate_incremental_target_dir(session, folder, &selection)) return std::nullopt;
    return target_resolver_->resolve_target_real_path(session, folder);
  }
  if (absolute) return std::nullopt;
  return target_paths::contained_real_path(target_resolver_->placement_base(session), _target_dir_for_move(move_target));
}

IdRegistry OrganizerSessionService::_build_id_registry(OrganizerSession& session, const PendingPlan* plan) {
  IdRegistry registry = session.id_registry_state ? IdRegistry(*session.id_registry_state) : IdRegistry();
  for (const auto& ref : _source_refs_from_session(session)) registry.register_source(ref);
  std::vector<TargetSlot> ordered;
  std::set<std::string> seen;
  collect_depth_first(target_manager_->target_slots_from_session(session), ordered, seen);
  for (const auto& slot : ordered) registry.register_target(slot);
  if (plan) {
    for (const auto& move : plan->moves) {
      const std::string folder = _target_dir_for_move(move.target);
      if (folder.empty() || folder == REVIEW_SLOT_ID) continue;
      auto real = _plan_folder_real_path(session, move.target);
      if (!real) continue;  // a folder outside the placement base never becomes a slot
      const std::int64_t parts = static_cast<std::int64_t>(std::count(folder.begin(), folder.end(), '/')) + 1;
      std::string name = last_path_component(folder);
      registry.ensure_target(name.empty() ? folder : name, *real, std::max<std::int64_t>(parts - 1, 0),
                             !registry.target_for_real_path(*real).has_value());
    }
  }
  session.id_registry_state = registry.to_state();
  return registry;
}

std::vector<MappingEntry> OrganizerSessionService::_mapping_entries_from_plan(OrganizerSession& session,
                                                                             const PendingPlan& plan,
                                                                             IdRegistry& registry) {
  const auto by_source = _planner_items_by_source(session);
  std::vector<MappingEntry> entries;
  for (const auto& move : plan.moves) {
    const std::string source = slashes(move.source);
    if (source.empty()) continue;
    auto ref = registry.source_for_relpath(source);
    if (!ref) continue;
    MappingEntry entry;
    entry.source_ref_id = ref->ref_id;
    const std::string folder = _target_dir_for_move(move.target);
    if (folder.empty()) {
      entry.status = "skipped";
    } else if (folder == REVIEW_SLOT_ID) {
      entry.target_slot_id = REVIEW_SLOT_ID;
      entry.status = "review";
    } else if (auto real = _plan_folder_real_path(session, move.target)) {
      const std::int64_t parts = static_cast<std::int64_t>(std::count(folder.begin(), folder.end(), '/')) + 1;
      const std::string name = last_path_component(folder);
      entry.target_slot_id = registry
                                 .ensure_target(name.empty() ? folder : name, *real, std::max<std::int64_t>(parts - 1, 0),
                                                !registry.target_for_real_path(*real).has_value())
                                 .slot_id;
      entry.status = "assigned";
    } else {
      // A folder the plan may not use: the item waits in the review area.
      entry.target_slot_id = REVIEW_SLOT_ID;
      entry.status = "unresolved";
    }
    if (std::find(plan.unresolved_items.begin(), plan.unresolved_items.end(), source) != plan.unresolved_items.end()) {
      entry.status = "unresolved";
    }
    if (auto it = by_source.find(source); it != by_source.end()) {
      entry.reason = json_text_field(it->second, "suggested_purpose");
    }
    entry.confidence = ref->confidence;
    entries.push_back(entry);
  }
  return entries;
}

std::pair<OrganizeTask, IdRegistry> OrganizerSessionService::_build_organize_task(OrganizerSession& session,
                                                                                 const PendingPlan* plan) {
  const PendingPlan active = plan ? *plan : _pending_plan_from_session(session);
  const bool incremental = _normalize_organize_mode(session.organize_mode) == "incremental";
  OrganizeTask task;
  if (session.task_state) {
    task = session.task_state->to_task(session.session_id);
  } else {
    task.task_id = session.session_id;
  }
  task.user_constraints.clear();
  if (task.sources.empty()) task.sources = _source_refs_from_session(session);
  if (task.sources.empty()) {
    const auto sources = _normalize_source_collection(session.source_collection);
    const auto aliases = source_alias_map_for_items(sources);
    for (std::size_t i = 0; i < active.moves.size(); ++i) {
      const std::string source = slashes(active.moves[i].source);
      if (source.empty()) continue;
      SourceRef ref;
      ref.ref_id = format_id('F', static_cast<std::int64_t>(i + 1));
      ref.display_name = last_path_component(source);
      ref.entry_type = "file";
      ref.origin = origin_for_source_relpath(session.target_dir, source, sources, aliases).first;
      ref.relpath = source;
      ref.ext = entry_extension(source);
      task.sources.push_back(ref);
    }
  }
  if (incremental || task.targets.empty()) task.targets = target_manager_->target_slots_from_session(session);
  if (task.sources.empty()) {
    OrganizeTask fresh;
    fresh.task_id = session.session_id;
    fresh.sources = _source_refs_from_session(session);
    fresh.targets = target_manager_->target_slots_from_session(session);
    task = fresh;
  }
  if (planning_) {
    // Incremental sessions may only use the folders the user chose.
    task = planning_->apply_pending_plan(task, active, target_resolver_->placement_base(session), incremental);
  }
  task.strategy = _strategy_selection(session);
  task.user_constraints = session.user_constraints;
  task.phase = _task_phase_for_stage(session.stage);

  IdRegistry registry = _build_id_registry(session, &active);

  std::set<std::string> known_ids;
  for (const auto& source : registry.list_sources()) known_ids.insert(source.ref_id);
  for (const auto& source : task.sources) {
    if (!known_ids.count(source.ref_id) && !registry.source_for_relpath(source.relpath)) {
      registry.register_source(source);
    }
  }
  std::map<std::string, std::string> renamed_sources;
  for (auto& source : task.sources) {
    if (auto known = registry.source_for_relpath(source.relpath); known && known->ref_id != source.ref_id) {
      renamed_sources[source.ref_id] = known->ref_id;
      source.ref_id = known->ref_id;
    }
  }
  std::map<std::string, std::string> renamed_slots;
  rename_slot_ids(task.targets, registry, renamed_slots);
  for (auto& mapping : task.mappings) {
    if (auto it = renamed_sources.find(mapping.source_ref_id); it != renamed_sources.end()) {
      mapping.source_ref_id = it->second;
    }
    if (auto it = renamed_slots.find(mapping.target_slot_id); it != renamed_slots.end()) {
      mapping.target_slot_id = it->second;
    }
  }
  if (task.sources.empty()) task.sources = registry.list_sources();
  if (task.targets.empty()) task.targets = registry.list_targets();
  if (task.mappings.empty()) task.mappings = _mapping_entries_from_plan(session, active, registry);
  // Everything registered here is kept, so ids stay stable between builds.
  session.id_registry_state = registry.to_state();
  return {std::move(task), std::move(registry)};
}

// ---- PlanningHost ----------------------------------------------------------

OrganizeTask OrganizerSessionService::build_organize_task(OrganizerSession& session, const PendingPlan* plan) {
  return _build_organize_task(session, plan).first;
}

Json OrganizerSessionService::strategy_selection(OrganizerSession& session) { return _strategy_selection(session); }

Json OrganizerSessionService::target_directory_details(const OrganizerSession& session) {
  Json list = Json::array();
  for (const auto& detail : _target_directory_details_for_session(session)) list.push_back(detail.to_dict());
  return list;
}

Json OrganizerSessionService::incremental_selection_snapshot(const OrganizerSession& session) {
  return target_manager_->incremental_selection_snapshot(session);
}

Json OrganizerSessionService::source_collection_entry_context(const OrganizerSession& session) {
  if (!scope_reader_) return Json::object();
  return scope_reader_->source_collection_entry_context(session);
}

bool OrganizerSessionService::rebuild_planner_items(OrganizerSession& session, const std::string& scan_lines) {
  return source_manager_->ensure_planner_items(session, &scan_lines);
}

Json OrganizerSessionService::build_source_tree_entries(const OrganizerSession& session, bool with_planner_items) {
  return source_manager_->build_source_tree_entries(
      session.target_dir, session.scan_lines, with_planner_items ? _session_planner_items(session) : Json::array(),
      &session);
}

Json OrganizerSessionService::target_slot_payloads_from_task(const OrganizerSession& session,
                                                             const OrganizeTask& task) {
  Json list = Json::array();
  for (const auto& payload : target_manager_->target_slot_payloads_from_task(session, task)) {
    list.push_back(payload.to_dict());
  }
  return list;
}

std::string OrganizerSessionService::_normalized_target_directory(OrganizerSession& session, const PendingPlan& plan,
                                                                  const std::optional<std::string>& target_dir,
                                                                  const std::optional<std::string>& target_slot,
                                                                  bool move_to_review) {
  return target_resolver_->normalized_target(session, plan, target_dir, target_slot, move_to_review).normalized_dir;
}

std::vector<TargetSlot> OrganizerSessionService::_target_slots_from_session(const OrganizerSession& session) {
  return target_manager_->target_slots_from_session(session);
}

std::string OrganizerSessionService::resolve_target_real_path(const OrganizerSession& session,
                                                              const std::string& directory) {
  return target_resolver_->resolve_target_real_path(session, directory);
}

}  // namespace quorvane
