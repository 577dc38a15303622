/*
 * Answers the history page's questions by joining two sources, the journals on disk and the
 * session records from the host. Listing and search share one pass over the journal directory and
 * then sort their rows newest first; the summary and the deletion work from a single id. That id
 * may name a session or a journal, and both try the session first. Session records supply what
 * journals lack: unfinished work in the list, and items left in place in the summary. The small
 * helpers at the top turn absent or mistyped values into empty text, so the row-building code can
 * compare and search without null checks.
 */
#include "backend/app/execution/history_app_service.h"

#include <algorithm>
#include <set>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "backend/app/sessions/session_constants.h"
#include "backend/execution/execution_paths.h"
#include "backend/execution/history_store.h"
#include "backend/shared/core/text.h"
#include "backend/shared/errors.h"
#include "backend/shared/path_utils.h"

namespace quorvane::app {

namespace fs = std::filesystem;

namespace {

std::string lower(const std::string& text) { return to_lower_ascii(text); }

// Returns a reference to avoid a copy, and the static empty string keeps that reference valid when
// there is no value. The optional passed in must outlive the use of the result.
const std::string& or_empty(const std::optional<std::string>& value) {
  static const std::string empty;
  return value ? *value : empty;
}

// Keeps an absent value apart from an empty one: the first becomes JSON null, the second stays "".
Json text_or_null(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

// Rollback results are read as loose JSON, so a non-object, a missing key or a value that is no
// string gives empty text instead of an exception that would end the whole request.
std::string json_text(const Json& object, const char* key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The slot id must be exactly "Review" once trimmed, while the path matches on a whole segment in
// any ASCII case: "Sorted/REVIEW/a.pdf" counts, "Sorted/Reviews/a.pdf" does not.
bool is_review_target(const std::string& slot_id, const std::string& path) {
  if (trim(slot_id) == "Review") return true;
  const std::string text = strip_trailing_slashes(normalize_path(path));
  std::size_t start = 0;
  while (start <= text.size()) {
    // The last segment has no slash after it, so npos is cut to the text's length. For "a/docs" (6
    // characters) the second pass has start 2 and end 6; start then becomes 7 and the loop ends.
    const std::size_t end = std::min(text.find('/', start), text.size());
    if (lower(text.substr(start, end - start)) == "review") return true;
    start = end + 1;
  }
  return false;
}

void add_review_kind(Json& out, const std::string& slot_id, const std::string& path) {
  const bool review = is_review_target(slot_id, path);
  out["target_kind"] = review ? "review" : "directory";
  out["is_review"] = review;
}

// A stored name that is not blank wins and is returned untrimmed. Otherwise the last component of
// the first path is used, then that of the second, so a journal item without a source can still be
// named after the path it created.
std::string display_name_of(const std::string& stored, const std::string& first, const std::string& second) {
  if (!trim(stored).empty()) return stored;
  for (const std::string* path : {&first, &second})
    if (std::string name = path_name(with_forward_slashes(*path)); !name.empty()) return name;
  return "unknown";
}

// A session without a plan, or whose stats hold no integer move_count, is listed with 0 items
// rather than failing the list.
std::int64_t plan_move_count(const OrganizerSession& session) {
  if (!session.plan_snapshot) return 0;
  const Json& stats = session.plan_snapshot->stats;
  if (!stats.is_object()) return 0;
  auto it = stats.find("move_count");
  return it != stats.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

}  // namespace

std::vector<ExecutionJournal> HistoryAppService::readable_journals() {
  std::vector<ExecutionJournal> out;
  FileSystem& files = journals_.store().file_system();
  const fs::path& dir = journals_.store().journal_dir();
  std::vector<std::string> names;
  try {
    // A journal directory that does not exist gives an empty history with no log line; only an
    // exception while looking at it or listing it is logged as an error.
    if (!files.status(dir).is_directory) return out;
    names = files.list_directory(dir);
  } catch (const std::exception& e) {
    log_.write(LogLevel::Error, "history.journal_dir_unreadable path=" + dir.string(), e);
    return out;
  }
  // Gives a fixed order whatever the directory listing returns. The callers sort stably by time,
  // so journals with equal times stay in file-name order.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    // ".json" has 5 characters, so the length test drops a file that has nothing before the
    // extension and would give an empty id.
    if (name.size() <= 5 || !name.ends_with(".json")) continue;
    const std::string id = name.substr(0, name.size() - 5);
    if (!HistoryStore::is_plain_execution_id(id)) continue;
    try {
      // The try sits inside the loop so that a journal that throws costs only its own row. A load
      // that returns nothing is passed over without a log line.
      if (auto journal = journals_.load_execution_journal(id)) out.push_back(std::move(*journal));
    } catch (const std::exception& e) {
      log_.write(LogLevel::Warning, "history.journal_skipped file=" + name, e);
    }
  }
  return out;
}

Json HistoryAppService::list_history() {
  Json entries = Json::array();
  for (const ExecutionJournal& journal : readable_journals()) {
    std::int64_t failures = 0;
    for (const auto& item : journal.items) failures += item.status == "failed" ? 1 : 0;
    entries.push_back({{"execution_id", journal.execution_id},
                       {"target_dir", journal.target_dir},
                       {"status", journal.status},
                       {"created_at", journal.created_at},
                       {"item_count", journal.items.size()},
                       {"failure_count", failures},
                       {"is_session", false}});
  }
  // Iterates by copy because the record may be replaced below by a freshly looked-up one, and the
  // stage tests after it must see the new stage.
  for (OrganizerSession session : host_.stored_sessions()) {
    // A locked stage in the stored record may be left over from a run that has ended, so the host
    // is asked for the session again. If that throws or finds nothing, the stored record is listed
    // as it stands.
    if (is_locked_stage(session.stage)) {
      try {
        if (auto recovered = host_.find_session(session.session_id, true)) session = std::move(*recovered);
      } catch (const std::exception& e) {
        log_.write(LogLevel::Warning, "history.session_recovery_failed session_id=" + session.session_id, e);
      }
    }
    // A completed session is shown by its journal, and so is one whose execution was rolled back:
    // its stage stays stale until a rescan, but there is no task left to carry on.
    if (session.stage == STAGE_ABANDONED || session.stage == STAGE_COMPLETED) continue;
    // A stale session without a rollback report still has work to carry on and stays in the list.
    if (session.stage == STAGE_STALE && session.rollback_report.is_object()) continue;
    entries.push_back({{"execution_id", session.session_id},
                       {"target_dir", session.target_dir},
                       {"status", session.stage},
                       {"created_at", session.updated_at.empty() ? session.created_at : session.updated_at},
                       {"item_count", plan_move_count(session)},
                       {"failure_count", 0},
                       {"is_session", true}});
  }
  // Times are compared as text, which puts the newest first only while the timestamps share one
  // format that sorts by date. On equal times journals come before sessions, since they were added
  // first.
  std::stable_sort(entries.begin(), entries.end(), [](const Json& a, const Json& b) {
    return a["created_at"].get<std::string>() > b["created_at"].get<std::string>();
  });
  return entries;
}

Json HistoryAppService::search_file_history(const std::string& query, int limit) {
  if (limit == 0) limit = 50;
  limit = std::clamp(limit, 1, 200);
  const std::string needle = lower(trim(query));
  Json matches = Json::array();
  // An empty needle would be found in any non-empty name, so a blank query is answered here with
  // no matches instead of the entire history.
  if (needle.empty()) return Json{{"query", query}, {"total", 0}, {"matches", matches}};

  auto contains = [&needle](const std::string& text) {
    return !text.empty() && lower(text).find(needle) != std::string::npos;
  };
  for (const ExecutionJournal& journal : readable_journals()) {
    // Holds where the run had put the files that were later moved back. A rollback's move starts
    // from the run's target, so its source is what must be compared with target_after. Results of
    // all attempts are gathered, since one attempt may restore some files and a later one the
    // rest.
    std::vector<std::string> rolled_back;
    if (journal.rollback_attempts.is_array()) {
      for (const Json& attempt : journal.rollback_attempts) {
        if (!attempt.is_object() || !attempt.contains("results") || !attempt["results"].is_array()) continue;
        for (const Json& r : attempt["results"]) {
          if (json_text(r, "action_type") == ACTION_MOVE && json_text(r, "status") == "success")
            rolled_back.push_back(path_text_key(json_text(r, "source")));
        }
      }
    }
    for (const ExecutionJournalItem& item : journal.items) {
      if (item.action_type != ACTION_MOVE) continue;
      const std::string source = or_empty(item.source_before);
      const std::string target = or_empty(item.target_after);
      const std::string name = display_name_of(or_empty(item.display_name), source, target);
      // Only the display name and the last component of both paths are searched, so a query that
      // matches just a parent folder does not return the files below it.
      if (!contains(name) && !contains(path_name(with_forward_slashes(source))) &&
          !contains(path_name(with_forward_slashes(target))))
        continue;
      std::string status = item.status.empty() ? "unknown" : item.status;
      // A move that did not succeed is taken to have left the file at its source.
      std::optional<std::string> current = item.source_before;
      if (item.status == "success") {
        // For a run that moved A/x.pdf to B/x.pdf, a successful rollback result has the source
        // B/x.pdf. Its key is found here, so the row says "rolled_back" with A/x.pdf as the
        // current path.
        const bool back = std::find(rolled_back.begin(), rolled_back.end(), path_text_key(target)) != rolled_back.end();
        status = back ? "rolled_back" : "success";
        current = back ? item.source_before : item.target_after;
      }
      bool exists = false;
      if (current && !current->empty()) {
        try {
          // lstatus looks at the entry itself, so a link whose target is gone still counts as
          // existing. An error while looking is reported as not existing and does not end the
          // search.
          exists = journals_.store().file_system().lstatus(*current).exists;
        } catch (const std::exception&) {
          exists = false;
        }
      }
      matches.push_back({{"display_name", name},
                         {"source_path", text_or_null(item.source_before)},
                         {"current_path", current && !current->empty() ? Json(*current) : Json(nullptr)},
                         {"current_path_exists", exists},
                         {"status", status},
                         {"message", item.message},
                         {"decision_basis", text_or_null(item.decision_basis)},
                         {"execution_id", journal.execution_id},
                         {"moved_at", journal.created_at},
                         {"target_dir", journal.target_dir}});
    }
  }
  std::stable_sort(matches.begin(), matches.end(), [](const Json& a, const Json& b) {
    return a["moved_at"].get<std::string>() > b["moved_at"].get<std::string>();
  });
  // Taken before the cut, so the page can tell that there is more: 230 matches with a limit of 50
  // give total 230 and the 50 newest rows.
  const std::size_t total = matches.size();
  if (matches.size() > static_cast<std::size_t>(limit)) matches.erase(matches.begin() + limit, matches.end());
  return Json{{"query", query}, {"total", total}, {"matches", matches}};
}

Json HistoryAppService::delete_history_entry(const std::string& entry_id) {
  // Checked before the id reaches the session store or the journal store, so an id that is not
  // plain is answered like an unknown one.
  if (!HistoryStore::is_plain_execution_id(entry_id)) throw not_found("HISTORY_ENTRY_NOT_FOUND");
  if (host_.find_session(entry_id, true)) {
    // Loaded again after the first lookup, so the lock test works on the record as that lookup
    // left it. A stage still locked now refuses the deletion.
    auto session = host_.find_session(entry_id, false);
    if (session && is_locked_stage(session->stage)) throw conflict(SESSION_LOCKED);
    // False means there was nothing left to delete, for example because another request was
    // faster, and is reported as not found.
    if (!host_.delete_stored_session(entry_id)) throw not_found("HISTORY_ENTRY_NOT_FOUND");
    return Json{{"status", "deleted"}, {"entry_id", entry_id}, {"entry_type", "session"}};
  }
  if (journals_.load_execution_journal(entry_id)) {
    // Deleting the journal of a run or rollback in progress would lose the
    // only record of what it moved.
    if (journals_.active().contains(entry_id) || host_.is_locked_stage_active(entry_id, STAGE_ROLLING_BACK))
      throw conflict(SESSION_LOCKED);
    if (!journals_.delete_execution_journal(entry_id)) throw not_found("HISTORY_ENTRY_NOT_FOUND");
    return Json{{"status", "deleted"}, {"entry_id", entry_id}, {"entry_type", "execution"}};
  }
  throw not_found("HISTORY_ENTRY_NOT_FOUND");
}

Json HistoryAppService::get_journal_summary(const std::string& id) {
  std::optional<OrganizerSession> session = host_.find_session(id, false);
  std::optional<std::string> journal_id;
  if (session) {
    // A session's own last run comes first; the folder's latest execution is a fallback for a
    // session that names none, as it may belong to another session on the same folder.
    journal_id = session->last_journal_id && !session->last_journal_id->empty()
                     ? session->last_journal_id
                     : host_.latest_execution_id(session->target_dir);
  } else {
    journal_id = id;
  }
  if (!journal_id || journal_id->empty()) throw not_found("latest_execution");
  std::optional<ExecutionJournal> journal = journals_.load_execution_journal(*journal_id);
  if (!journal) throw not_found("execution_journal_not_found: " + *journal_id);
  // The id named a journal, so the session that ran it is looked for. Without one the summary
  // still works but lists just the journal's own items.
  if (!session) {
    for (OrganizerSession& stored : host_.stored_sessions()) {
      if ((stored.last_journal_id && *stored.last_journal_id == *journal_id) || stored.session_id == id) {
        session = std::move(stored);
        break;
      }
    }
  }

  // Taken from the last rollback attempt alone, unlike the search, which gathers the results of
  // all attempts.
  Json restore_items = Json::array();
  if (journal->rollback_attempts.is_array() && !journal->rollback_attempts.empty()) {
    const Json& last = journal->rollback_attempts.back();
    if (last.is_object() && last.contains("results") && last["results"].is_array()) {
      for (const Json& r : last["results"]) {
        if (json_text(r, "action_type") != ACTION_MOVE) continue;
        // The action type test above has shown that r is an object holding "action_type". Both the
        // const operator[] and value() rely on that, so the test must stay ahead of them.
        Json out = {{"action_type", r["action_type"]},
                    {"status", r.value("status", Json(nullptr))},
                    {"source", r.value("source", Json(nullptr))},
                    {"target", r.value("target", Json(nullptr))},
                    {"display_name",
                     display_name_of(json_text(r, "display_name"), json_text(r, "source"), json_text(r, "target"))},
                    {"item_id", r.value("item_id", Json(nullptr))},
                    {"source_ref_id", r.value("source_ref_id", Json(nullptr))},
                    {"target_slot_id", r.value("target_slot_id", Json(nullptr))}};
        add_review_kind(out, json_text(r, "target_slot_id"), json_text(r, "target"));
        restore_items.push_back(std::move(out));
      }
    }
  }

  Json items = Json::array();
  std::set<std::string> moved_sources;
  // A source gone before its move has no source_before: its item id tells
  // that the journal lists it already.
  std::set<std::string> journalled_ids;
  for (const ExecutionJournalItem& item : journal->items) {
    // An item without target_after is shown with the path it created, and the review test below
    // uses the same choice.
    const std::optional<std::string>& target = item.target_after ? item.target_after : item.created_path;
    Json out = {{"action_type", item.action_type},
                {"status", item.status},
                {"message", item.message},
                {"source", text_or_null(item.source_before)},
                {"target", text_or_null(target)},
                {"display_name", display_name_of(or_empty(item.display_name), or_empty(item.source_before),
                                                 or_empty(item.created_path))},
                {"item_id", text_or_null(item.item_id)},
                {"source_ref_id", text_or_null(item.source_ref_id)},
                {"target_slot_id", text_or_null(item.target_slot_id)}};
    add_review_kind(out, or_empty(item.target_slot_id), or_empty(target));
    items.push_back(std::move(out));
    // Stored in lower case and looked up in lower case below, so a source spelled with other ASCII
    // capitals is not listed a second time as left in place.
    if (item.source_before) moved_sources.insert(lower(*item.source_before));
    if (item.action_type == ACTION_MOVE && item.item_id && !item.item_id->empty()) journalled_ids.insert(*item.item_id);
  }

  if (session) {
    FileSystem& files = journals_.store().file_system();
    // Where each item lies, as the plan's MOVE steps name it: a collection's
    // items sit in their own source folders, not in the session folder.
    for (const SourceRef& ref : session->planner_item_source_refs()) {
      if (ref.entry_type == "dir") continue;
      std::string full;
      try {
        // The path must take the same form as the journal's sources for the lookup below to match.
        // If resolving throws, the normalized text of the path stands in, so the item keeps its
        // row.
        full = resolve_entry(files, ref.absolute_path()).string();
      } catch (const std::exception&) {
        full = ref.absolute_path().lexically_normal().string();
      }
      if (moved_sources.count(lower(full))) continue;
      if (journalled_ids.count(ref.ref_id)) continue;
      Json out = {
          {"action_type", ACTION_MOVE},
          {"status", "skipped"},
          {"message", TEXT_LEFT_IN_PLACE},
          {"source", full},
          {"target", full},
          {"display_name", trim(ref.display_name).empty() ? path_name(with_forward_slashes(full)) : ref.display_name},
          {"item_id", ref.ref_id},
          {"source_ref_id", nullptr},
          {"target_slot_id", nullptr},
          {"target_kind", "directory"},
          {"is_review", false}};
      items.push_back(std::move(out));
    }
  }

  // Counted over the finished rows, so folder steps count as well as moves. Skipped rows add to
  // item_count but to neither counter, so successes and failures need not add up to it, and
  // item_count can exceed the number the history list shows for the same journal.
  std::int64_t successes = 0, failures = 0;
  for (const Json& item : items) {
    successes += item["status"] == "success" ? 1 : 0;
    failures += item["status"] == "failed" ? 1 : 0;
  }
  return Json{{"journal_id", journal->execution_id},
              {"execution_id", journal->execution_id},
              {"target_dir", journal->target_dir},
              {"status", journal->status},
              {"created_at", journal->created_at},
              {"item_count", items.size()},
              {"success_count", successes},
              {"failure_count", failures},
              {"rollback_attempt_count", journal->rollback_attempts.is_array() ? journal->rollback_attempts.size() : 0},
              {"restore_items", restore_items},
              {"items", items}};
}

}  // namespace quorvane::app
