/*
 * Turns stored JSON into the workbench's records and back. Small readers at the top each carry one
 * rule for missing, blank or mistyped values, and the from_dict functions are built from them, a
 * session reading its folders, which read their versions and analysis. Broken structure throws
 * IconRecordError, and since nothing catches it here, one bad nested entry makes the whole session
 * unreadable. One `now` is passed down through a read, so the timestamps missing from one session
 * all get the same value. The lookups return pointers into the records' own vectors.
 */
#include "backend/icon_workbench/records/icon_records.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>

#include "backend/shared/core/json_dump.h"
#include "backend/shared/core/text.h"

namespace quorvane::icon {
namespace {

// Gives null both for a missing key and for a value that is no object, so callers can read fields
// from any JSON value. The pointer refers into the given object and lasts only as long as it does.
const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Empty lists and objects are not blank, so a text field holding [] reads as the text "[]". The
// string "0" is not blank either, while the number 0 is.
bool blank_like(const Json& v) {
  return v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty()) ||
         (v.is_boolean() && !v.get<bool>()) || (v.is_number() && v.get<double>() == 0.0);
}

// Strings are returned without quotes; dumping them like the other kinds would add quotes and
// escapes. A number 42 becomes "42".
std::string text_of(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return compact_json(v);
}

// The text is not trimmed, so a value of only spaces is kept and does not give the fallback.
std::string read_text(const Json& object, const char* key, const std::string& fallback = {}) {
  const Json* v = member(object, key);
  return !v || blank_like(*v) ? fallback : text_of(*v);
}

std::string read_trimmed(const Json& object, const char* key, const std::string& fallback = {}) {
  const Json* v = member(object, key);
  // Blankness is tested a second time after trimming, so "  " gives the fallback here, unlike in
  // read_text.
  std::string text = !v || blank_like(*v) ? std::string() : trim(text_of(*v));
  return text.empty() ? fallback : text;
}

std::string read_timestamp(const Json& object, const char* key, const std::string& now) {
  std::string value = read_text(object, key);
  return value.empty() ? now : value;
}

// Returns a copy, with null for a missing key. No type is checked, so users of such a field must
// test its type first, as current_version does.
Json read_stored(const Json& object, const char* key) {
  const Json* v = member(object, key);
  return v ? Json(*v) : Json();
}

// Absent, null and 0 give the fallback; anything that is no whole number is unreadable.
std::int64_t read_whole(const Json& object, const char* key, std::int64_t fallback) {
  const Json* v = member(object, key);
  if (!v || v->is_null()) return fallback;
  // Booleans are ruled out before the conversion, so true is reported as unreadable and not taken
  // as 1.
  std::optional<std::int64_t> n = v->is_boolean() ? std::nullopt : json_int(*v);
  if (!n) throw IconRecordError(std::string("not a whole number: ") + key);
  // A stored 0 counts as absent: a version_number of 0 is read as 1, while the action counts pass
  // 0 as fallback and are unchanged by this.
  return *n == 0 ? fallback : *n;
}

// The entries of a list that must hold objects.
const Json* read_object_list(const Json& object, const char* key) {
  const Json* v = member(object, key);
  if (!v) return nullptr;
  // An explicit null also ends here, since only a missing key returns null above.
  if (!v->is_array()) throw IconRecordError(std::string("not a list: ") + key);
  // All entries are checked before the caller converts the first one, so the element readers can
  // rely on getting objects.
  for (const Json& entry : *v)
    if (!entry.is_object()) throw IconRecordError(std::string("list entry is not an object: ") + key);
  return v;
}

// Absent, null and {} are no record; other non-objects are unreadable.
const Json* read_nested(const Json& value) {
  if (value.is_null() || (value.is_object() && value.empty())) return nullptr;
  if (!value.is_object()) throw IconRecordError("nested record is not an object");
  return &value;
}

int read_limit(const Json& object, const char* key, int fallback) {
  const Json* v = member(object, key);
  // The shared key is consulted only when the specific key is missing. A specific key that is
  // present but null gives the fallback, even if the shared key holds a number.
  if (!v) v = member(object, "concurrency_limit");
  std::optional<std::int64_t> n = v && !v->is_null() && !v->is_boolean() ? json_int(*v) : std::nullopt;
  if (!n) return fallback;
  // Out-of-range numbers are pulled to the nearest bound and not rejected: 0 becomes 1 and 20
  // becomes 6.
  return static_cast<int>(std::clamp<std::int64_t>(*n, 1, 6));
}

}  // namespace

