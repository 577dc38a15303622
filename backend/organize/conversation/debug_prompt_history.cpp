/*
 * Keeps a file of model rounds by reading the whole array, changing its tail and writing it back.
 * A request appends an entry with a placeholder response, and the answer later fills the last
 * entry, so requests and responses must be recorded in turn. The mutex covers the full cycle,
 * including the debug event that follows the write. Exceptions stop here as log lines, since a
 * failed debug record must not break the model round.
 */
#include "backend/organize/conversation/debug_prompt_history.h"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "backend/shared/atomic_write.h"
#include "backend/shared/core/json_parse.h"
#include "backend/shared/debug_events.h"
#include "backend/shared/file_system.h"
#include "backend/shared/logging.h"

namespace quorvane::organize {

namespace {

// Zero-padded to eight characters, as in "09:05:03", which fits the buffer with its terminator.
std::string clock_time(TimePoint t) {
  std::tm tm = local_calendar(t);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

DebugEventFields fields_of(const DebugRecordScope& scope) {
  DebugEventFields f;
  f.session_id = scope.session_id;
  f.target_dir = scope.folder;
  f.stage = "planning";
  return f;
}

}  // namespace

DebugPromptHistory::DebugPromptHistory(FileSystem& fs, std::filesystem::path file, const Clock& clock,
                                       DebugEventLog* events)
    : fs_(fs), file_(std::move(file)), clock_(clock), events_(events) {}

// A missing file, unparsable text or a JSON value that is not an array all read as an empty
// history, so the next request simply starts at round 1.
Json DebugPromptHistory::read_entries() const {
  if (!fs_.exists(file_)) return Json::array();
  Json parsed = parse_json_or_discarded(fs_.read_file(file_));
  return parsed.is_array() ? parsed : Json::array();
}

void DebugPromptHistory::write_entries(const Json& entries) {
  fs_.create_directories(file_.parent_path());
  atomic_write_json(fs_, file_, entries);
}

void DebugPromptHistory::record_request(const Json& messages, const Json& request_meta, const std::string& model,
                                        const DebugRecordScope& scope) {
  try {
    std::lock_guard lock(mutex_);
    // A system and a user message alone make two, so the old entries are left unread and the write
    // below replaces them. Messages that are not an array keep the history.
    Json entries = messages.is_array() && messages.size() <= 2 ? Json::array() : read_entries();
    // Numbered by position: with three entries on file the new one is round 4.
    const auto round = static_cast<std::int64_t>(entries.size()) + 1;
    entries.push_back({{"round", round},
                       {"timestamp", clock_time(clock_.now())},
                       {"request", messages},
                       {"request_meta", request_meta},
                       {"response", "processing..."}});
    write_entries(entries);
    // Reached only after the file write succeeded, so a round that could not be saved produces no
    // event either.
    if (events_)
      events_->append("organizer.request",
                      {{"round", round}, {"model", model}, {"request", messages}, {"request_meta", request_meta}},
                      fields_of(scope));
  } catch (const std::exception& e) {
    log_.exception("organizer.request_record_failed", e);
  }
}

void DebugPromptHistory::record_response(const DebugResponseRecord& r, const DebugRecordScope& scope) {
  try {
    std::lock_guard lock(mutex_);
    Json entries = read_entries();
    if (entries.empty()) return;
    Json& last = entries.back();
    // The "processing..." placeholder is a string, so a first answer finds an empty object here.
    // Only a response recorded earlier for the same round has values to carry over.
    const Json previous = last.contains("response") && last["response"].is_object() ? last["response"] : Json::object();
    // Supplies the earlier value for a field the caller left unset, or null when there is none. A
    // second record can thus correct the content without losing the chunks of the first.
    auto kept = [&](const char* key) { return previous.contains(key) ? previous[key] : Json(nullptr); };
    Json response = {{"raw_content", r.raw_content},
                     {"display_content", r.display_content},
                     {"tool_calls", r.tool_calls},
                     {"chunks", r.chunks ? *r.chunks : kept("chunks")},
                     {"synthetic_content_used", r.synthetic_content_used},
                     {"response_mode", r.response_mode ? Json(*r.response_mode) : kept("response_mode")},
                     {"raw_response", r.raw_response ? *r.raw_response : kept("raw_response")}};
    // The new object replaces the old response as a whole; last refers into entries, so the write
    // below includes it.
    last["response"] = response;
    write_entries(entries);
    if (events_) events_->append("organizer.response", response, fields_of(scope));
    log_.info("organizer.response_recorded round={}", entries.size());
  } catch (const std::exception& e) {
    log_.exception("organizer.response_record_failed", e);
  }
}

}  // namespace quorvane::organize
