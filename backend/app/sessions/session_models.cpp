/*
 * Turns session records into JSON and back, and works out when that round trip would change
 * nothing that matters. The larger records have one lay_out template each, which feeds either
 * TreeOut, building a tree, or StreamOut, writing as it goes; ParallelOut takes the same calls for
 * the top level of a large session. OrganizerSession::read goes the other way: views first, then
 * the repairs for older records, then the fields, with the views filling gaps. as_read_back
 * predicts the result of writing and reading, so a change to a writer, a reader or a repair has to
 * be matched there.
 */
#include "backend/app/sessions/session_models.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <future>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <type_traits>
#include <unordered_set>

#include "backend/app/sessions/session_constants.h"
#include "backend/app/sessions/session_inputs.h"
#include "backend/app/sources/source_payloads.h"
#include "backend/app/sources/source_scope.h"
#include "backend/shared/clock.h"
#include "backend/shared/errors.h"
#include "backend/shared/path_utils.h"
#include "backend/shared/core/random_id.h"
#include "backend/shared/json_stream.h"
#include "backend/shared/record_lists.h"

namespace quorvane {

namespace rf = record;

std::string utc_now_iso() { return utc_timestamp(std::chrono::system_clock::now()); }

std::string new_hex_id() { return random_uuid_v4(false); }

namespace {

// A value that must be an object or null (stored "map or null").
Json object_or_null(const Json& d, const char* key) {
  const Json* v = rf::map(d, key);
  return v ? *v : Json();
}

// Both get methods pass a freshly written to_dict, which holds a key for each field even when the
// field is empty. A miss therefore means a wrong name and throws, where a null could be taken for
// an empty value.
Json field_of(const Json& dict, const std::string& key) {
  auto it = dict.find(key);
  if (it == dict.end()) throw std::out_of_range("not a field: " + key);
  return *it;
}

// Anything but "incremental" counts as a new structure, a blank mode included; " Incremental "
// still gives ExistingCategories because the text is trimmed and lowered first.
std::string method_of_mode(const std::string& mode) {
  return organize_method_name(rf::lower(rf::trim(mode)) == "incremental" ? OrganizeMethod::ExistingCategories
                                                                         : OrganizeMethod::NewStructure);
}

}  // namespace

// ---- sources and targets ----------------------------------------------------

std::string SourceCollectionItem::normalized_directory_mode() const {
  // A file answers "atomic" too, which is why is_atomic_directory tests the type as well. For a
  // directory a missing or unknown mode reads as "contents".
  if (source_type != "directory") return "atomic";
  return directory_mode && rf::lower(rf::trim(*directory_mode)) == "atomic" ? "atomic" : "contents";
}

bool SourceCollectionItem::is_atomic_directory() const {
  return source_type == "directory" && normalized_directory_mode() == "atomic";
}

// The writers below lay each record out once, for two kinds of output: a
// Json tree (to_dict) and a JsonStream (write_json, the session file).
namespace {

// A function-local static, built once and kept to the end of the program: json_or returns
// references to it, and ParallelOut may hold such a reference until its threads are done.
const Json& empty_array() {
  static const Json v = Json::array();
  return v;
}
const Json& empty_object() {
  static const Json v = Json::object();
  return v;
}
// Returns one of its arguments by reference, so the fallback must outlive the use. Null alone is
// replaced; a value of the wrong kind is passed on as it is, which is why as_read_back tests the
// kinds itself.
const Json& json_or(const Json& v, const Json& fallback) { return v.is_null() ? fallback : v; }

// Builds the object.
struct TreeOut {
  Json j;
  explicit TreeOut(std::size_t members) : j(rf::object_for(members)) {}
  void put(const char* key, const Json& v) { rf::put(j, key, v); }
  void put(const char* key, Json&& v) { rf::put(j, key, std::move(v)); }
  template <typename R>
  void put_records(const char* key, const std::vector<R>& list) {
    rf::put(j, key, rf::records_json(list));
  }
  template <typename F>
  void put_object(const char* key, std::size_t members, F&& fields) {
    // The fields go into a tree of their own, which is moved into place once it is full. StreamOut
    // hands its callback the same writer instead, so a callback has to write to the object it is
    // given and not to the outer one.
    TreeOut inner(members);
    fields(inner);
    rf::put(j, key, std::move(inner.j));
  }
};

// Writes the object to the stream as it goes.
struct StreamOut {
  JsonStream& s;
  void put(const char* key, const Json& v) {
    s.key(key);
    s.value(v);
  }
  // Defined further down, after the lay_out overloads, because it writes plan groups through
  // theirs.
  template <typename R>
  void put_records(const char* key, const std::vector<R>& list);
  template <typename F>
  void put_object(const char* key, std::size_t, F&& fields) {
    // The braces are written here, so a lay_out puts members only and can serve both a nested
    // object and the top level of a file.
    s.key(key);
    s.begin_object();
    fields(*this);
    s.end_object();
  }
};

}  // namespace

Json SourceCollectionItem::to_dict() const {
  Json j = Json::object();
  j["source_type"] = source_type;
  j["path"] = path;
  j["directory_mode"] = rf::as_json(directory_mode);
  return j;
}

std::optional<SourceCollectionItem> SourceCollectionItem::from_dict(const Json& d) {
  if (!d.is_object()) return std::nullopt;
  SourceCollectionItem s;
  s.source_type = rf::lower(rf::trim(rf::text(d, "source_type")));
  s.path = rf::trim(rf::text(d, "path"));
  // A blank path or any type other than these two drops the entry. {"source_type": " File ",
  // "path": " a.txt ", "directory_mode": "atomic"} gives type "file", path "a.txt" and no mode,
  // since a mode is read for directories alone.
  if ((s.source_type != "file" && s.source_type != "directory") || s.path.empty()) return std::nullopt;
  if (s.source_type == "directory")
    s.directory_mode = rf::lower(rf::trim(rf::text(d, "directory_mode"))) == "atomic" ? "atomic" : "contents";
  return s;
}

namespace {
// Returns the trimmed texts in their stored order without blanks and repeats. A missing member or
// one that is no array gives an empty list.
std::vector<std::string> clean_list(const Json& d, const char* key, bool extensions) {
  std::vector<std::string> out;
  const Json* l = json_field(d, key);
  if (!l || !l->is_array()) return out;
  std::unordered_set<std::string> seen;
  for (const auto& e : *l) {
    std::string s = rf::trim(json_text(e));
    if (extensions) {
      // Leading dots go, inner ones stay: "..TAR.gz" becomes "tar.gz" after the lowering below.
      // Text made of dots alone has no other character to stop at, so it is erased whole and then
      // dropped as blank.
      s.erase(0, s.find_first_not_of('.') == std::string::npos ? s.size() : s.find_first_not_of('.'));
      s = rf::lower(s);
    }
    // Tested after the clean-up, so ".JPG" and "jpg" count as one extension and the first of them
    // keeps its place.
    if (s.empty() || !seen.insert(s).second) continue;
    out.push_back(std::move(s));
  }
  return out;
}
}  // namespace

Json TargetProfileDirectory::to_dict() const {
  Json j = Json::object();
  j["path"] = path;
  j["label"] = label;
  j["description"] = description;
  j["extensions"] = rf::as_json(extensions);
  j["name_patterns"] = rf::as_json(name_patterns);
  return j;
}

std::optional<TargetProfileDirectory> TargetProfileDirectory::from_dict(const Json& d) {
  if (!d.is_object()) return std::nullopt;
  TargetProfileDirectory t;
  t.path = rf::trim(rf::text(d, "path"));
  // The path is the one member a target folder needs; a blank label or description is kept as it
  // is.
  if (t.path.empty()) return std::nullopt;
  t.label = rf::trim(rf::text(d, "label"));
  t.description = rf::trim(rf::text(d, "description"));
  t.extensions = clean_list(d, "extensions", true);
  t.name_patterns = clean_list(d, "name_patterns", false);
  return t;
}

Json TargetProfile::to_dict() const {
  Json j = Json::object();
  j["profile_id"] = profile_id;
  j["name"] = name;
  j["directories"] = rf::records_json(directories);
  j["created_at"] = created_at;
  j["updated_at"] = updated_at;
  return j;
}

std::optional<TargetProfile> TargetProfile::from_dict(const Json& d, const std::string& now) {
  if (!d.is_object()) return std::nullopt;
  TargetProfile p;
  p.profile_id = rf::trim(rf::text(d, "profile_id"));
  p.name = rf::trim(rf::text(d, "name"));
  if (p.profile_id.empty() || p.name.empty()) return std::nullopt;
  p.directories = rf::optional_records<TargetProfileDirectory>(d, "directories");
  p.created_at = rf::text(d, "created_at");
  // Each time is filled on its own: a profile that has created_at but no updated_at keeps the
  // first and gets `now` for the second.
  if (p.created_at.empty()) p.created_at = now;
  p.updated_at = rf::text(d, "updated_at");
  if (p.updated_at.empty()) p.updated_at = now;
  return p;
}

Json PlacementPayload::to_dict() const {
  Json j = Json::object();
  j["new_directory_root"] = new_directory_root;
  j["review_root"] = review_root;
  return j;
}

PlacementPayload PlacementPayload::from_dict(const Json& d) {
  // The session and snapshot readers pass null when a record has no placement, so this is the
  // ordinary path for such records and gives two blank roots.
  if (!d.is_object()) return {};
  return {rf::trim(rf::text(d, "new_directory_root")), rf::trim(rf::text(d, "review_root"))};
}

// ---- pending plan -----------------------------------------------------------

bool PendingPlanPayload::is_empty() const {
  // Looks at the same five members that lay_out writes. A member added to the plan belongs in
  // both, or a plan holding nothing else would count as empty.
  return directories.empty() && moves.empty() && unresolved_items.empty() && summary.empty() &&
         user_constraints.empty();
}

Json PendingPlanPayload::get(const std::string& key) const { return field_of(to_dict(), key); }

// `Out` may be TreeOut or StreamOut, so the body can use nothing beyond put, put_records and
// put_object, and it must write each member once for both kinds of output to agree.
template <typename Out>
void lay_out(const PendingPlanPayload& p, Out& out) {
  out.put("directories", rf::as_json(p.directories));
  out.put_records("moves", p.moves);
  out.put("user_constraints", rf::as_json(p.user_constraints));
  out.put("unresolved_items", rf::as_json(p.unresolved_items));
  out.put("summary", Json(p.summary));
}

Json PendingPlanPayload::to_dict() const {
  // The 5 is the number of members lay_out puts. The same number is passed to put_optional where
  // this record is nested, so a new member changes those calls too.
  TreeOut out(5);
  lay_out(*this, out);
  // `out.j` is a member of a local, which a plain return would copy; without the explicit move the
  // whole tree would be duplicated. The other to_dict methods built on TreeOut end the same way.
  return std::move(out.j);
}

std::optional<PendingPlanPayload> PendingPlanPayload::from_dict(const Json& d) {
  if (!d.is_object()) return std::nullopt;
  PendingPlanPayload p;
  p.directories = rf::text_list(d, "directories");
  p.moves = rf::records<PlanMove>(d, "moves");
  p.user_constraints = rf::text_list(d, "user_constraints");
  p.unresolved_items = rf::text_list(d, "unresolved_items");
  p.summary = rf::text(d, "summary");
  return p;
}

PendingPlanPayload PendingPlanPayload::from_plan(const PendingPlan& plan) {
  // Filled by position, in the declaration order of the plan's fields. Neighbours of the same
  // type, such as user_constraints and unresolved_items, could be swapped here or in to_plan
  // without the compiler noticing.
  return {plan.directories, plan.moves, plan.user_constraints, plan.unresolved_items, plan.summary};
}

PendingPlan PendingPlanPayload::to_plan() const {
  return {directories, moves, user_constraints, unresolved_items, summary};
}

// ---- plan snapshot ----------------------------------------------------------

namespace {

// Plan items and mappings are written once each, for a copy or a moved-from
// record (`Item` is the record type, possibly const&).
template <typename Item>
Json write_plan_item(Item&& i) {
  // Null for an unset optional, otherwise its value, moved out when the optional belongs to an
  // item that is being given up. Each text field below is forwarded exactly once, so nothing is
  // read after it was moved.
  auto opt = [](auto&& v) { return v ? Json(*std::forward<decltype(v)>(v)) : Json(); };
  Json j = rf::object_for(16);
  rf::put(j, "item_id", std::forward<Item>(i).item_id);
  rf::put(j, "display_name", std::forward<Item>(i).display_name);
  rf::put(j, "source_relpath", std::forward<Item>(i).source_relpath);
  rf::put(j, "entry_type", std::forward<Item>(i).entry_type);
  rf::put(j, "suggested_purpose", std::forward<Item>(i).suggested_purpose);
  rf::put(j, "content_summary", std::forward<Item>(i).content_summary);
  rf::put(j, "reason", std::forward<Item>(i).reason);
  rf::put(j, "confidence", rf::as_json(i.confidence));
  rf::put(j, "target_slot_id", std::forward<Item>(i).target_slot_id);
  rf::put(j, "mapping_status", std::forward<Item>(i).mapping_status);
  rf::put(j, "status", std::forward<Item>(i).status);
  rf::put(j, "user_overridden", i.user_overridden);
  rf::put(j, "original_target_slot_id", opt(std::forward<Item>(i).original_target_slot_id));
  rf::put(j, "original_status", opt(std::forward<Item>(i).original_status));
  rf::put(j, "overridden_at", opt(std::forward<Item>(i).overridden_at));
  rf::put(j, "can_restore_ai_suggestion", i.can_restore_ai_suggestion);
  return j;
}

template <typename Mapping>
Json write_plan_mapping(Mapping&& m) {
  Json j = rf::object_for(11);
  // The shared field writer gets item_id through a callback, since that field is not part of a
  // MappingEntry; from_dict likewise reads it apart from the entry.
  write_mapping_fields(j, std::forward<Mapping>(m),
                       [&](Json& out) { rf::put(out, "item_id", std::forward<Mapping>(m).item_id); });
  rf::put(j, "can_restore_ai_suggestion", m.can_restore_ai_suggestion);
  return j;
}

}  // namespace

Json PlanSnapshotItem::to_dict() const& { return write_plan_item(*this); }
// Chosen for an item that is about to go: its texts are moved into the tree, so the item must not
// be read afterwards. The const overload copies them and leaves the item whole.
Json PlanSnapshotItem::to_dict() && { return write_plan_item(std::move(*this)); }

PlanSnapshotItem PlanSnapshotItem::from_dict(const Json& d) {
  PlanSnapshotItem i;
  // Id and path stand in for each other, and the name comes from the path. A record with just
  // source_relpath "docs/a.txt" gets that text as item_id too and "a.txt" as display_name.
  std::string source = rf::text(d, "source_relpath");
  if (source.empty()) source = rf::text(d, "item_id");
  i.source_relpath = source;
  i.item_id = rf::text(d, "item_id");
  if (i.item_id.empty()) i.item_id = source;
  i.display_name = rf::text(d, "display_name");
  if (i.display_name.empty()) i.display_name = last_path_component(source);
  i.entry_type = rf::text(d, "entry_type");
  i.suggested_purpose = rf::text(d, "suggested_purpose");
  i.content_summary = rf::text(d, "content_summary");
  i.reason = rf::text(d, "reason");
  i.confidence = rf::number(d, "confidence");
  i.target_slot_id = rf::text(d, "target_slot_id");
  const bool unresolved = rf::truth(d, "is_unresolved");
  const auto status = rf::opt_text(d, "status");
  const auto mapping_status = rf::opt_text(d, "mapping_status");
  // The two states rank their sources differently. For mapping_status the is_unresolved flag beats
  // the status; for status the stored text beats the flag. {"is_unresolved": true, "status":
  // "review"} gives mapping_status "unresolved" and status "review"; with neither member present
  // both are "planned".
  i.mapping_status = mapping_status ? *mapping_status : unresolved ? "unresolved" : status ? *status : "planned";
  i.status = status ? *status : unresolved ? "unresolved" : "planned";
  i.user_overridden = rf::truth(d, "user_overridden");
  i.original_target_slot_id = rf::opt_text(d, "original_target_slot_id");
  i.original_status = rf::opt_text(d, "original_status");
  i.overridden_at = rf::opt_text(d, "overridden_at");
  i.can_restore_ai_suggestion = rf::truth(d, "can_restore_ai_suggestion");
  return i;
}

template <typename Out>
void lay_out(const PlanGroupPayload& g, Out& out) {
  out.put("directory", Json(g.directory));
  out.put("count", Json(g.count));
  out.put_records("items", g.items);
}

Json PlanGroupPayload::to_dict() const {
  TreeOut out(3);
  lay_out(*this, out);
  return std::move(out.j);
}

PlanGroupPayload PlanGroupPayload::from_dict(const Json& d) {
  PlanGroupPayload g;
  g.directory = rf::text(d, "directory");
  // Taken as stored and not recounted, so it need not equal the number of items read on the next
  // line.
  g.count = rf::integer(d, "count", 0);
  g.items = rf::records<PlanSnapshotItem>(d, "items");
  return g;
}

void PlanTargetSlotPayload::make_consistent() {
  // Any one of three signs makes a review slot: the flag, the review slot's id (trimmed, case
  // kept) or the kind in any case. Afterwards flag and kind agree, and any other kind, such as
  // "folder", has become "directory". The slot test in reads_as_is must follow this rule.
  if (is_review || rf::trim(slot_id) == REVIEW_SLOT_ID || rf::lower(rf::trim(kind)) == "review") {
    is_review = true;
    kind = "review";
  } else {
    is_review = false;
    kind = "directory";
  }
}

Json PlanTargetSlotPayload::to_dict() const {
  Json j = rf::object_for(8);
  j["slot_id"] = slot_id;
  j["display_name"] = display_name;
  j["relpath"] = relpath;
  j["depth"] = depth;
  j["is_new"] = is_new;
  j["real_path"] = real_path;
  j["kind"] = kind;
  j["is_review"] = is_review;
  return j;
}

PlanTargetSlotPayload PlanTargetSlotPayload::from_dict(const Json& d) {
  PlanTargetSlotPayload s;
  s.slot_id = rf::text(d, "slot_id");
  s.display_name = rf::text(d, "display_name");
  s.relpath = rf::text(d, "relpath");
  s.depth = rf::integer(d, "depth", 0);
  s.is_new = rf::truth(d, "is_new");
  s.real_path = rf::text(d, "real_path");
  s.kind = rf::text(d, "kind", "directory");
  s.is_review = rf::truth(d, "is_review");
  s.make_consistent();
  return s;
}

Json PlanMappingPayload::to_dict() const& { return write_plan_mapping(*this); }
Json PlanMappingPayload::to_dict() && { return write_plan_mapping(std::move(*this)); }

PlanMappingPayload PlanMappingPayload::from_dict(const Json& d) {
  PlanMappingPayload m{MappingEntry::from_dict(d)};
  m.item_id = rf::text(d, "item_id");
  m.can_restore_ai_suggestion = rf::truth(d, "can_restore_ai_suggestion");
  return m;
}

bool PlanSnapshotPayload::is_empty() const {
  // The placement is left out: a snapshot that holds nothing but its two roots counts as empty.
  return summary.empty() && json_blank(stats) && groups.empty() && items.empty() && unresolved_items.empty() &&
         review_items.empty() && invalidated_items.empty() && diff_summary.empty() && change_highlights.empty() &&
         target_slots.empty() && mappings.empty() && json_blank(readiness);
}

// Builds the whole tree, item lists included, to return one member. Code that runs often does
// better to read the field itself.
Json PlanSnapshotPayload::get(const std::string& key) const { return field_of(to_dict(), key); }

template <typename Out>
void lay_out(const PlanSnapshotPayload& p, Out& out) {
  out.put("summary", Json(p.summary));
  out.put("stats", json_or(p.stats, empty_object()));
  out.put("placement", p.placement.to_dict());
  out.put_records("groups", p.groups);
  out.put_records("items", p.items);
  out.put("unresolved_items", rf::as_json(p.unresolved_items));
  out.put_records("review_items", p.review_items);
  out.put_records("invalidated_items", p.invalidated_items);
  out.put("diff_summary", rf::as_json(p.diff_summary));
  out.put("change_highlights", rf::as_json(p.change_highlights));
  out.put_records("target_slots", p.target_slots);
  out.put_records("mappings", p.mappings);
  out.put("readiness", json_or(p.readiness, empty_object()));
}

Json PlanSnapshotPayload::to_dict() const {
  TreeOut out(13);  // room for every key: growing key by key would copy the item lists
  lay_out(*this, out);
  return std::move(out.j);
}

namespace {

// `consumed`: the tree `d` itself, whose large lists go once they are read.
std::optional<PlanSnapshotPayload> read_plan_snapshot(const Json& d, Json* consumed) {
  if (!d.is_object()) return std::nullopt;
  // `consumed` is `d` under another name, so this shrinks the tree that is being read. A list goes
  // only once its records are built, and no pointer into `d` may be kept across the call. Tree and
  // records are thus not both whole in memory at the same time.
  const auto done = [consumed](const char* key) {
    if (consumed) consumed->erase(key);
  };
  PlanSnapshotPayload s;
  s.summary = rf::text(d, "summary");
  s.stats = rf::map_copy(d, "stats");
  s.placement = PlacementPayload::from_dict(d.contains("placement") ? d["placement"] : Json());
  s.groups = rf::records<PlanGroupPayload>(d, "groups");
  done("groups");
  s.items = rf::records<PlanSnapshotItem>(d, "items");
  done("items");
  s.unresolved_items = rf::text_list(d, "unresolved_items");
  s.review_items = rf::records<PlanSnapshotItem>(d, "review_items");
  done("review_items");
  s.invalidated_items = rf::records<PlanSnapshotItem>(d, "invalidated_items");
  done("invalidated_items");
  s.diff_summary = rf::text_list(d, "diff_summary");
  s.change_highlights = rf::text_list(d, "change_highlights");
  s.target_slots = rf::records<PlanTargetSlotPayload>(d, "target_slots");
  done("target_slots");
  s.mappings = rf::records<PlanMappingPayload>(d, "mappings");
  done("mappings");
  s.readiness = rf::map_copy(d, "readiness");
  return s;
}

}  // namespace

std::optional<PlanSnapshotPayload> PlanSnapshotPayload::from_dict(const Json& d) {
  return read_plan_snapshot(d, nullptr);
}

std::optional<PlanSnapshotPayload> PlanSnapshotPayload::from_dict(Json&& d) {
  std::optional<PlanSnapshotPayload> s = read_plan_snapshot(d, &d);
  // What the reader left behind goes at once, and the caller is left with a plain null instead of
  // a half-emptied snapshot. This also happens when the value was no object and nothing was read.
  d = Json();
  return s;
}

// An optional record: its object, or null.
template <typename Out, typename R>
void put_optional(Out& out, const char* key, const std::optional<R>& r, std::size_t members) {
  if (!r) return out.put(key, Json());
  // Captures the record by reference. ParallelOut may run this callback on another thread after
  // put_optional has returned, so a record handed on that way must live until finish; that holds
  // for the session's own fields, not for a temporary.
  out.put_object(key, members, [&r](auto& inner) { lay_out(*r, inner); });
}

template <typename Out>
void lay_out(const AIPendingBaseline& b, Out& out) {
  out.put("schema_version", Json(b.schema_version));
  put_optional(out, "pending_plan", b.pending_plan, 5);
  put_optional(out, "plan_snapshot", b.plan_snapshot, 13);
}

Json AIPendingBaseline::to_dict() const {
  TreeOut out(3);
  lay_out(*this, out);
  return std::move(out.j);
}

std::optional<AIPendingBaseline> AIPendingBaseline::from_dict(const Json& d) {
  if (!d.is_object()) return std::nullopt;
  AIPendingBaseline b;
  const Json* plan = json_field(d, "pending_plan");
  b.pending_plan = plan ? PendingPlanPayload::from_dict(*plan) : std::nullopt;
  // The whole object is then read as a plan. That succeeds for any object, so a baseline that was
  // read has a pending plan, if perhaps an empty one; as_read_back counts on this.
  if (!b.pending_plan) b.pending_plan = PendingPlanPayload::from_dict(d);  // older flat layout
  const Json* snap = json_field(d, "plan_snapshot");
  b.plan_snapshot = snap ? PlanSnapshotPayload::from_dict(*snap) : std::nullopt;
  b.schema_version = rf::integer(d, "schema_version", 1, true);
  return b;
}

// ---- views -----------------------------------------------------------------

template <typename Out>
void lay_out(const TaskState& t, Out& out) {
  out.put_records("sources", t.sources);
  out.put_records("targets", t.targets);
  out.put_records("mappings", t.mappings);
  out.put("strategy", json_or(t.strategy, empty_object()));
  out.put("phase", Json(t.phase));
}

Json TaskState::to_dict() const {
  TreeOut out(5);
  lay_out(*this, out);
  return std::move(out.j);
}

std::optional<TaskState> TaskState::from_dict(const Json& d) {
  if (!d.is_object()) return std::nullopt;
  TaskState t;
  t.sources = rf::records<SourceRef>(d, "sources");
  t.targets = rf::records<TargetSlot>(d, "targets");
  t.mappings = rf::records<MappingEntry>(d, "mappings");
  t.strategy = rf::map_copy(d, "strategy");
  t.phase = rf::text(d, "phase");
  // A blank phase is filled here, in both from_task forms and in to_task, so a view crossing any
  // of these borders has one.
  if (t.phase.empty()) t.phase = TASK_PHASE_SETUP;
  return t;
}

std::optional<TaskState> TaskState::from_task(const OrganizeTask* task) {
  if (!task) return std::nullopt;
  // Filled by position, so the order must stay that of the view's fields. This form copies the
  // task's lists; the overload below moves them out of a task its caller gives up.
  TaskState t{task->sources, task->targets, task->mappings, task->strategy, task->phase};
  if (t.phase.empty()) t.phase = TASK_PHASE_SETUP;
  return t;
}

TaskState TaskState::from_task(OrganizeTask&& task) {
  TaskState t{std::move(task.sources), std::move(task.targets), std::move(task.mappings), std::move(task.strategy),
              std::move(task.phase)};
  if (t.phase.empty()) t.phase = TASK_PHASE_SETUP;
  return t;
}

OrganizeTask TaskState::to_task(const std::string& task_id) const {
  OrganizeTask t;
  // The view stores no task id, so the caller supplies it.
  t.task_id = task_id;
  t.sources = sources;
  t.targets = targets;
  t.mappings = mappings;
  // A null strategy becomes an empty object, the same form in which lay_out writes it.
  t.strategy = strategy.is_null() ? Json::object() : strategy;
  t.phase = phase.empty() ? TASK_PHASE_SETUP : phase;
  return t;
}

// The view's fields by reference: a derived view is written straight from
// the session's own fields.
template <typename Out>
void lay_out_conversation(Out& out, const Json& messages, const Json& assistant_message, const Json& scanner_progress,
                          const Json& planner_progress) {
  out.put("messages", json_or(messages, empty_array()));
  // Written as null when there is none, unlike the three containers around it, for which null is
  // written as an empty one. from_dict keeps the difference by reading this member with
  // object_or_null.
  out.put("assistant_message", assistant_message);
  out.put("scanner_progress", json_or(scanner_progress, empty_object()));
  out.put("planner_progress", json_or(planner_progress, empty_object()));
}

template <typename Out>
void lay_out(const ConversationState& c, Out& out) {
  lay_out_conversation(out, c.messages, c.assistant_message, c.scanner_progress, c.planner_progress);
}

Json ConversationState::to_dict() const {
  TreeOut out(4);
  lay_out(*this, out);
  return std::move(out.j);
}

std::optional<ConversationState> ConversationState::from_dict(const Json& d) {
  if (!d.is_object()) return std::nullopt;
  ConversationState c;
  c.messages = rf::list_copy(d, "messages");
  c.assistant_message = object_or_null(d, "assistant_message");
  c.scanner_progress = rf::map_copy(d, "scanner_progress");
  c.planner_progress = rf::map_copy(d, "planner_progress");
  return c;
}

template <typename Out>
void lay_out_execution(Out& out, const Json& precheck_summary, const Json& execution_report,
                       const Json& rollback_report, const std::optional<std::string>& last_journal_id) {
  out.put("precheck_summary", precheck_summary);
  out.put("execution_report", execution_report);
  out.put("rollback_report", rollback_report);
  out.put("last_journal_id", rf::as_json(last_journal_id));
}

template <typename Out>
void lay_out(const ExecutionState& e, Out& out) {
  lay_out_execution(out, e.precheck_summary, e.execution_report, e.rollback_report, e.last_journal_id);
}

Json ExecutionState::to_dict() const {
  TreeOut out(4);
  lay_out(*this, out);
  return std::move(out.j);
}

std::optional<ExecutionState> ExecutionState::from_dict(const Json& d) {
  if (!d.is_object()) return std::nullopt;
  ExecutionState e;
  e.precheck_summary = object_or_null(d, "precheck_summary");
  e.execution_report = object_or_null(d, "execution_report");
  e.rollback_report = object_or_null(d, "rollback_report");
  e.last_journal_id = rf::opt_text(d, "last_journal_id");
  return e;
}

// ---- session ---------------------------------------------------------------

std::string OrganizerSession::resolved_target_dir() const { return resolve_loose(target_dir).string(); }

// A collection's items sit in their own source folders, not in the session
// folder: the refs are placed by the sources as the planner places them.
std::vector<SourceRef> OrganizerSession::planner_item_source_refs() const {
  // Places each ref in the session folder first; this stands when the session has no usable
  // source.
  std::vector<SourceRef> refs = source_refs_from_planner_items(planner_items, resolved_target_dir());
  // Tested after normalising, so a collection whose entries are all dropped counts as having no
  // sources.
  if (normalize_source_collection(source_collection).empty()) return refs;
  const SourceOrigins origins = session_source_origins(*this);
  for (auto& ref : refs) origins.place(ref, ref.relpath);
  return refs;
}

TaskState OrganizerSession::derived_task_state() const {
  TaskState t;
  const std::string root = resolved_target_dir();
  t.sources = planner_item_source_refs();
  // A session without a plan works on an empty snapshot, which gives a view with neither targets
  // nor mappings but still with sources, strategy and phase.
  const PlanSnapshotPayload snapshot = plan_snapshot.value_or(PlanSnapshotPayload{});
  for (const auto& slot : snapshot.target_slots) {
    if (rf::trim(slot.slot_id).empty()) continue;
    TargetSlot ts;
    ts.slot_id = slot.slot_id;
    ts.display_name = slot.display_name;
    ts.depth = slot.depth;
    ts.is_new = slot.is_new;
    // The stored real path wins; then the relative path is joined to the session folder; with both
    // blank the slot is the session folder itself. Under D:\out the relpath "docs" gives
    // D:\out\docs. An absolute relpath would replace the root, as the path operator / does.
    if (!rf::trim(slot.real_path).empty())
      ts.real_path = resolve_loose(slot.real_path).string();
    else if (!rf::trim(slot.relpath).empty())
      ts.real_path = resolve_loose(std::filesystem::path(root) / slot.relpath).string();
    else
      ts.real_path = root;
    t.targets.push_back(std::move(ts));
  }
  for (const auto& m : snapshot.mappings) {
    if (rf::trim(m.source_ref_id).empty()) continue;
    // The nine fields of a plain mapping entry are copied; item_id and can_restore_ai_suggestion
    // stay behind in the snapshot. A field added to the entry has to be added here as well.
    MappingEntry e;
    e.source_ref_id = m.source_ref_id;
    e.target_slot_id = m.target_slot_id;
    e.status = m.status;
    e.reason = m.reason;
    e.confidence = m.confidence;
    e.user_overridden = m.user_overridden;
    e.original_target_slot_id = m.original_target_slot_id;
    e.original_status = m.original_status;
    e.overridden_at = m.overridden_at;
    t.mappings.push_back(std::move(e));
  }
  const bool incremental = rf::lower(rf::trim(organize_mode)) == "incremental";
  Json strategy = Json::object();
  strategy["template_id"] = strategy_template_id;
  strategy["task_type"] = incremental ? "organize_into_existing" : "organize_full_directory";
  // A stored method wins. It is blank when read met a name it does not know, and then the mode
  // decides here, while the session's own field stays blank.
  strategy["organize_method"] = organize_method.empty() ? method_of_mode(organize_mode) : organize_method;
  strategy["organize_mode"] = organize_mode;
  strategy["destination_index_depth"] = destination_index_depth;
  strategy["language"] = language;
  strategy["density"] = density;
  strategy["prefix_style"] = prefix_style;
  strategy["caution_level"] = caution_level;
  strategy["output_dir"] = output_dir;
  strategy["target_profile_id"] = target_profile_id;
  strategy["target_directories"] = rf::as_json(selected_target_directories);
  strategy["target_directory_details"] = rf::records_json(selected_target_directory_details);
  strategy["new_directory_root"] = rf::trim(placement.new_directory_root);
  strategy["review_root"] = rf::trim(placement.review_root);
  strategy["note"] = strategy_note;
  t.strategy = std::move(strategy);
  // Follows the stage, so a session that stores no task view shows the right phase without any
  // update after a stage change.
  t.phase = task_phase_for_stage(stage);
  return t;
}

ConversationState OrganizerSession::derived_conversation_state() const {
  return {messages, assistant_message, scanner_progress, planner_progress};
}

ExecutionState OrganizerSession::derived_execution_state() const {
  return {precheck_summary, execution_report, rollback_report, last_journal_id};
}

// Puts 48 members, empty ones included; to_dict passes that number to TreeOut. Each member added
// here needs its counterpart in read, and in as_read_back too if the reader may alter its value.
template <typename Out>
void lay_out(const OrganizerSession& s, Out& out) {
  out.put("session_id", Json(s.session_id));
  out.put("target_dir", Json(s.target_dir));
  out.put("placement", s.placement.to_dict());
  out.put_records("source_collection", s.source_collection);
  out.put("organize_method", Json(s.organize_method));
  out.put("unattended", Json(s.unattended));
  out.put("output_dir", Json(s.output_dir));
  out.put("target_profile_id", Json(s.target_profile_id));
  out.put("selected_target_directories", rf::as_json(s.selected_target_directories));
  out.put_records("selected_target_directory_details", s.selected_target_directory_details);
  out.put("planning_schema_version", Json(s.planning_schema_version));
  out.put("stage", Json(s.stage));
  out.put("strategy_template_id", Json(s.strategy_template_id));
  out.put("strategy_template_label", Json(s.strategy_template_label));
  out.put("organize_mode", Json(s.organize_mode));
  out.put("destination_index_depth", Json(s.destination_index_depth));
  out.put("language", Json(s.language));
  out.put("density", Json(s.density));
  out.put("prefix_style", Json(s.prefix_style));
  out.put("caution_level", Json(s.caution_level));
  out.put("strategy_note", Json(s.strategy_note));
  out.put("messages", json_or(s.messages, empty_array()));
  out.put("scan_lines", Json(s.scan_lines));
  out.put("planner_items", json_or(s.planner_items, empty_array()));
  out.put("inspection_context", json_or(s.inspection_context, empty_object()));
  out.put("source_tree_entries", json_or(s.source_tree_entries, empty_array()));
  put_optional(out, "pending_plan", s.pending_plan, 5);
  put_optional(out, "plan_snapshot", s.plan_snapshot, 13);
  out.put("user_constraints", rf::as_json(s.user_constraints));
  out.put("scanner_progress", json_or(s.scanner_progress, empty_object()));
  out.put("planner_progress", json_or(s.planner_progress, empty_object()));
  out.put("incremental_selection", json_or(s.incremental_selection, empty_object()));
  out.put("assistant_message", s.assistant_message);
  out.put("precheck_summary", s.precheck_summary);
  out.put("execution_report", s.execution_report);
  out.put("rollback_report", s.rollback_report);
  out.put("last_journal_id", rf::as_json(s.last_journal_id));
  out.put("integrity_flags", json_or(s.integrity_flags, empty_object()));
  out.put("created_at", Json(s.created_at));
  out.put("updated_at", Json(s.updated_at));
  out.put("stale_reason", rf::as_json(s.stale_reason));
  out.put("last_error", rf::as_json(s.last_error));
  put_optional(out, "last_ai_pending_plan", s.last_ai_pending_plan, 3);
  out.put("summary", Json(s.summary));
  out.put("id_registry_state", s.id_registry_state ? s.id_registry_state->to_dict() : Json());
  // The views: derived from the fields when the record holds none.
  if (s.task_state)
    put_optional(out, "task_state", s.task_state, 5);
  else
    put_optional(out, "task_state", std::optional<TaskState>(s.derived_task_state()), 5);
  // Written from the fields when unset, so the file holds the conversation twice while memory
  // holds it once; drop_derived_views removes the second copy again after reading.
  if (s.conversation_state) {
    put_optional(out, "conversation_state", s.conversation_state, 4);
  } else {
    out.put_object("conversation_state", 4, [&s](auto& view) {
      lay_out_conversation(view, s.messages, s.assistant_message, s.scanner_progress, s.planner_progress);
    });
  }
  if (s.execution_state) {
    put_optional(out, "execution_state", s.execution_state, 4);
  } else {
    out.put_object("execution_state", 4, [&s](auto& view) {
      lay_out_execution(view, s.precheck_summary, s.execution_report, s.rollback_report, s.last_journal_id);
    });
  }
}

template <typename R>
void StreamOut::put_records(const char* key, const std::vector<R>& list) {
  s.key(key);
  s.begin_array();
  for (const R& r : list) {
    // A group can hold many items. Laying it out on the stream keeps one item's tree alive at a
    // time, where to_dict would build the tree of the whole group first. The other record types
    // are built and written one by one.
    if constexpr (std::is_same_v<R, PlanGroupPayload>) {
      s.begin_object();
      lay_out(r, *this);
      s.end_object();
    } else {
      s.value(r.to_dict());
    }
  }
  s.end_array();
}

namespace {

// JSON has no number for NaN or infinity, so such a confidence could not come back as itself. An
// unset one passes.
bool finite(const std::optional<double>& v) { return !v || std::isfinite(*v); }

// A plan item the reader takes as it is (no id, name or path filled in).
bool reads_as_is(const PlanSnapshotItem& i) {
  return !i.item_id.empty() && !i.display_name.empty() && !i.source_relpath.empty() && finite(i.confidence);
}

bool reads_as_is(const PlanSnapshotPayload& p) {
  // Used for the three item lists and for the items inside each group, because all four are read
  // by the same PlanSnapshotItem::from_dict.
  const auto items_ok = [](const std::vector<PlanSnapshotItem>& items) {
    return std::all_of(items.begin(), items.end(), [](const PlanSnapshotItem& i) { return reads_as_is(i); });
  };
  if (!items_ok(p.items) || !items_ok(p.review_items) || !items_ok(p.invalidated_items)) return false;
  for (const auto& g : p.groups)
    if (!items_ok(g.items)) return false;
  for (const auto& slot : p.target_slots) {
    // Predicts make_consistent: a slot that it would rewrite is refused. With is_review set and
    // the kind "Review" the text differs from "review", so the snapshot does not pass.
    const bool review = rf::trim(slot.slot_id) == REVIEW_SLOT_ID || slot.is_review;
    if (slot.is_review != review || slot.kind != (review ? "review" : "directory")) return false;
  }
  for (const auto& m : p.mappings)
    if (!finite(m.confidence)) return false;
  // Null passes, since it is written as an empty object and as_read_back fills it in the same way.
  return (p.stats.is_null() || p.stats.is_object()) && (p.readiness.is_null() || p.readiness.is_object());
}

// from_dict gives an optional for some record types and a plain record for others. The two
// overloads turn both into a pointer, null when the reader refused the record. The pointer leads
// into the argument, which must stay alive.
template <typename T>
const T* read_record(const std::optional<T>& v) {
  return v ? &*v : nullptr;
}
template <typename T>
const T* read_record(const T& v) {
  return &v;
}

// Small lists: the reader's result compared with the record itself.
template <typename T>
bool small_list_reads_as_is(const std::vector<T>& list) {
  for (const T& x : list) {
    // Runs the real writer and reader on each entry, so no rule of theirs is repeated here. A
    // target folder with the path " a " reads back as "a", the second writing differs from the
    // first, and the list is refused. The price is several trees per entry.
    const Json written = x.to_dict();
    const auto read = T::from_dict(written);
    const T* r = read_record(read);
    if (!r || r->to_dict() != written) return false;
  }
  return true;
}

bool kind_or_null(const Json& v, bool object) { return v.is_null() || (object ? v.is_object() : v.is_array()); }

// Null reads back as the empty container the writer puts in its place.
void fill_container(Json& v, bool object) {
  if (v.is_null()) v = object ? Json::object() : Json::array();
}

}  // namespace

std::optional<OrganizerSession> OrganizerSession::as_read_back() const {
  // Any other text would not survive: read derives a blank method from the mode and turns an
  // unknown name into a blank.
  if (organize_method != "categorize_into_new_structure" && organize_method != "assign_into_existing_categories")
    return std::nullopt;
  // A blank mode would come back as "initial". A version or depth of zero is left to the real
  // reader as well.
  if (organize_mode.empty() || planning_schema_version == 0 || destination_index_depth == 0) return std::nullopt;
  // A value of the wrong kind is written as it stands, but the reader would put an empty container
  // or the view's value in its place. Null is allowed, because the steps at the end fill it.
  if (!kind_or_null(messages, false) || !kind_or_null(planner_items, false) ||
      !kind_or_null(source_tree_entries, false) || !kind_or_null(inspection_context, true) ||
      !kind_or_null(scanner_progress, true) || !kind_or_null(planner_progress, true) ||
      !kind_or_null(incremental_selection, true) || !kind_or_null(integrity_flags, true))
    return std::nullopt;
  for (const Json* v : {&assistant_message, &precheck_summary, &execution_report, &rollback_report})
    if (!kind_or_null(*v, true)) return std::nullopt;
  // The reader's repairs of planner items and task sources must find nothing to do.
  if (!scan_lines.empty() && planner_items.empty()) return std::nullopt;
  // This test and the one above ignore the discovery state that read also looks at. They may
  // therefore refuse a session that would have passed, which costs a real round trip, but they do
  // not let one through that read would repair.
  if (task_state && task_state->sources.empty() && !planner_items.empty()) return std::nullopt;
  if (PlacementPayload::from_dict(placement.to_dict()).to_dict() != placement.to_dict()) return std::nullopt;
  if (!small_list_reads_as_is(source_collection) || !small_list_reads_as_is(selected_target_directory_details))
    return std::nullopt;
  // read trims these names and drops blank ones, so each must already be trimmed and not empty.
  for (const auto& dir : selected_target_directories)
    if (dir.empty() || rf::trim(dir) != dir) return std::nullopt;
  if (plan_snapshot && !reads_as_is(*plan_snapshot)) return std::nullopt;
  if (last_ai_pending_plan) {
    // AIPendingBaseline::from_dict fills in a missing plan, so a baseline without one would come
    // back changed.
    if (!last_ai_pending_plan->pending_plan || last_ai_pending_plan->schema_version == 0) return std::nullopt;
    if (last_ai_pending_plan->plan_snapshot && !reads_as_is(*last_ai_pending_plan->plan_snapshot)) return std::nullopt;
  }
  if (id_registry_state && IdRegistryState::from_dict(id_registry_state->to_dict()) != id_registry_state)
    return std::nullopt;
  if (task_state) {
    if (task_state->phase.empty() || !kind_or_null(task_state->strategy, true)) return std::nullopt;
    // Sources and mappings can be as many as the session's items, so just their numbers are
    // checked; the targets below go through the full comparison.
    for (const auto& ref : task_state->sources)
      if (!finite(ref.confidence)) return std::nullopt;
    for (const auto& m : task_state->mappings)
      if (!finite(m.confidence)) return std::nullopt;
    if (!small_list_reads_as_is(task_state->targets)) return std::nullopt;
  }
  if (conversation_state && (!kind_or_null(conversation_state->messages, false) ||
                             !kind_or_null(conversation_state->assistant_message, true) ||
                             !kind_or_null(conversation_state->scanner_progress, true) ||
                             !kind_or_null(conversation_state->planner_progress, true)))
    return std::nullopt;
  if (execution_state)
    for (const Json* v :
         {&execution_state->precheck_summary, &execution_state->execution_report, &execution_state->rollback_report})
      if (!kind_or_null(*v, true)) return std::nullopt;

  // Copied after the checks, so a refused session costs no copy. From here on the copy receives
  // the changes the reader would make: the task view, containers for nulls, and no redundant
  // views.
  OrganizerSession out = *this;
  // lay_out writes a task view whether or not the session holds one, so the reader ends up with
  // one. drop_derived_views leaves it in place, unlike the other two views.
  if (!out.task_state) {
    out.task_state = out.derived_task_state();
    // Items that give no refs would set off the reader's repair of an empty source list, so the
    // outcome is left to the reader.
    if (out.task_state->sources.empty() && !out.planner_items.empty()) return std::nullopt;
  }
  for (Json* v : {&out.messages, &out.planner_items, &out.source_tree_entries}) fill_container(*v, false);
  for (Json* v : {&out.inspection_context, &out.scanner_progress, &out.planner_progress, &out.incremental_selection,
                  &out.integrity_flags})
    fill_container(*v, true);
  fill_container(out.task_state->strategy, true);
  // The plan snapshot and the one in the baseline of the last AI plan, if present, need the same
  // two members filled.
  for (PlanSnapshotPayload* snap :
       {out.plan_snapshot ? &*out.plan_snapshot : nullptr,
        out.last_ai_pending_plan && out.last_ai_pending_plan->plan_snapshot ? &*out.last_ai_pending_plan->plan_snapshot
                                                                            : nullptr}) {
    if (!snap) continue;
    fill_container(snap->stats, true);
    fill_container(snap->readiness, true);
  }
  if (out.conversation_state) {
    fill_container(out.conversation_state->messages, false);
    fill_container(out.conversation_state->scanner_progress, true);
    fill_container(out.conversation_state->planner_progress, true);
  }
  // Has to follow the filling: messages of null and a view holding [] would otherwise differ and
  // the view would stay, while in the file both are [] and the reader drops it.
  out.drop_derived_views();
  return out;
}

// A view stays only where it differs from the fields. If the fields hold two messages and the
// stored view one, the view is kept and is written back as it was; if they match, it goes and is
// derived at the next writing.
void OrganizerSession::drop_derived_views() {
  // Compared field by field: the derived views would be copies.
  if (const auto& c = conversation_state; c && c->messages == messages && c->assistant_message == assistant_message &&
                                          c->scanner_progress == scanner_progress &&
                                          c->planner_progress == planner_progress)
    conversation_state.reset();
  if (const auto& e = execution_state; e && e->precheck_summary == precheck_summary &&
                                       e->execution_report == execution_report &&
                                       e->rollback_report == rollback_report && e->last_journal_id == last_journal_id)
    execution_state.reset();
}

Json OrganizerSession::to_dict() const {
  TreeOut out(48);
  lay_out(*this, out);
  return std::move(out.j);
}

namespace {

// The top level of a large session's file, its largest members (together
// most of a 60 MB file) laid out on threads of their own and handed to the
// stream in their order. Only members that are fields of the record are
// taken: a value made for the call would be gone before its thread ends.
// Where no thread can be started a member is laid out when it is handed
// (its writer holds only references, so the library's retry gets it whole).
class ParallelOut {
 public:
  // The stream writes into whichever part is newest at that moment, looked up on each call because
  // the vector may move its parts as it grows. The callback holds `this`, so the object must stay
  // where it was built. Depth and text handling are taken from the outer stream so that the joined
  // text fits in there.
  ParallelOut(const OrganizerSession& s, JsonStream& out)
      : out_(out),
        stream_([this](std::string_view piece) { parts_.back().text.append(piece); }, out.utf8(), 1 << 20, out.depth()),
        task_state_held_(s.task_state.has_value()) {
    // The first part has no member of its own; it holds the text that comes before the first
    // deferred value, so it must exist before begin_object writes anything.
    parts_.emplace_back();
    out_.value_laid_out_elsewhere();
    stream_.begin_object();
  }