std::string icon_timestamp(TimePoint t) {
  // The remainder keeps the sign of the time, so it is negative before 1970.
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count() % 1000000;
  std::string whole = utc_timestamp(t);  // "...:SS+00:00"
  if (micros == 0) return whole;
  char fraction[16];
  // Six padded digits keep the value right: 1234 microseconds must print as ".001234". A remainder
  // of -250000 becomes 750000, the fraction counted up from the earlier whole second.
  std::snprintf(fraction, sizeof fraction, ".%06lld", static_cast<long long>(micros < 0 ? micros + 1000000 : micros));
  // The offset "+00:00" is six characters long, so the fraction lands right after the seconds.
  return whole.insert(whole.size() - 6, fraction);
}

std::string stored_text(const Json& value) { return value.is_string() ? value.get<std::string>() : std::string(); }

// All three fields are needed. As from_dict trims them, a value of only spaces counts as not
// filled in.
bool ModelConfig::is_configured() const { return !base_url.empty() && !api_key.empty() && !model.empty(); }

ModelConfig ModelConfig::from_dict(const Json* object) {
  ModelConfig m;
  if (!object || !object->is_object()) return m;
  m.base_url = read_trimmed(*object, "base_url");
  m.api_key = read_trimmed(*object, "api_key");
  m.model = read_trimmed(*object, "model");
  return m;
}

IconWorkbenchConfig IconWorkbenchConfig::from_dict(const Json& object) {
  // Starts from the member defaults, which a non-object returns unchanged.
  IconWorkbenchConfig c;
  if (!object.is_object()) return c;
  c.text_model = ModelConfig::from_dict(member(object, "text_model"));
  c.image_model = ModelConfig::from_dict(member(object, "image_model"));
  // The default already in the record serves as the fallback, so a blank size keeps "1024x1024".
  c.image_size = read_trimmed(object, "image_size", c.image_size);
  c.analysis_concurrency_limit = read_limit(object, "analysis_concurrency_limit", 2);
  c.image_concurrency_limit = read_limit(object, "image_concurrency_limit", 1);
  // Lower-cased so that later comparisons need one spelling. Unknown modes are passed on as they
  // are; only a blank one becomes "centralized".
  std::string mode = to_lower_ascii(read_trimmed(object, "save_mode"));
  c.save_mode = mode.empty() ? "centralized" : mode;
  return c;
}

Json IconTemplate::to_dict() const {
  return Json{{"template_id", template_id}, {"name", name},
              {"description", description}, {"prompt_template", prompt_template},
              {"cover_image", cover_image}, {"is_builtin", is_builtin},
              {"created_at", created_at},   {"updated_at", updated_at}};
}

// Nothing here throws: each field has a default, and a value that is no object gives a template
// with empty texts and both timestamps set to `now`.
IconTemplate IconTemplate::from_dict(const Json& o, const std::string& now) {
  IconTemplate t;
  t.template_id = read_text(o, "template_id");
  t.name = read_text(o, "name");
  t.description = read_text(o, "description");
  t.prompt_template = read_text(o, "prompt_template");
  t.cover_image = read_stored(o, "cover_image");
  const Json* builtin = member(o, "is_builtin");
  // Goes by JSON truth, so a stored 1 or a non-empty string also marks the template as built in.
  t.is_builtin = builtin && json_truthy(*builtin);
  t.created_at = read_timestamp(o, "created_at", now);
  t.updated_at = read_timestamp(o, "updated_at", now);
  return t;
}

Json IconAnalysisResult::to_dict() const {
  return Json{{"category", category},
              {"visual_subject", visual_subject},
              {"summary", summary},
              {"suggested_prompt", suggested_prompt},
              {"analyzed_at", analyzed_at}};
}

