/*
 * Gives source paths F-numbers and target folders D-numbers that stay the same across save and
 * load. Each side keeps a path-to-identifier table with a counter, which is what the state stores,
 * and apart from it the full records registered since construction. A loaded path therefore has
 * its identifier before it has a record; registering the path again joins the two. Registration
 * settles which identifier a path gets, and the resolve methods turn a registered identifier back
 * into a file system path. Nothing here locks, so callers must not change one registry from
 * several threads at once.
 */
#include "backend/app/sessions/id_registry.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "backend/shared/core/json_parse.h"
#include "backend/shared/core/text.h"
#include "backend/shared/errors.h"
#include "backend/shared/json_readers.h"
#include "backend/shared/path_utils.h"
#include "backend/shared/record_fields.h"

namespace quorvane {

// Reads the number of an identifier such as "F012" (12), with the letter in either case. Zero
// means "not an identifier of this kind", so callers can test for it; "F", "D012" read as a source
// and "F1x" all give 0.
std::int64_t id_number(std::string_view id, char letter) {
  std::string text = record::trim(std::string(id));
  if (text.size() < 2) return 0;
  if (!starts_with_icase(text, std::string_view(&letter, 1))) return 0;
  std::int64_t value = 0;
  for (std::size_t i = 1; i < text.size(); ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return 0;
    value = value * 10 + (c - '0');
    // Checked after every digit, so the value is within the limit before the next multiplication.
    if (value > kMaxIdNumber) return 0;  // absurd; never overflows
  }
  return value;
}

std::int64_t source_id_number(std::string_view id) { return id_number(id, 'F'); }
std::int64_t target_slot_number(std::string_view id) { return id_number(id, 'D'); }

// Pads to at least three digits and never cuts: 7 gives "F007" and 1234 gives "F1234". A negative
// number is written as 0.
std::string format_id(char letter, std::int64_t number) {
  std::string digits = std::to_string(number < 0 ? 0 : number);
  if (digits.size() < 3) digits.insert(0, 3 - digits.size(), '0');
  return std::string(1, letter) + digits;
}

// The key form of both tables. Loading, registering and looking up all go through it, so a path
// written with a trailing slash finds the same entry as one without.
std::string normalize_registry_path(std::string_view path) { return strip_trailing_slashes(normalize_path(path)); }

// ---- state -----------------------------------------------------------------

namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

// Reads one path table, dropping entries whose path or identifier is blank. Two stored keys can
// become the same path once normalised; the later identifier then wins but keeps the position of
// the first, so paths in the result are unique.
Entries read_entries(const Json& data, const char* key) {
  Entries out;
  const Json* m = json_field(data, key);
  if (!m || !m->is_object()) return out;
  std::unordered_map<std::string, std::size_t> index;
  for (auto it = m->begin(); it != m->end(); ++it) {
    std::string k = normalize_registry_path(it.key());
    std::string v = record::trim(json_text(it.value()));
    if (k.empty() || v.empty()) continue;
    auto found = index.find(k);
    if (found != index.end()) {
      out[found->second].second = v;
    } else {
      index.emplace(k, out.size());
      out.emplace_back(k, v);
    }
  }
  return out;
}

// A counter that is missing, not an integer or below 1 starts again at 1. This cannot bring a used
// identifier back, because hand_out skips those still carried by a path.
std::int64_t read_counter(const Json& data, const char* key) {
  const Json* v = json_field(data, key);
  if (!v) return 1;
  auto n = json_int(*v);
  if (!n || *n < 1) return 1;
  // One past the limit is where the counter stands once the largest readable identifier is
  // registered.
  return std::min<std::int64_t>(*n, kMaxIdNumber + 1);
}

// Appended: the entries' paths are unique (read_entries, Side::set).
Json entries_json(const Entries& entries) {
  Json out = Json::object();
  for (const auto& [k, v] : entries) append_member(out, k, v);
  return out;
}

}  // namespace

Json IdRegistryState::to_dict() const {
  Json j = Json::object();
  j["source_ids_by_relpath"] = entries_json(source_ids_by_relpath);
  j["target_ids_by_real_path"] = entries_json(target_ids_by_real_path);
  j["next_source_number"] = std::max<std::int64_t>(1, next_source_number);
  j["next_target_number"] = std::max<std::int64_t>(1, next_target_number);
  return j;
}

// Only data that is not an object is refused; a missing table reads as empty and a missing counter
// as 1.
std::optional<IdRegistryState> IdRegistryState::from_dict(const Json& data) {
  if (!data.is_object()) return std::nullopt;
  IdRegistryState s;
  s.source_ids_by_relpath = read_entries(data, "source_ids_by_relpath");
  s.target_ids_by_real_path = read_entries(data, "target_ids_by_real_path");
  s.next_source_number = read_counter(data, "next_source_number");
  s.next_target_number = read_counter(data, "next_target_number");
  return s;
}

// ---- registry sides ---------------------------------------------------------

const std::string* IdRegistry::Side::id_for(const std::string& path) const {
  auto it = by_path.find(path);
  return it == by_path.end() ? nullptr : &entries[it->second].second;
}