  void put(const char* key, const Json& v) {
    // A name belongs here only if lay_out passes the field itself or a static fallback. The
    // callback keeps a reference to the value, and something like Json(s.scan_lines) is gone as
    // soon as put returns.
    static constexpr std::string_view kFields[] = {"messages", "planner_items", "inspection_context",
                                                   "source_tree_entries"};
    if (!std::count(std::begin(kFields), std::end(kFields), key)) return StreamOut{stream_}.put(key, v);
    defer(key, [&v](JsonStream& part) { part.value(v); });
  }
  template <typename R>
  void put_records(const char* key, const std::vector<R>& list) {
    StreamOut{stream_}.put_records(key, list);
  }
  template <typename F>
  void put_object(const char* key, std::size_t members, F&& fields) {
    const std::string_view name = key;
    // task_state qualifies only when the session holds it: a derived one is a temporary in
    // lay_out, so it is written at once.
    const bool field = name == "pending_plan" || name == "plan_snapshot" || name == "last_ai_pending_plan" ||
                       (name == "task_state" && task_state_held_);
    // Inside the object a plain StreamOut does the writing, so the `messages` of a conversation
    // view is not mistaken for the top-level member of that name.
    if (!field) return StreamOut{stream_}.put_object(key, members, std::forward<F>(fields));
    defer(key, [fields = std::forward<F>(fields)](JsonStream& part) {
      StreamOut inner{part};
      part.begin_object();
      fields(inner);
      part.end_object();
    });
  }