// No value means that the folder has no analysis. An object with at least one key gives a record
// even if all its texts are blank.
std::optional<IconAnalysisResult> IconAnalysisResult::from_dict(const Json& value, const std::string& now) {
  const Json* o = read_nested(value);
  if (!o) return std::nullopt;
  IconAnalysisResult a;
  a.category = read_trimmed(*o, "category");
  a.visual_subject = read_trimmed(*o, "visual_subject");
  a.summary = read_trimmed(*o, "summary");
  a.suggested_prompt = read_trimmed(*o, "suggested_prompt");
  a.analyzed_at = read_timestamp(*o, "analyzed_at", now);
  return a;
}

Json IconPreviewVersion::to_dict() const {
  return Json{{"version_id", version_id}, {"version_number", version_number},
              {"prompt", prompt},         {"image_path", image_path},
              {"status", status},         {"error_message", error_message},
              {"created_at", created_at}};
}

IconPreviewVersion IconPreviewVersion::from_dict(const Json& o, const std::string& now) {
  IconPreviewVersion v;
  v.version_id = read_text(o, "version_id");
  v.version_number = read_whole(o, "version_number", 1);
  v.prompt = read_text(o, "prompt");
  v.image_path = read_text(o, "image_path");
  // The status is not checked against the known names; a record without one counts as finished.
  v.status = read_text(o, "status", "ready");
  v.error_message = read_stored(o, "error_message");
  v.created_at = read_timestamp(o, "created_at", now);
  return v;
}

// With duplicate ids the first version wins. The pointer goes stale when versions are added or
// removed, so look it up again after such a change.
IconPreviewVersion* FolderIconCandidate::version(const std::string& id) {
  for (auto& v : versions)
    if (v.version_id == id) return &v;
  return nullptr;
}

const IconPreviewVersion* FolderIconCandidate::version(const std::string& id) const {
  // The cast is sound because the other overload changes nothing, and the result becomes const
  // again on return.
  return const_cast<FolderIconCandidate*>(this)->version(id);
}

const IconPreviewVersion* FolderIconCandidate::current_version() const {
  // The id is an as-stored value and may be null or of another type; an id that names no held
  // version also gives null.
  return current_version_id.is_string() ? version(current_version_id.get<std::string>()) : nullptr;
}

std::int64_t FolderIconCandidate::next_version_number() const {
  std::int64_t highest = 0;
  // Uses the highest number and not the list's size, so gaps are not filled: versions 1 and 4 give
  // 5, where counting them would give 3.
  for (const auto& v : versions) highest = std::max(highest, v.version_number);
  return highest + 1;
}

Json FolderIconCandidate::to_dict() const {
  // Begins as an array so that a folder without versions is written as [] and not null, which
  // read_object_list would refuse.
  Json list = Json::array();
  for (const auto& v : versions) list.push_back(v.to_dict());
  return Json{{"folder_id", folder_id},
              {"folder_path", folder_path},
              {"folder_name", folder_name},
              {"analysis_status", analysis_status},
              {"analysis", analysis ? analysis->to_dict() : Json(nullptr)},
              {"current_prompt", current_prompt},
              {"prompt_customized", prompt_customized},
              {"versions", std::move(list)},
              {"current_version_id", current_version_id},
              {"applied_version_id", applied_version_id},
              {"applied_at", applied_at},
              {"last_error", last_error},
              {"updated_at", updated_at}};
}

FolderIconCandidate FolderIconCandidate::from_dict(const Json& o, const std::string& now) {
  FolderIconCandidate f;
  f.folder_id = read_text(o, "folder_id");
  f.folder_path = read_text(o, "folder_path");
  f.folder_name = read_text(o, "folder_name");
  f.analysis_status = read_text(o, "analysis_status", "idle");
  // A null or {} passes through as no analysis, which matches the null that to_dict writes for it.
  if (const Json* a = member(o, "analysis")) f.analysis = IconAnalysisResult::from_dict(*a, now);
  f.current_prompt = read_text(o, "current_prompt");
  const Json* customized = member(o, "prompt_customized");
  // The flag decides whether a later analysis may replace current_prompt, so a missing one leaves
  // the prompt replaceable.
  f.prompt_customized = customized && json_truthy(*customized);
  if (const Json* list = read_object_list(o, "versions"))
    for (const Json& entry : *list) f.versions.push_back(IconPreviewVersion::from_dict(entry, now));
  f.current_version_id = read_stored(o, "current_version_id");
  f.applied_version_id = read_stored(o, "applied_version_id");
  f.applied_at = read_stored(o, "applied_at");
  f.last_error = read_stored(o, "last_error");
  f.updated_at = read_timestamp(o, "updated_at", now);
  return f;
}