// Keeps three things in step: the entry, its index in by_path and the count in id_uses of how many
// paths carry each identifier. A count that falls to 0 is removed, since carries tests only for
// presence.
void IdRegistry::Side::set(const std::string& path, const std::string& id) {
  auto it = by_path.find(path);
  if (it != by_path.end()) {
    auto& old = entries[it->second].second;
    if (old == id) return;
    if (--id_uses[old] == 0) id_uses.erase(old);
    old = id;
  } else {
    by_path.emplace(path, entries.size());
    entries.emplace_back(path, id);
  }
  ++id_uses[id];
}

void IdRegistry::Side::erase(const std::string& path) {
  auto it = by_path.find(path);
  if (it == by_path.end()) return;
  // Copied because the entry that holds it is erased below.
  const std::string id = entries[it->second].second;
  if (--id_uses[id] == 0) id_uses.erase(id);
  entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(it->second));
  // Every entry after the erased one has moved down a place, so the stored indexes are built anew.
  // The cost grows with the whole table.
  by_path.clear();
  for (std::size_t i = 0; i < entries.size(); ++i) by_path.emplace(entries[i].first, i);
}

bool IdRegistry::Side::carries(const std::string& id) const { return id_uses.count(id) > 0; }

// Tells whether a path other than this one carries the identifier, by taking the path's own use
// off the count. With F001 on two paths the count is 2, and for either of them 2 > 1 holds.
bool IdRegistry::Side::carried_elsewhere(const std::string& id, const std::string& path) const {
  auto it = id_uses.find(id);
  if (it == id_uses.end()) return false;
  const std::string* own = id_for(path);
  std::size_t own_use = (own && *own == id) ? 1 : 0;
  return it->second > own_use;
}

template <typename Record>
const Record* IdRegistry::Registered<Record>::find(const std::string& id) const {
  auto it = by_id.find(id);
  return it == by_id.end() ? nullptr : &items[it->second];
}

// A known identifier has its record replaced in place, so the lists keep the order of first
// registration.
template <typename Record>
void IdRegistry::Registered<Record>::put(const std::string& id, Record record) {
  auto it = by_id.find(id);
  if (it != by_id.end()) {
    items[it->second] = std::move(record);
  } else {
    by_id.emplace(id, items.size());
    items.push_back(std::move(record));
  }
}

// Goes through set instead of copying the entries, so that the index and the use counts are built
// too.
IdRegistry::Side IdRegistry::side_from(const Entries& entries, std::int64_t next) {
  Side side;
  for (const auto& [k, v] : entries) side.set(k, v);
  side.next_number = std::max<std::int64_t>(1, next);
  return side;
}

// Takes the next number that neither a registered record nor a stored path uses. With the counter
// at 3 and F003 carried by a path, it returns F004 and leaves the counter at 5.
template <typename Record>
std::string IdRegistry::hand_out(Side& side, const Registered<Record>& registered, char letter) {
  for (;;) {
    std::string id = format_id(letter, side.next_number);
    ++side.next_number;
    if (!registered.find(id) && !side.carries(id)) return id;
  }
}

// ---- registry ---------------------------------------------------------------

IdRegistry::IdRegistry(IdRegistryState state)
    : sources_side_(side_from(state.source_ids_by_relpath, state.next_source_number)),
      targets_side_(side_from(state.target_ids_by_real_path, state.next_target_number)) {}

IdRegistry IdRegistry::from_state(const Json& data) {
  auto state = IdRegistryState::from_dict(data);
  return state ? IdRegistry(std::move(*state)) : IdRegistry();
}

// The identifier stored for the path wins over the one the caller brings. If two stored paths
// share F001, the first to register gets a new identifier, which lowers the count to 1, and the
// second then keeps F001.
SourceRef IdRegistry::register_source(const SourceRef& source) {
  const std::string path = normalize_registry_path(source.relpath);
  const std::string* persisted = sources_side_.id_for(path);
  std::string candidate = persisted ? *persisted : record::trim(source.ref_id);
  const std::int64_t number = source_id_number(candidate);
  bool fresh = candidate.empty() || sources_side_.carried_elsewhere(candidate, path);
  // A path new to the registry never takes a number below the counter, nor
  // an identifier that is not an F-number at all.
  if (!persisted && (number == 0 || number < sources_side_.next_number)) fresh = true;
  if (const SourceRef* other = sources_.find(candidate); other && other->relpath != path) fresh = true;
  if (fresh) candidate = hand_out(sources_side_, sources_, 'F');

  SourceRef copy = source;
  copy.ref_id = candidate;
  copy.relpath = path;
  sources_.put(candidate, copy);
  sources_side_.set(path, candidate);
  sources_side_.next_number = std::max(sources_side_.next_number, source_id_number(candidate) + 1);
  return copy;
}