  // Hands every part to the stream in order, each once it is laid out.
  void finish() {
    // Closes the object and flushes before any part is handed over, since the closing brace still
    // has to reach the last part. No member can be put after this.
    stream_.end_object();
    stream_.flush();
    for (Part& part : parts_) {
      // The first part has no future, which valid() shows. get() waits for the thread, passes on
      // an exception thrown there and works once per future, so finish can run once.
      if (part.laid_out.valid()) out_.raw(part.laid_out.get());
      out_.raw(part.text);
    }
  }

 private:
  // One deferred value and the text up to the next one. Part 0 holds everything through the key of
  // `messages`, part 1 the value of `messages` and then the text through the key of
  // `planner_items`, and so on, so joining the parts in order gives the file.
  struct Part {
    // A future from std::async waits for its thread when destroyed. If an exception leaves
    // write_json early, no thread goes on reading a session that may be gone.
    std::future<std::string> laid_out;  // a member's value, when it is one
    std::string text;                   // what follows it
  };

  template <typename Write>
  void defer(const char* key, Write write) {
    stream_.key(key);
    stream_.value_laid_out_elsewhere();
    // Needed before the new part is added: the key and the text before it may still sit in the
    // stream's buffer, and flushed later they would land behind the value they belong in front of.
    stream_.flush();
    // Both are read here and copied into the task, because this thread goes on writing to stream_
    // while the task runs. The depth makes the member continue at the nesting level where its
    // value will stand.
    const JsonStream::Utf8 utf8 = stream_.utf8();
    const unsigned depth = stream_.depth();
    Part part;
    part.laid_out = std::async(std::launch::async | std::launch::deferred, [write = std::move(write), utf8, depth] {
      std::string text;
      JsonStream member([&text](std::string_view piece) { text.append(piece); }, utf8, 1 << 20, depth);
      write(member);
      // Without this the text still buffered in `member` would be missing from the returned value.
      member.flush();
      return text;
    });
    parts_.push_back(std::move(part));
  }