Json IconWorkbenchClientActionSummary::to_dict() const {
  // The counts and the message are nested under "summary" although the record holds them flat;
  // from_dict undoes this.
  return Json{{"action_type", action_type},
              {"summary",
               {{"success_count", success_count},
                {"failed_count", failed_count},
                {"skipped_count", skipped_count},
                {"message", message}}},
              {"results", results},
              {"updated_at", updated_at}};
}

std::optional<IconWorkbenchClientActionSummary> IconWorkbenchClientActionSummary::from_dict(const Json& value,
                                                                                            const std::string& now) {
  const Json* o = read_nested(value);
  if (!o) return std::nullopt;
  IconWorkbenchClientActionSummary s;
  s.action_type = read_text(*o, "action_type");
  const Json* counts = member(*o, "summary");
  // Declared at function level because `counts` may point to it until the last count is read.
  const Json empty = Json::object();
  if (!counts || counts->is_null()) counts = &empty;
  if (!counts->is_object()) throw IconRecordError("summary is not an object");
  s.success_count = read_whole(*counts, "success_count", 0);
  s.failed_count = read_whole(*counts, "failed_count", 0);
  s.skipped_count = read_whole(*counts, "skipped_count", 0);
  s.message = read_text(*counts, "message");
  const Json* results = read_object_list(*o, "results");
  // Entries are known to be objects but are otherwise kept as reported, so their keys survive a
  // load and save.
  s.results = results ? *results : Json::array();
  s.updated_at = read_timestamp(*o, "updated_at", now);
  return s;
}

// Follows the same rule as the version lookup: first match, and a pointer that adding or removing
// folders makes stale.
FolderIconCandidate* IconWorkbenchSession::folder(const std::string& id) {
  for (auto& f : folders)
    if (f.folder_id == id) return &f;
  return nullptr;
}

const FolderIconCandidate* IconWorkbenchSession::folder(const std::string& id) const {
  return const_cast<IconWorkbenchSession*>(this)->folder(id);
}

Json IconWorkbenchSession::to_dict() const {
  Json list = Json::array();
  for (const auto& f : folders) list.push_back(f.to_dict());
  return Json{{"session_id", session_id},
              {"target_paths", target_paths},
              {"folders", std::move(list)},
              {"last_client_action", last_client_action ? last_client_action->to_dict() : Json(nullptr)},
              {"created_at", created_at},
              {"updated_at", updated_at}};
}

IconWorkbenchSession IconWorkbenchSession::from_dict(const Json& o, const std::string& now) {
  if (!o.is_object()) throw IconRecordError("session is not an object");
  IconWorkbenchSession s;
  s.session_id = read_text(o, "session_id");
  // Unlike the other lists, a null here is accepted and read as no paths.
  if (const Json* paths = member(o, "target_paths"); paths && !paths->is_null()) {
    if (!paths->is_array()) throw IconRecordError("not a list: target_paths");
    for (const Json& entry : *paths) {
      // Entries are cleaned one by one: null, "", 0 and texts of only spaces are dropped, others
      // are trimmed, so the list can be shorter than the stored one.
      std::string path = blank_like(entry) ? std::string() : trim(text_of(entry));
      if (!path.empty()) s.target_paths.push_back(std::move(path));
    }
  }
  if (const Json* list = read_object_list(o, "folders"))
    for (const Json& entry : *list) s.folders.push_back(FolderIconCandidate::from_dict(entry, now));
  // The outer test covers a missing key; null and {} are turned into no action by from_dict
  // itself.
  if (const Json* action = member(o, "last_client_action"))
    s.last_client_action = IconWorkbenchClientActionSummary::from_dict(*action, now);
  s.created_at = read_timestamp(o, "created_at", now);
  s.updated_at = read_timestamp(o, "updated_at", now);
  return s;
}

}  // namespace quorvane::icon
