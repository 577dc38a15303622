/*
 * Derives planner items and the displayed source tree from a session's scan lines, its stored
 * items and its task sources. Lines are parsed first, items are built from them with the stored
 * ids carried over, and the tree then takes a missing entry type from those items. Readers go
 * through session_planner_items, which leaves the session alone, while ensure_planner_items writes
 * the results back into the record and tells whether it changed. Nothing is cached between calls,
 * so a view is as current as the record passed in.
 */
#include "backend/app/sources/source_manager.h"

#include <algorithm>
#include <map>
#include <set>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "backend/app/sessions/path_keys.h"
#include "backend/app/sessions/session_inputs.h"
#include "backend/app/sources/source_scope.h"
#include "backend/shared/core/text.h"
#include "backend/shared/errors.h"
#include "backend/shared/path_utils.h"

namespace quorvane {

namespace fs = std::filesystem;

namespace {

std::string item_relpath(const Json& item) {
  // The const operator[] of the JSON library must not be given a missing key, so contains() has to
  // come first. Empty means "no usable path", which the callers skip or ignore.
  if (!item.is_object() || !item.contains("source_relpath") || !item["source_relpath"].is_string()) return {};
  return normalize_relpath(item["source_relpath"].get<std::string>());
}

std::string text_field(const Json& item, const char* key) {
  if (!item.is_object() || !item.contains(key) || !item[key].is_string()) return {};
  return item[key].get<std::string>();
}

// Items by a key; items without one are left out, a later item wins.
template <typename KeyOf>
std::map<std::string, Json> keyed_by(const Json& items, KeyOf key_of) {
  std::map<std::string, Json> by_key;
  for (const auto& item : items) {
    const std::string key = key_of(item);
    if (!key.empty()) by_key[key] = item;
  }
  return by_key;
}

}  // namespace

std::vector<ScanEntry> SourceManager::scan_entries(const std::string& scan_lines) const {
  return scan_entries_from_lines(scan_lines);
}

Json SourceManager::build_planner_items(const std::string& scan_lines, const Json& existing_items) const {
  return build_planner_items_from_scan_lines(scan_lines, existing_items);
}

Json SourceManager::planner_items_from_task_sources(const OrganizerSession& session) const {
  if (!session.task_state || session.task_state->sources.empty()) return Json::array();
  return planner_items_from_source_refs(session.task_state->sources);
}

Json SourceManager::session_planner_items(const OrganizerSession& session) const {
  Json scratch;
  // The address of the result tells where it lives: items in the local scratch can be given away,
  // while the session's own are copied.
  const Json& items = session_planner_items(session, scratch);
  return &items == &scratch ? std::move(scratch) : items;
}

// The result refers either into `session` or to `scratch`, so both must outlive it and neither may
// change while it is in use. Task sources stand in when the stored items are empty or not an
// array.
const Json& SourceManager::session_planner_items(const OrganizerSession& session, Json& scratch) const {
  const Json& stored = session.planner_items;
  const bool stored_usable = stored.is_array() && !stored.empty();
  if (!stored_usable) {
    scratch = planner_items_from_task_sources(session);
    if (!scratch.is_array()) scratch = Json::array();
  }
  const Json& base = stored_usable ? stored : scratch;
  if (trim(session.scan_lines).empty()) return base;
  // `base` may be `scratch` itself here; the new items are complete before the assignment replaces
  // what they were built from.
  if (base.empty()) return scratch = build_planner_items(session.scan_lines, base);
  // The stored items stand unless a scanned entry is missing from them;
  // building the items from the lines only to see that is most of the cost.
  std::unordered_set<std::string> known;
  // Just a path missing from the items forces a rebuild. With a.txt and b.txt stored, a scan of
  // a.txt alone keeps both; a scan of a.txt and c.txt rebuilds from the lines, which drops b.txt
  // and gives c.txt a new id.
  for (const auto& item : base) known.insert(item_relpath(item));
  for (const ScanEntry& entry : scan_entries(session.scan_lines))
    if (!entry.source_relpath.empty() && !known.count(normalize_relpath(entry.source_relpath)))
      return scratch = build_planner_items(session.scan_lines, base);
  return base;
}

Json SourceManager::build_source_tree_entries(const fs::path& folder, const std::string& scan_lines,
                                              const Json& planner_items, const OrganizerSession* session) const {
  const auto entries = scan_entries(scan_lines);
  if (entries.empty()) return Json::array();
  // Points into `planner_items`, which stays unchanged for the whole call; for a repeated path the
  // later item wins.
  std::unordered_map<std::string, const Json*> items_by_path;
  if (planner_items.is_array()) {
    for (const auto& item : planner_items) {
      auto path = item_relpath(item);
      if (!path.empty()) items_by_path[path] = &item;
    }
  }

  // Atomic source folders show as one entry with a child count.
  std::map<std::string, Json> atomic_roots;
  if (session) {
    const auto sources = normalize_source_collection(session->source_collection);
    const auto aliases = source_alias_map_for_items(sources);
    for (const auto& source : sources) {
      if (!source.is_atomic_directory()) continue;
      // The alias is how the scan names this source, so it is tried before the folder's own name;
      // a source with neither cannot be placed in the tree.
      std::string tree_path = normalize_relpath(alias_for_source(aliases, source));
      const fs::path resolved = resolve_folder(trim(source.path));
      if (tree_path.empty()) tree_path = normalize_relpath(resolved.filename().string());
      if (tree_path.empty()) continue;
      Json root = {{"source_relpath", tree_path},
                   {"display_name", resolved.filename().string()},
                   {"entry_type", "directory"},
                   {"source_mode", "atomic"}};
      int children = 0;
      for (const auto& entry : entries) {
        // The added slash keeps siblings apart: for root "photos", "photos/a.jpg" and
        // "photos/x/b.jpg" count, "photos2/c.jpg" does not. Entries at any depth count, not just
        // direct children.
        if (entry.source_relpath.starts_with(tree_path + "/")) ++children;
      }
      if (children > 0) root["child_count"] = children;
      atomic_roots[tree_path] = root;
    }
  }
  auto below_atomic = [&](const std::string& path) {
    for (const auto& [root, _] : atomic_roots) {
      // The root itself is not below itself, so its own scan line still gets through the filter.
      if (path.starts_with(root + "/")) return true;
    }
    return false;
  };

  std::vector<std::string> order;
  std::unordered_map<std::string, Json> recorded;
  // A path keeps its first place in `order` but its last content, so `order` never holds a path
  // twice. A path listed as a file turns into a directory once a later entry lies below it.
  auto record = [&](const std::string& path, Json entry) {
    if (atomic_roots.count(path)) entry["source_mode"] = "atomic";
    if (!recorded.count(path)) order.push_back(path);
    recorded[path] = std::move(entry);
  };
  for (const auto& entry : entries) {
    const std::string& path = entry.source_relpath;
    if (path.empty() || below_atomic(path)) continue;
    std::string type = to_lower_ascii(trim(entry.entry_type));
    // The scan line's own type wins; the planner item is asked only when the line gave none.
    if (auto it = items_by_path.find(path); type.empty() && it != items_by_path.end())
      type = to_lower_ascii(trim(text_field(*it->second, "entry_type")));
    std::string kind;
    if (type == "dir" || type == "folder" || type == "directory") {
      kind = "directory";
    } else if (type == "file") {
      kind = "file";
    } else {
      // With no recognised type, a listed entry below the path proves a directory without asking
      // the disk. Otherwise the disk decides, and whatever is not a directory there shows as a
      // file.
      bool has_children = std::any_of(entries.begin(), entries.end(), [&](const ScanEntry& other) {
        return other.source_relpath.starts_with(path + "/");
      });
      kind = has_children || fs_.is_directory(resolve_folder((folder / path).string())) ? "directory" : "file";
    }
    // Scan lines need not list parent folders, so they are added here: "a/b/c.txt" records "a" and
    // "a/b" before itself. Without them the tree would have entries with no parent.
    for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
      const std::string ancestor = path.substr(0, slash);
      record(
          ancestor,
          {{"source_relpath", ancestor}, {"display_name", last_path_component(ancestor)}, {"entry_type", "directory"}});
    }
    const std::string name = entry.display_name.empty() ? last_path_component(path) : entry.display_name;
    record(path, {{"source_relpath", path}, {"display_name", name}, {"entry_type", kind}});
  }
  // Written last so that the atomic form, with its child count, replaces what the scan recorded
  // for that path; a root the scan did not list is added.
  for (const auto& [path, root] : atomic_roots) {
    if (!recorded.count(path)) order.push_back(path);
    recorded[path] = root;
  }
  // By depth, then by lower-cased path; the keys are made once per path.
  struct SortKey {
    std::ptrdiff_t depth;
    std::string lower;
    const std::string* path;
  };
  std::vector<SortKey> keys;
  keys.reserve(order.size());
  for (const auto& path : order)
    keys.push_back({std::count(path.begin(), path.end(), '/'), to_lower_ascii(path), &path});
  // Depth first puts a parent ahead of its children: "b" comes before "a/x". Names that differ
  // only in case tie and keep their recorded order. The keys point into `order`, which must not
  // grow from here on.
  std::stable_sort(keys.begin(), keys.end(), [](const SortKey& a, const SortKey& b) {
    if (a.depth != b.depth) return a.depth < b.depth;
    return a.lower < b.lower;
  });
  Json result = Json::array();
  // Moving out is possible because a path occurs once in `order`.
  for (const auto& key : keys) result.push_back(std::move(recorded[*key.path]));
  return result;
}

