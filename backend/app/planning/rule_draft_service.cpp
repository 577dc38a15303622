/*
 * Drafts descriptions for directories, either those a completed session moved files into or those
 * of a stored target profile. Both routes collect one content profile per directory, send the list
 * to the advisor through generate, and match the returned drafts back by path. The content
 * profiles stay in the same order as the directories, because the result rows read both by one
 * index. A directory the advisor returned no draft for still gets its row, and nothing is written
 * back to the session or the profile.
 */
#include "backend/app/planning/rule_draft_service.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "backend/app/sessions/session_constants.h"
#include "backend/shared/core/text.h"
#include "backend/shared/errors.h"
#include "backend/shared/path_utils.h"

namespace quorvane::app {

namespace fs = std::filesystem;

namespace {

// The later draft for a path wins.
std::map<std::string, Json> drafts_by_path(const Json& drafts) {
  std::map<std::string, Json> out;
  // An answer that is not an array yields no drafts, and entries without a text path are dropped,
  // so a malformed reply leaves draft fields empty instead of failing the request.
  if (!drafts.is_array()) return out;
  for (const Json& d : drafts)
    if (d.is_object() && d.contains("path") && d["path"].is_string()) out[d["path"].get<std::string>()] = d;
  return out;
}

// Null stands both for a directory without a draft and for a draft that lacks the key.
Json field_or_null(const Json* draft, const char* key) {
  if (!draft || !draft->contains(key)) return nullptr;
  return (*draft)[key];
}

// Compares whole path components, so /a/bc is not inside /a/b. The final test makes the relation
// strict: for two equal paths both iterators end together and the result is false.
bool is_inside(const fs::path& inner, const fs::path& outer) {
  auto o = outer.begin(), i = inner.begin();
  for (; o != outer.end(); ++o, ++i)
    if (i == inner.end() || *o != *i) return false;
  return i != inner.end();
}

}  // namespace

Json RuleDraftService::generate(const Json& profiles, const std::vector<RuleDraftContextEntry>& context,
                                const std::string& base_dir) {
  try {
    return advisor_.generate_rule_drafts(profiles, context, base_dir);
  } catch (const std::exception& failure) {
    // The advisor turns the exception into a code and message; the original is logged here because
    // the error thrown to the caller carries only those two.
    const RuleDraftError refused = advisor_.classify_rule_draft_error(failure);
    log_.exception("rule_drafts.failed code=" + refused.code, failure);
    throw lookup_failure(refused.code, refused.message);
  }
}

Json RuleDraftService::drafts_for_completed_session(const std::string& session_id) {
  std::optional<OrganizerSession> session = sessions_.find_session(session_id, false);
  if (!session) throw not_found("SESSION_NOT_FOUND");
  ensure_stage(session->stage, STAGE_COMPLETED);
  // The session's own journal id comes first; without one, the latest execution recorded for the
  // target directory is used. If neither leads to a journal, the request ends as not found.
  std::optional<std::string> journal_id = session->last_journal_id;
  if (!journal_id || journal_id->empty()) journal_id = sessions_.latest_execution_id(session->target_dir);
  std::optional<ExecutionJournal> journal;
  if (journal_id && !journal_id->empty()) journal = journals_.load_execution_journal(*journal_id);
  if (!journal) throw not_found("SESSION_NOT_FOUND", "execution_journal_not_found");

  std::vector<std::string> folders;
  std::set<std::string> seen;
  for (const auto& item : journal->items) {
    // Only moves that succeeded and recorded where the item ended up count, so failed moves and
    // other actions add no folder.
    if (item.action_type != ACTION_MOVE || item.status != "success" || !item.target_after || item.target_after->empty())
      continue;
    const std::string folder = fs::path(*item.target_after).parent_path().string();
    // Folders are compared by key but kept as first spelled: moves to /t/Docs/a.txt and
    // /t/Docs/b.txt give the single folder /t/Docs.
    if (seen.insert(path_text_key(trim(folder))).second) folders.push_back(folder);
  }
  Json profiles = Json::array();
  for (const auto& folder : folders)
    profiles.push_back(advisor_.collect_directory_content_profile(folder, "", "", session->target_dir));
  const Json drafts = generate(profiles, {}, session->target_dir);
  const auto by_path = drafts_by_path(drafts);
  Json items = Json::array();
  for (std::size_t i = 0; i < folders.size(); ++i) {
    auto it = by_path.find(folders[i]);
    const Json* draft = it == by_path.end() ? nullptr : &it->second;
    items.push_back({{"path", folders[i]},
                     {"draft_description", field_or_null(draft, "draft_description")},
                     {"basis", field_or_null(draft, "basis")},
                     {"total_entries", profiles[i].value("total_entries", 0)},
                     {"readable", profiles[i].value("readable", false)}});
  }
  // The last component of the target directory names the suggestion, so /data/Photos gives "Photos
  // 的目录规则".
  const std::string name = fs::path(session->target_dir).filename().string();
  return Json{{"session_id", session_id},
              {"journal_id", journal->execution_id},
              {"suggested_profile_name", name + " 的目录规则"},
              {"items", items}};
}

Json RuleDraftService::drafts_for_target_profile(const std::string& profile_id,
                                                 const std::optional<std::vector<std::string>>& paths) {
  std::optional<TargetProfile> profile = profiles_.get(profile_id);
  if (!profile) throw not_found("TARGET_PROFILE_NOT_FOUND", profile_id);
  std::vector<const TargetProfileDirectory*> drafted;
  std::vector<RuleDraftContextEntry> context;
  std::set<std::string> wanted;
  if (paths)
    for (const auto& p : *paths)
      if (!trim(p).empty()) wanted.insert(path_text_key(trim(p)));
  // No list, an empty list and a list of blanks all mean the whole profile. The context then stays
  // empty, since each directory is already being drafted.
  if (wanted.empty()) {
    for (const auto& d : profile->directories) drafted.push_back(&d);
  } else {
    for (const auto& d : profile->directories)
      if (wanted.count(path_text_key(trim(d.path)))) drafted.push_back(&d);
    // Requested paths the profile lacks are passed over as long as at least one matches; only a
    // request with no match at all is refused.
    if (drafted.empty()) throw invalid_input("RULE_DRAFTS_PATHS_NOT_IN_PROFILE");
    for (const auto& d : profile->directories) {
      // Compares addresses of elements in profile->directories, so that vector must not change
      // while `drafted` is in use.
      if (std::find(drafted.begin(), drafted.end(), &d) != drafted.end()) continue;
      std::string relation;
      // Resolves links and dot segments as far as the path exists, so a directory that is missing
      // on disk can still be compared.
      const fs::path here = fs::weakly_canonical(fs::path(d.path));
      for (const auto* target : drafted) {
        const fs::path there = fs::weakly_canonical(fs::path(target->path));
        // With /t/Docs/Tax being drafted, /t/Docs is tagged as its parent and /t/Docs/Tax/Old as
        // its child, while /t/Music keeps an empty tag. The first drafted directory that is
        // related decides.
        if (is_inside(there, here))
          relation = "[父目录]";
        else if (is_inside(here, there))
          relation = "[子目录]";
        if (!relation.empty()) break;
      }
      context.push_back({d.path, d.label, trim(d.description), relation});
    }
  }
  Json profiles = Json::array();
  for (const auto* d : drafted)
    profiles.push_back(advisor_.collect_directory_content_profile(d->path, d->label, d->description, ""));
  const Json drafts = generate(profiles, context, "");
  const auto by_path = drafts_by_path(drafts);
  Json items = Json::array();
  for (std::size_t i = 0; i < drafted.size(); ++i) {
    const Json& p = profiles[i];
    const std::string path = p.value("path", drafted[i]->path);
    auto it = by_path.find(path);
    // The collected profile may report a path spelled differently from the stored one, so the
    // draft is looked up under both.
    if (it == by_path.end()) it = by_path.find(drafted[i]->path);
    // Without a draft, the overlap fields become an empty list and an empty text, whereas the
    // description and basis become null.
    const Json* draft = it == by_path.end() ? nullptr : &it->second;
    items.push_back({{"path", path},
                     {"label", drafted[i]->label},
                     {"current_description", drafted[i]->description},
                     {"draft_description", field_or_null(draft, "draft_description")},
                     {"basis", field_or_null(draft, "basis")},
                     {"overlap_paths", draft ? field_or_null(draft, "overlap_paths") : Json::array()},
                     {"overlap_note", draft ? field_or_null(draft, "overlap_note") : Json("")},
                     {"total_entries", p.value("total_entries", 0)},
                     {"readable", p.value("readable", false)}});
  }
  return Json{{"profile_id", profile->profile_id}, {"items", items}};
}

}  // namespace quorvane::app