// Unlike a source, a new target path may bring a number below the counter, as long as no other
// path holds it.
TargetSlot IdRegistry::register_target(const TargetSlot& slot) {
  const std::string path = normalize_registry_path(slot.real_path);
  const std::string* persisted = targets_side_.id_for(path);
  std::string candidate = persisted ? *persisted : record::trim(slot.slot_id);
  if (!persisted && target_slot_number(candidate) == 0) candidate.clear();
  // Applies only while no record is registered under the identifier. If D002 is stored for an old
  // path and the slot arrives with a new one, the old entry goes and D002 stays; once D002 is
  // registered elsewhere, the slot gets a new identifier.
  if (!persisted && !candidate.empty() && !targets_.find(candidate)) {
    // The identifier follows its directory to the new path.
    std::vector<std::string> old_paths;
    // Collected first, because erase changes the entries this loop walks over.
    for (const auto& [p, id] : targets_side_.entries)
      if (id == candidate && p != path) old_paths.push_back(p);
    for (const auto& p : old_paths) targets_side_.erase(p);
  }
  bool fresh = candidate.empty() || targets_side_.carried_elsewhere(candidate, path);
  if (const TargetSlot* other = targets_.find(candidate); other && other->real_path != path) fresh = true;
  if (fresh) candidate = hand_out(targets_side_, targets_, 'D');

  TargetSlot copy = slot;
  copy.slot_id = candidate;
  copy.real_path = path;
  targets_.put(candidate, copy);
  targets_side_.set(path, candidate);
  targets_side_.next_number = std::max(targets_side_.next_number, target_slot_number(candidate) + 1);
  return copy;
}

// A folder that is already registered is returned as it stands, and the name, depth and is_new
// passed in are ignored.
TargetSlot IdRegistry::ensure_target(const std::string& display_name, const std::string& real_path, std::int64_t depth,
                                     bool is_new) {
  if (auto existing = target_for_real_path(real_path)) return *existing;
  const std::string path = normalize_registry_path(real_path);
  TargetSlot slot;
  const std::string* persisted = targets_side_.id_for(path);
  slot.slot_id = persisted ? *persisted : hand_out(targets_side_, targets_, 'D');
  slot.display_name = display_name;
  slot.real_path = path;
  slot.depth = depth;
  slot.is_new = is_new;
  return register_target(slot);
}

// Empty also for a path that has a stored identifier but whose record has not been registered
// since loading.
std::optional<SourceRef> IdRegistry::source_for_relpath(std::string_view relpath) const {
  const std::string* id = sources_side_.id_for(normalize_registry_path(relpath));
  if (!id) return std::nullopt;
  const SourceRef* s = sources_.find(*id);
  return s ? std::optional<SourceRef>(*s) : std::nullopt;
}

std::optional<TargetSlot> IdRegistry::target_for_real_path(std::string_view real_path) const {
  const std::string* id = targets_side_.id_for(normalize_registry_path(real_path));
  if (!id) return std::nullopt;
  const TargetSlot* t = targets_.find(*id);
  return t ? std::optional<TargetSlot>(*t) : std::nullopt;
}

std::vector<SourceRef> IdRegistry::list_sources() const { return sources_.items; }
std::vector<TargetSlot> IdRegistry::list_targets() const { return targets_.items; }

// Throws for an unknown identifier and for a path that split_relative_parts rejects. A source
// without a path inside its origin resolves to its absolute path directly.
std::filesystem::path IdRegistry::resolve_source(const std::string& ref_id) const {
  const SourceRef* s = sources_.find(ref_id);
  if (!s) throw lookup_failure("ID_NOT_REGISTERED", ref_id);
  if (s->path_in_origin().empty()) return s->absolute_path();
  auto parts = split_relative_parts(s->path_in_origin());
  if (!parts) throw invalid_input("SOURCE_PATH_OUTSIDE_ORIGIN", ref_id);
  std::filesystem::path result = s->absolute_path();
  // The item itself may be a link; the folders leading to it must not lead out.
  if (parts->size() > 1 && !is_inside(s->origin, result.parent_path()))
    throw invalid_input("SOURCE_PATH_OUTSIDE_ORIGIN", ref_id);
  return result;
}

// An empty file name gives the target folder itself; a name that normalize_source_name rejects is
// refused.
std::filesystem::path IdRegistry::resolve_target(const std::string& slot_id, const std::string& file_name) const {
  const TargetSlot* t = targets_.find(slot_id);
  if (!t) throw lookup_failure("ID_NOT_REGISTERED", slot_id);
  if (file_name.empty()) return std::filesystem::path(t->real_path);
  auto name = normalize_source_name(file_name);
  if (!name) throw invalid_input("TARGET_PATH_OUTSIDE_SLOT", slot_id);
  return std::filesystem::path(t->real_path) / *name;
}

// Saves only the tables and counters; the registered records are not part of the state.
IdRegistryState IdRegistry::to_state() const {
  IdRegistryState s;
  s.source_ids_by_relpath = sources_side_.entries;
  s.target_ids_by_real_path = targets_side_.entries;
  s.next_source_number = std::max<std::int64_t>(1, sources_side_.next_number);
  s.next_target_number = std::max<std::int64_t>(1, targets_side_.next_number);
  return s;
}

}  // namespace quorvane