// Rebuilds even when the stored items would stand, so items whose path left the scan are dropped.
// Lines passed in are used for this rebuild but are not stored in session.scan_lines.
bool SourceManager::ensure_planner_items(OrganizerSession& session, const std::string* scan_lines) const {
  const std::string lines = scan_lines ? *scan_lines : session.scan_lines;
  Json existing = session.planner_items;
  if (!existing.is_array() || existing.empty()) existing = planner_items_from_task_sources(session);
  bool changed = false;
  Json items = build_planner_items(lines, existing);
  // A stored value that is not an array compares as an empty list, so a record that never had
  // items does not count as changed when none are built.
  Json stored = session.planner_items.is_array() ? session.planner_items : Json::array();
  if (items != stored) {
    session.planner_items = items;
    changed = true;
  }
  Json tree = build_source_tree_entries(session.target_dir, lines, items, &session);
  Json stored_tree = session.source_tree_entries.is_array() ? session.source_tree_entries : Json::array();
  if (tree != stored_tree) {
    session.source_tree_entries = tree;
    changed = true;
  }
  return changed;
}

std::map<std::string, Json> SourceManager::planner_items_by_source(const OrganizerSession& session) const {
  // Keys come from normalize_path, not from the normalize_relpath used elsewhere here, so a lookup
  // must normalize its path the same way. The map holds copies and does not depend on the session
  // afterwards.
  return keyed_by(session_planner_items(session),
                  [](const Json& item) { return normalize_path(text_field(item, "source_relpath")); });
}

int SourceManager::count_visible_entries(const fs::path& folder) const {
  std::vector<std::string> names;
  try {
    names = fs_.list_directory(folder);
  } catch (const std::system_error& e) {
    // Only system errors become the lookup failure; other exceptions pass through unchanged.
    throw lookup_failure("DIRECTORY_UNREADABLE", folder.string() + ": " + e.code().message());
  }
  int count = 0;
  for (const auto& name : names) {
    if (!name.empty() && name[0] != '.') ++count;
  }
  return count;
}

}  // namespace quorvane