  JsonStream& out_;
  std::vector<Part> parts_;  // declared before the stream that writes to it
  JsonStream stream_;
  bool task_state_held_;
};

// Below this many planner items a session's file is small enough that
// threads would cost more than they save.
constexpr std::size_t kParallelFromItems = 1000;

}  // namespace

void OrganizerSession::write_json(JsonStream& stream) const {
  // 999 items take the direct way below, 1000 the threaded one. Both run the same lay_out and must
  // give the same text; the direct way opens and closes the object itself, while ParallelOut does
  // so in its constructor and in finish.
  if (planner_items.is_array() && planner_items.size() >= kParallelFromItems) {
    ParallelOut out(*this, stream);
    lay_out(*this, out);
    out.finish();
    return;
  }
  StreamOut out{stream};
  stream.begin_object();
  lay_out(*this, out);
  stream.end_object();
}

namespace {

std::optional<TaskState> read_task_state(const Json& d) {
  const Json* v = json_field(d, "task_state");
  return v ? TaskState::from_dict(*v) : std::nullopt;
}

// A view that is missing and one that is no object both give nullopt, so read treats them alike.
template <typename View>
std::optional<View> read_view(const Json& d, const char* key) {
  const Json* v = json_field(d, key);
  return v ? View::from_dict(*v) : std::nullopt;
}

// Accepts a boolean or its text: true and " True " count as completed, "yes" and a missing member
// do not.
bool scan_completed(const Json& selection) {
  const Json* v = json_field(selection, "source_scan_completed");
  if (!v) return false;
  if (v->is_boolean()) return v->get<bool>();
  return rf::lower(rf::trim(json_text(*v))) == "true";
}

}  // namespace

namespace {

// A member of the record being read: copied, or moved out of a record the
// reader may consume (the large lists of a stored session are then neither
// copied nor freed twice). `member` lies in that record, which is no const
// object when consumed.
struct Taker {
  bool consume;
  // After a consuming take the member left in the record is null, so a key may be taken once and
  // nothing may read it afterwards.
  Json operator()(const Json& member) const { return consume ? std::move(const_cast<Json&>(member)) : member; }
};

// A missing member or one of the wrong kind gives an empty container and not null. map_taken does
// the same for objects, and as_read_back relies on both when it fills nulls.
Json list_taken(const Json& d, const char* key, Taker take) {
  const Json* v = rf::list(d, key);
  return v ? take(*v) : Json::array();
}

Json map_taken(const Json& d, const char* key, Taker take) {
  const Json* v = rf::map(d, key);
  return v ? take(*v) : Json::object();
}

}  // namespace

OrganizerSession OrganizerSession::from_dict(const Json& d, const std::string& now) { return read(d, now, false); }

// Leaves `d` partly emptied, so the caller must not use it again. The const overload costs a copy
// of the large lists and leaves the record whole.
OrganizerSession OrganizerSession::from_dict(Json&& d, const std::string& now) { return read(d, now, true); }

OrganizerSession OrganizerSession::read(const Json& d, const std::string& now, bool consume) {
  const Taker take{consume};
  if (!d.is_object()) throw lookup_failure("SESSION_RECORD_INVALID", "not an object");
  // These two are the only members a record must have; for the others read has a default, a view
  // or an empty value to fall back on.
  for (const char* key : {"session_id", "target_dir"})
    if (!json_field(d, key)) throw lookup_failure("SESSION_RECORD_INVALID", std::string("missing ") + key);

  OrganizerSession s;
  // 1. the views first
  s.conversation_state = read_view<ConversationState>(d, "conversation_state");
  // Held until step 7, where the conversation and execution views supply the fields that the
  // record's top level lacks.
  s.execution_state = read_view<ExecutionState>(d, "execution_state");
  s.task_state = read_task_state(d);

  // 2. the fields the repairs look at
  s.scan_lines = rf::text(d, "scan_lines");
  s.planner_items = list_taken(d, "planner_items", take);
  s.organize_mode = rf::text(d, "organize_mode");
  // Filled before steps 3 and 6, which both decide by the mode: a record without one counts as
  // "initial", so it is not a discovery.
  if (s.organize_mode.empty()) s.organize_mode = "initial";
  s.incremental_selection = rf::map_copy(d, "incremental_selection");
  s.stage = rf::text(d, "stage", STAGE_DRAFT);
  s.session_id = rf::text(d, "session_id");
  s.target_dir = rf::text(d, "target_dir");

  // 3. is an incremental target discovery still under way?
  const bool incremental = rf::lower(rf::trim(s.organize_mode)) == "incremental";
  const bool source_scan_done = scan_completed(s.incremental_selection);
  const std::string selection_status = rf::trim(rf::text(s.incremental_selection, "status"));
  // The stage alone is enough; a pending or scanning status counts only until the source scan is
  // done. In step 4 a finished scan overrides a discovery, in step 5 it does not: with that stage
  // and a finished scan, lost planner items are rebuilt but the empty sources of the task view
  // stay empty.
  const bool discovery =
      incremental && (rf::trim(s.stage) == STAGE_SELECTING_INCREMENTAL_SCOPE ||
                      (!source_scan_done && (selection_status == "pending" || selection_status == "scanning")));
  // 4. planner items lost from an older file come back from the scan lines
  if (!s.scan_lines.empty() && (source_scan_done || !discovery) && s.planner_items.empty())
    s.planner_items = build_planner_items_from_scan_lines(s.scan_lines, Json());
  // 5. a task view without sources gets them from the planner items, each
  // in its own source's folder
  s.source_collection = rf::optional_records<SourceCollectionItem>(d, "source_collection");
  // planner_item_source_refs works on `s` itself, so target_dir, planner_items and
  // source_collection all have to be filled by now; moved further up, this would place the refs
  // without their sources.
  if (s.task_state && s.task_state->sources.empty() && !s.planner_items.empty() && !discovery)
    s.task_state->sources = s.planner_item_source_refs();

  // 6. organise method
  std::string method = rf::trim(rf::text(d, "organize_method"));
  if (method.empty()) {
    method = method_of_mode(s.organize_mode);
  } else {
    auto known = parse_organize_method(method);
    // A known name is stored in its standard spelling. An unknown one becomes blank and is not
    // guessed from the mode, so it stays visible that the stored method could not be read.
    method = known ? organize_method_name(*known) : std::string();
  }
  s.organize_method = method;

  // 7. everything else
  s.planning_schema_version = rf::integer(d, "planning_schema_version", 1, true);
  s.placement = PlacementPayload::from_dict(d.contains("placement") ? d["placement"] : Json());
  s.unattended = rf::truth(d, "unattended");
  s.output_dir = rf::text(d, "output_dir");
  s.target_profile_id = rf::text(d, "target_profile_id");
  for (auto& dir : rf::text_list(d, "selected_target_directories")) {
    // Trims and drops blanks but keeps repeats, unlike normalize_target_directories. as_read_back
    // tests for exactly these two changes.
    dir = rf::trim(dir);
    if (!dir.empty()) s.selected_target_directories.push_back(std::move(dir));
  }
  s.selected_target_directory_details =
      rf::optional_records<TargetProfileDirectory>(d, "selected_target_directory_details");
  // `s` is still fresh here, so passing a field as its own fallback keeps the default the struct
  // gives it when the record has no value.
  s.strategy_template_id = rf::text(d, "strategy_template_id", s.strategy_template_id);
  s.strategy_template_label = rf::text(d, "strategy_template_label", s.strategy_template_label);
  s.language = rf::text(d, "language", s.language);
  s.density = rf::text(d, "density", s.density);
  s.prefix_style = rf::text(d, "prefix_style", s.prefix_style);
  s.caution_level = rf::text(d, "caution_level", s.caution_level);
  s.strategy_note = rf::text(d, "strategy_note");
  s.summary = rf::text(d, "summary");
  s.destination_index_depth = rf::integer(d, "destination_index_depth", 2, true);

  const auto& conv = s.conversation_state;
  const auto& exec = s.execution_state;
  // The top level wins, then the view, then an empty list. A top-level value that is no array
  // counts as missing and lets the view in; the two progress maps below follow the same rule.
  s.messages = rf::list(d, "messages") ? take(*rf::list(d, "messages")) : conv ? conv->messages : Json::array();
  s.scanner_progress = rf::map(d, "scanner_progress") ? *rf::map(d, "scanner_progress")
                       : conv                         ? conv->scanner_progress
                                                      : Json::object();
  s.planner_progress = rf::map(d, "planner_progress") ? *rf::map(d, "planner_progress")
                       : conv                         ? conv->planner_progress
                                                      : Json::object();
  // For fields whose value may be null a stored null is a value: it wins
  // over the view like any other top-level value.
  auto nullable = [&](const char* key, const Json* view) -> Json {
    // The test is for the key and not for its value: {"assistant_message": null} stays null even
    // if the view holds a message, while a record without the key takes the view's. A present
    // value that is no object gives null as well.
    if (d.contains(key)) {
      const Json* v = rf::map(d, key);
      return v ? take(*v) : Json();
    }
    return view ? *view : Json();
  };
  s.assistant_message = nullable("assistant_message", conv ? &conv->assistant_message : nullptr);
  s.precheck_summary = nullable("precheck_summary", exec ? &exec->precheck_summary : nullptr);
  s.execution_report = nullable("execution_report", exec ? &exec->execution_report : nullptr);
  s.rollback_report = nullable("rollback_report", exec ? &exec->rollback_report : nullptr);
  s.last_journal_id = d.contains("last_journal_id") ? rf::opt_text(d, "last_journal_id")
                      : exec                        ? exec->last_journal_id
                                                    : std::nullopt;

  s.inspection_context = map_taken(d, "inspection_context", take);
  s.source_tree_entries = list_taken(d, "source_tree_entries", take);
  s.user_constraints = rf::text_list(d, "user_constraints");
  s.integrity_flags = rf::map_copy(d, "integrity_flags");

  if (const Json* v = json_field(d, "pending_plan")) s.pending_plan = PendingPlanPayload::from_dict(*v);
  // When consuming, the snapshot is first moved out of the record, and the rvalue overload then
  // frees its lists one after another as they are read. Otherwise it is read in place and the
  // record stays as it was.
  if (const Json* v = json_field(d, "plan_snapshot"))
    s.plan_snapshot = consume ? PlanSnapshotPayload::from_dict(take(*v)) : PlanSnapshotPayload::from_dict(*v);
  if (const Json* v = json_field(d, "last_ai_pending_plan")) s.last_ai_pending_plan = AIPendingBaseline::from_dict(*v);
  if (const Json* v = json_field(d, "id_registry_state")) s.id_registry_state = IdRegistryState::from_dict(*v);

  s.created_at = rf::text(d, "created_at", now);
  s.updated_at = rf::text(d, "updated_at", now);
  s.stale_reason = rf::opt_text(d, "stale_reason");
  s.last_error = rf::opt_text(d, "last_error");
  // Comes last because it compares the views with the final fields. A view whose values were all
  // used to fill missing fields now equals them and is dropped.
  s.drop_derived_views();
  return s;
}

}  // namespace quorvane
