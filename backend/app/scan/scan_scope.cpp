/*
 * Reads the disk to say what a session's scan covers, in several shapes built from the same
 * sources. The sources are the session's collection, or its own folder when the collection is
 * empty; each is resolved, given its alias, and then either expanded into its visible children or
 * taken as one entry. That walk yields the numbered entry records for the analysis and the plain
 * scope entries that are rendered as text lines. Incremental sessions are described by their root
 * folder until their source scan has completed, and after that by the scope filtered by their
 * target folders. The class keeps just a reference to the file system, so each call sees the disk
 * as it is at that moment.
 */
#include "backend/app/scan/scan_scope.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "backend/app/sessions/path_keys.h"
#include "backend/app/sessions/session_inputs.h"
#include "backend/app/sources/source_payloads.h"
#include "backend/app/sources/source_scope.h"
#include "backend/app/targets/target_manager.h"
#include "backend/shared/core/text.h"
#include "backend/shared/path_utils.h"

namespace quorvane::app {

namespace fs = std::filesystem;

namespace {

// The disk name as a path part; the name itself when normalising leaves nothing.
std::string entry_part(const std::string& name) {
  std::string part = normalize_relpath(name);
  return part.empty() ? name : part;
}

// Blanks around the mode and ASCII case do not matter: " Incremental" counts as incremental.
bool is_incremental(const OrganizerSession& session) {
  return to_lower_ascii(trim(session.organize_mode)) == "incremental";
}

// The session's sources, or its folder as one contents folder.
std::vector<SourceCollectionItem> scope_sources(const OrganizerSession& session) {
  auto sources = normalize_source_collection(session.source_collection);
  // The callers' loops therefore have at least one source to walk.
  if (sources.empty()) sources.push_back(SourceCollectionItem{"directory", session.target_dir, "contents"});
  return sources;
}

}  // namespace

std::string render_scan_lines(const std::vector<ScopeEntry>& entries) {
  std::string out;
  for (const auto& e : entries) {
    const std::string path = normalize_path(e.source_relpath);
    if (path.empty()) continue;
    std::string type = to_lower_ascii(trim(e.entry_type));
    // An entry without a type is written as a file, so the second column is not blank.
    if (type.empty()) type = "file";
    // Blank columns keep their separators: path "docs" with type "dir" and no purpose or summary
    // first gives "docs | dir |  | ", and the loop below cuts it to "docs | dir |  |".
    std::string line = path + " | " + type + " | " + trim(e.suggested_purpose) + " | " + trim(e.summary);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.pop_back();
    // The separator goes before each line but the first, so the text has no trailing newline and
    // no entries give an empty string.
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out;
}

std::vector<std::pair<std::string, bool>> ScanScope::visible_children(const fs::path& folder) const {
  std::vector<std::pair<std::string, bool>> out;
  std::vector<std::string> names;
  try {
    // A path that is no folder and a listing that throws both end as an empty list, so one bad
    // source does not stop the walk over the others.
    if (!fs_.is_directory(folder)) return out;
    names = fs_.list_directory(folder);
  } catch (const std::exception&) {
    return out;
  }
  // Sorting pairs of lowered name and real name keeps the order fixed when two names differ in
  // case alone: "README" and "Readme" share the key "readme", and the real name then puts "README"
  // first.
  std::vector<std::pair<std::string, std::string>> keyed;
  for (const auto& name : names) {
    if (name.empty() || name.front() == '.') continue;
    keyed.emplace_back(to_lower_ascii(name), name);
  }
  std::sort(keyed.begin(), keyed.end());
  for (const auto& [key, name] : keyed) {
    // A child whose kind cannot be read stays in the list as a file; dropping it would hide an
    // entry that the listing did return.
    bool dir = false;
    try {
      dir = fs_.is_directory(folder / name);
    } catch (const std::exception&) {}
    out.emplace_back(name, dir);
  }
  return out;
}

std::vector<std::string> ScanScope::list_visible_entries(const fs::path& folder) const {
  std::vector<std::string> names;
  try {
    if (!fs_.is_directory(folder)) return names;
    for (auto& name : fs_.list_directory(folder))
      if (!name.empty() && name.front() != '.') names.push_back(std::move(name));
  } catch (const std::exception&) {
    // Returns a fresh empty list, so a failure part of the way gives no partial listing.
    return {};
  }
  // Plain order puts capitals first, "B" before "a", unlike visible_children.
  std::sort(names.begin(), names.end());
  return names;
}

std::string ScanScope::entry_type_at(const fs::path& path) const {
  try {
    const FileStatus st = fs_.status(path);
    if (!st.exists) return {};
    // Whatever exists and is no directory counts as "file".
    return st.is_directory ? "dir" : "file";
  } catch (const std::exception&) {
    return {};
  }
}

bool ScanScope::can_use_single_directory_scan(const OrganizerSession& session) const {
  const auto sources = normalize_source_collection(session.source_collection);
  // An empty collection gives false here, because the fallback of scope_sources is not applied to
  // this test.
  if (sources.size() != 1 || !source_scans_contents(sources.front())) return false;
  return folder_key(resolve_folder(trim(sources.front().path)).string()) ==
         folder_key(resolve_folder(session.target_dir).string());
}

analysis::EntryContext ScanScope::entry_context(const OrganizerSession& session) const {
  const auto sources = scope_sources(session);
  const auto aliases = source_alias_map_for_items(sources);
  Json records = Json::array();
  // The id comes from the number of records before the push, so numbering starts at 1 and runs on
  // across the sources instead of restarting for each.
  auto add = [&records](const std::string& display, const std::string& type, const fs::path& absolute,
                        const std::string& relpath, const fs::path& origin, const std::string& origin_relpath) {
    records.push_back(analysis::EntryRecord{analysis::numbered_entry_id(records.size() + 1), relpath, display, type,
                                            absolute.string(), relpath, origin.string(), origin_relpath,
                                            origin.string()}
                          .to_dict());
  };
  for (const auto& source : sources) {
    const fs::path resolved = resolve_folder(trim(source.path));
    const std::string alias = alias_for_source(aliases, source);
    if (source_scans_contents(source)) {
      for (const auto& [child, dir] : visible_children(resolved)) {
        const std::string part = entry_part(child);
        // With alias "Work" the child "a.txt" becomes "Work/a.txt"; without an alias it stays
        // "a.txt". The bare part is still recorded as the path below the origin folder, so the
        // entry can be found on disk whatever its alias.
        const std::string relpath = alias.empty() ? part : alias + "/" + part;
        add(child, dir ? "dir" : "file", resolved / child, relpath, resolved, part);
      }
    } else {
      const std::string name = resolved.filename().string();
      const std::string part = entry_part(name);
      // A source taken whole is named by its alias alone, which replaces the disk name instead of
      // prefixing it. The origin is the parent folder, and the disk name is kept as the path below
      // it.
      const std::string relpath = alias.empty() ? part : alias;
      add(name, source.is_atomic_directory() ? "dir" : "file", resolved, relpath, resolved.parent_path(), part);
    }
  }
  return analysis::build_entry_context_from_records(records);
}

Json ScanScope::source_collection_entry_context(const OrganizerSession& session) {
  Json out = Json::object();
  const analysis::EntryContext context = entry_context(session);
  // Ids are unique in a context; appending skips a search per key, which
  // made a folder of 10,000 entries cost seconds.
  auto& members = out.get_ref<Json::object_t&>();
  members.reserve(context.records().size());
  for (const auto& record : context.records()) members.emplace_back(record.entry_id, record.to_dict());
  return out;
}

// The same sources entry_context reads, each resolved as it does; a contents
// folder also by its identity (and, checked, its entries not being links).
std::optional<std::vector<FolderStamp>> ScanScope::source_folder_stamps(const OrganizerSession& session,
                                                                        bool links_checked) {
  std::vector<FolderStamp> out;
  try {
    for (const auto& source : scope_sources(session)) {
      FolderStamp stamp;
      stamp.path = trim(source.path);
      const fs::path resolved = resolve_folder(stamp.path);
      stamp.resolved = resolved.string();
      if (source_scans_contents(source)) {
        // Uses lstatus so that a link is seen as a link: a contents folder reached through one
        // gives no stamps at all.
        const FileStatus folder = fs_.lstatus(resolved);
        if (!folder.exists || !folder.is_directory || folder.is_symlink) return std::nullopt;
        // A source taken whole skips this block and is stamped with its path and resolved path.
        stamp.listed = true;
        stamp.identity = FileIdentity::of(folder);
        if (links_checked)
          for (const auto& name : fs_.list_directory(resolved))
            if (fs_.lstatus(resolved / name).is_symlink) return std::nullopt;
      }
      out.push_back(std::move(stamp));
    }
  } catch (const std::exception&) {
    // One unreadable source voids the whole answer, as a shorter list would look like a complete
    // one.
    return std::nullopt;
  }
  return out;
}

std::vector<ScopeEntry> ScanScope::incremental_root_entries(const fs::path& folder) const {
  std::vector<ScopeEntry> out;
  for (const auto& [name, dir] : visible_children(folder)) {
    const std::string path = normalize_relpath(name);
    // A name that normalises to nothing is skipped here, while entry_context falls back to the raw
    // name.
    if (path.empty()) continue;
    // The folder "Docs" is later rendered as "Docs | dir | 现有目录 |".
    out.push_back({path, name, dir ? "dir" : "file", dir ? "现有目录" : "待整理项", ""});
  }
  return out;
}

std::string ScanScope::incremental_root_discovery_lines(const fs::path& folder) const {
  return render_scan_lines(incremental_root_entries(folder));
}

// Walks the sources as entry_context does, but leaves purpose and summary blank, since nothing
// here has been analysed.
std::vector<ScopeEntry> ScanScope::current_scope_entries(const OrganizerSession& session) const {
  const auto sources = scope_sources(session);
  const auto aliases = source_alias_map_for_items(sources);
  std::vector<ScopeEntry> out;
  for (const auto& source : sources) {
    const fs::path resolved = resolve_folder(trim(source.path));
    const std::string alias = alias_for_source(aliases, source);
    if (source_scans_contents(source)) {
      for (const auto& [child, dir] : visible_children(resolved)) {
        const std::string path = normalize_relpath(alias.empty() ? child : alias + "/" + child);
        if (path.empty()) continue;
        out.push_back({path, child, dir ? "dir" : "file", "", ""});
      }
    } else {
      const std::string name = resolved.filename().string();
      const std::string path = normalize_relpath(alias.empty() ? name : alias);
      if (path.empty()) continue;
      out.push_back({path, name, source.is_atomic_directory() ? "dir" : "file", "", ""});
    }
  }
  return out;
}

std::string ScanScope::current_scope_scan_lines(OrganizerSession& session) {
  if (is_incremental(session)) {
    const Json* selection = json_field(session.incremental_selection, "source_scan_completed");
    // Until the source scan has completed there is just the root listing to describe, so the
    // collection is not read.
    if (!selection || !json_truthy(*selection))
      return incremental_root_discovery_lines(resolve_folder(session.target_dir));
  }
  std::string lines = render_scan_lines(current_scope_entries(session));
  if (is_incremental(session)) {
    const Json* targets = json_field(session.incremental_selection, "target_directories");
    std::vector<std::string> chosen;
    if (targets && targets->is_array())
      for (const auto& t : *targets)
        if (t.is_string()) chosen.push_back(t.get<std::string>());
    // With no target chosen the lines stay unfiltered.
    if (!chosen.empty()) lines = filter_pending_scan_lines(lines, chosen, session.target_dir);
  }
  return lines;
}

}  // namespace quorvane::app
