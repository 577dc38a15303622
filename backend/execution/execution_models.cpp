/*
 * Turns plan, precheck and journal records into JSON and reads stored journals back. An item is
 * written through one field list, put_item_fields, which feeds both to_dict and append_dict, so a
 * field added there reaches both outputs; from_dict names its keys itself and has to be extended
 * separately. Reading goes through member and the read_ helpers, which treat a null value like a
 * missing key and throw JournalFormatError for a value of the wrong kind. Ids and names are
 * trimmed on writing, not on reading.
 */
#include "backend/execution/execution_models.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "backend/shared/core/json_dump.h"
#include "backend/shared/core/text.h"

namespace quorvane {

namespace {

// The result points into `obj` and lasts only as long as it does. A missing key, a null value and
// an `obj` that is no object all give nullptr, so callers cannot tell them apart.
const Json* member(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

// With `required` set the result is never nullopt, which lets from_dict dereference it unchecked.
// An empty string counts as present.
std::optional<std::string> read_text(const Json& obj, const char* key, bool required) {
  const Json* v = member(obj, key);
  if (!v) {
    if (required) throw JournalFormatError(std::string("journal field missing: ") + key);
    return std::nullopt;
  }
  if (v->is_string()) return v->get<std::string>();
  // Numbers and booleans are taken as their JSON text: 42 becomes "42", true becomes "true".
  if (v->is_number() || v->is_boolean()) return v->dump();
  throw JournalFormatError(std::string("journal field is not text: ") + key);
}

std::optional<std::int64_t> read_integer(const Json& obj, const char* key) {
  const Json* v = member(obj, key);
  if (!v) return std::nullopt;
  if (v->is_number_integer()) return v->get<std::int64_t>();
  if (v->is_number_float()) {
    double d = v->get<double>();
    // The fraction is cut off: a stored 12.9 is read as 12.
    if (std::isfinite(d)) return static_cast<std::int64_t>(d);
  }
  throw JournalFormatError(std::string("journal field is not a number: ") + key);
}

std::optional<double> read_number(const Json& obj, const char* key) {
  const Json* v = member(obj, key);
  if (!v) return std::nullopt;
  if (v->is_number()) return v->get<double>();
  throw JournalFormatError(std::string("journal field is not a number: ") + key);
}

Json trimmed_or_null(const std::optional<std::string>& v) {
  if (!v) return nullptr;
  std::string t = trim(*v);
  if (t.empty()) return nullptr;
  return t;
}

Json opt_text_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

// The result is a copy, so changing it leaves the plan's own lists as they were.
std::vector<MappedExecutionAction> MappedExecutionPlan::all_actions() const {
  std::vector<MappedExecutionAction> all = mkdir_actions;
  all.insert(all.end(), move_actions.begin(), move_actions.end());
  return all;
}

std::vector<ExecutionAction> ExecutionPlan::all_actions() const {
  std::vector<ExecutionAction> all = mkdir_actions;
  all.insert(all.end(), move_actions.begin(), move_actions.end());
  return all;
}

// Unlike the fields of a journal item, nothing is trimmed here: a blank item_id stays blank, and
// only nullopt becomes null.
Json PrecheckItemSkip::to_dict() const {
  Json out = Json::object();
  out["reason"] = reason;
  out["message"] = message;
  out["item_id"] = opt_text_json(item_id);
  out["display_name"] = opt_text_json(display_name);
  out["source"] = opt_text_json(source);
  out["target"] = opt_text_json(target);
  return out;
}

namespace {

// The stored fields of an item in their order, each handed to `put` as
// text, or as text (also a pointer to it), a whole number or a number that
// may be null.
template <typename Put>
void put_item_fields(const ExecutionJournalItem& item, Put&& put) {
  const auto trimmed = [](const std::optional<std::string>& v) -> std::optional<std::string> {
    if (!v) return std::nullopt;
    std::string t = trim(*v);
    if (t.empty()) return std::nullopt;
    return t;
  };
  // Pointing into the item saves a copy of the path; the pointer must not outlive the item. Its
  // type also picks the json_of and append_value overloads that write nullptr as null.
  const auto path = [](const std::optional<std::string>& v) -> const std::string* {
    return v && !v->empty() ? &*v : nullptr;
  };
  // append_dict writes the keys in the order of these calls, so moving a line changes the stored
  // text.
  put("action_type", item.action_type);
  put("status", item.status);
  put("message", item.message);
  // raw has no null form: a blank one is written as an empty string.
  put("raw", trim(item.raw));
  put("source_before", path(item.source_before));
  put("target_after", path(item.target_after));
  put("created_path", path(item.created_path));
  put("item_id", trimmed(item.item_id));
  put("source_ref_id", trimmed(item.source_ref_id));
  put("target_slot_id", trimmed(item.target_slot_id));
  put("display_name", trimmed(item.display_name));
  put("size_bytes", item.size_bytes);
  put("mtime", item.mtime);
  put("decision_basis", trimmed(item.decision_basis));
}

template <typename T>
Json json_of(const T& v) {
  return v;
}

// Being more specialised, this overload wins over the general one for an optional, so an absent
// value becomes JSON null.
template <typename T>
Json json_of(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

Json json_of(const std::string* v) { return v ? Json(*v) : Json(nullptr); }

// These plain overloads must stay above the optional template. Its inner call passes standard or
// built-in types, for which argument-dependent lookup does not search this namespace, so it finds
// only what is declared before it.
void append_value(std::string& out, const std::string& v) { append_compact_string(out, v); }
void append_value(std::string& out, std::int64_t v) { out += std::to_string(v); }
void append_value(std::string& out, double v) { out += compact_json(Json(v)); }  // the library's number form

template <typename T>
void append_value(std::string& out, const std::optional<T>& v) {
  if (v)
    append_value(out, *v);
  else
    out += "null";
}

void append_value(std::string& out, const std::string* v) {
  if (v)
    append_value(out, *v);
  else
    out += "null";
}

}  // namespace

Json ExecutionJournalItem::to_dict() const {
  Json out = Json::object();
  put_item_fields(*this, [&](const char* key, const auto& value) { out[key] = json_of(value); });
  return out;
}

// Adds to the end of `out` without clearing it, so a caller can build a longer text around the
// item.
void ExecutionJournalItem::append_dict(std::string& out) const {
  // The first field is preceded by the opening brace and each later one by a comma, giving
  // {"action_type":"MOVE","status":... with no test for the first field. Keys are copied
  // unescaped, so they have to stay plain literals.
  char separator = '{';
  put_item_fields(*this, [&](const char* key, const auto& value) {
    out += separator;
    separator = ',';
    out += '"';
    out += key;
    out += "\":";
    append_value(out, value);
  });
  out += '}';
}

ExecutionJournalItem ExecutionJournalItem::from_dict(const Json& data) {
  if (!data.is_object()) throw JournalFormatError("journal item is not an object");
  ExecutionJournalItem item;
  item.action_type = *read_text(data, "action_type", true);
  item.status = *read_text(data, "status", true);
  item.message = *read_text(data, "message", true);
  // A missing or null raw is read as an empty string, while the three fields above throw in that
  // case.
  item.raw = read_text(data, "raw", false).value_or("");
  item.source_before = read_text(data, "source_before", false);
  item.target_after = read_text(data, "target_after", false);
  item.created_path = read_text(data, "created_path", false);
  item.item_id = read_text(data, "item_id", false);
  item.source_ref_id = read_text(data, "source_ref_id", false);
  item.target_slot_id = read_text(data, "target_slot_id", false);
  item.display_name = read_text(data, "display_name", false);
  item.size_bytes = read_integer(data, "size_bytes");
  item.mtime = read_number(data, "mtime");
  item.decision_basis = read_text(data, "decision_basis", false);
  return item;
}

Json ExecutionJournal::to_dict() const {
  Json out = Json::object();
  out["execution_id"] = execution_id;
  out["target_dir"] = target_dir;
  out["created_at"] = created_at;
  out["status"] = status;
  Json list = Json::array();
  for (const auto& item : items) list.push_back(item.to_dict());
  out["items"] = std::move(list);
  // A null value is stored as an empty list, the same form a journal without attempts has.
  out["rollback_attempts"] = rollback_attempts.is_null() ? Json::array() : rollback_attempts;
  out["rule_snapshot"] = rule_snapshot.is_null() ? Json(nullptr) : rule_snapshot;
  return out;
}

// The status text is taken as it is, not compared with the known values.
ExecutionJournal ExecutionJournal::from_dict(const Json& data) {
  if (!data.is_object()) throw JournalFormatError("journal is not an object");
  ExecutionJournal journal;
  journal.execution_id = *read_text(data, "execution_id", true);
  journal.target_dir = *read_text(data, "target_dir", true);
  journal.created_at = *read_text(data, "created_at", true);
  journal.status = *read_text(data, "status", true);
  // Absent or null items leave the list empty, but a single malformed entry throws and the whole
  // journal fails to load.
  if (const Json* items = member(data, "items")) {
    if (!items->is_array()) throw JournalFormatError("journal field is not a list: items");
    journal.items.reserve(items->size());
    for (const auto& entry : *items) journal.items.push_back(ExecutionJournalItem::from_dict(entry));
  }
  if (const Json* attempts = member(data, "rollback_attempts")) {
    if (!attempts->is_array()) throw JournalFormatError("journal field is not a list: rollback_attempts");
    journal.rollback_attempts = *attempts;
  }
  if (const Json* snapshot = member(data, "rule_snapshot")) journal.rule_snapshot = *snapshot;
  return journal;
}

// A profile id of blanks only is written as null, and null directories as an empty list.
Json RuleSnapshot::to_dict() const {
  Json out = Json::object();
  out["profile_id"] = trimmed_or_null(profile_id);
  out["unattended"] = unattended;
  out["directories"] = directories.is_null() ? Json::array() : directories;
  return out;
}

}  // namespace quorvane
