/*
 * Cleans the inputs of a session, such as its sources, target folders, mode and index depth, and
 * derives its title and root folder. Sources given as JSON are first read into typed items, then
 * take the same path as typed ones: filtered, then freed of duplicates by folder key. Order
 * matters in the result, because the title names the first source.
 */
#include "backend/app/sessions/session_inputs.h"

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

#include "backend/app/sessions/path_keys.h"
#include "backend/app/sources/source_payloads.h"
#include "backend/app/sources/source_scope.h"
#include "backend/shared/core/text.h"
#include "backend/shared/errors.h"
#include "backend/shared/path_utils.h"

namespace quorvane {

namespace fs = std::filesystem;

namespace {

bool is_drive_root_text(const std::string& name) {
  // The size test comes first to keep the indexing in range. The cast is needed because isalpha is
  // undefined for negative char values, which UTF-8 bytes can give.
  return (name.size() == 2 || name.size() == 3) && std::isalpha(static_cast<unsigned char>(name[0])) &&
         name[1] == ':' && (name.size() == 2 || name[2] == '\\' || name[2] == '/');
}

std::string drive_root_title(const std::string& name) { return std::string(1, ascii_upper(name[0])) + ":\\"; }

std::string display_name_of_path(const std::string& raw) {
  const std::string path = trim(raw);
  if (path.empty()) return "当前任务";
  // Tested before normalize_relpath, which removes the outer slash of "C:/". Here "d:" gives
  // "D:\".
  if (is_drive_root_text(path)) return drive_root_title(path);
  std::string name = last_path_component(normalize_relpath(path));
  return name.empty() ? path : name;
}

fs::path workspace_root_of(const SourceCollectionItem& source) {
  fs::path resolved = resolve_folder(trim(source.path));
  // A source whose contents are scanned is its own root; any other is worked on from its parent,
  // so "/data/in/a.txt" gives "/data/in".
  return source_scans_contents(source) ? resolved : resolved.parent_path();
}

// Keeps the later of two entries with the same key, at its place.
template <typename T, typename KeyOf>
std::vector<T> keep_last_by_key(std::vector<T> items, KeyOf key_of) {
  std::vector<T> result;
  std::vector<std::string> keys;
  for (auto& item : items) {
    const std::string key = key_of(item);
    auto it = std::find(keys.begin(), keys.end(), key);
    if (it != keys.end()) {
      // Both vectors lose the same index and so stay in step. The result goes first, because the
      // index comes from `it`, which keys.erase invalidates. Entries A1, B, A2 end as B, A2.
      result.erase(result.begin() + (it - keys.begin()));
      keys.erase(it);
    }
    keys.push_back(key);
    result.push_back(std::move(item));
  }
  return result;
}

}  // namespace

std::string normalize_organize_mode(const std::optional<std::string>& mode) {
  return mode && to_lower_ascii(trim(*mode)) == "incremental" ? "incremental" : "initial";
}

std::string normalize_organize_method(const std::optional<std::string>& method) {
  return organize_method_name(organize_method_of(method.value_or("")));
}

bool reconcile_session_strategy_fields(OrganizerSession& session) {
  bool changed = false;
  const std::string mode = normalize_organize_mode(session.organize_mode);
  if (mode != session.organize_mode) {
    session.organize_mode = mode;
    changed = true;
  }
  const std::string method =
      organize_method_name(mode == "incremental" ? OrganizeMethod::ExistingCategories : OrganizeMethod::NewStructure);
  // The mode decides the method, not the reverse. A stored method that already normalises to the
  // right one is left as spelled and is no change, while the mode is compared exactly, so
  // "Incremental" is rewritten.
  if (normalize_organize_method(session.organize_method) != method) {
    session.organize_method = method;
    changed = true;
  }
  return changed;
}

std::vector<SourceCollectionItem> normalize_source_collection(const std::vector<SourceCollectionItem>& sources) {
  std::vector<SourceCollectionItem> kept;
  for (const auto& source : sources) {
    if ((source.source_type != "file" && source.source_type != "directory") || trim(source.path).empty()) continue;
    SourceCollectionItem item = source;
    if (item.source_type == "directory") item.directory_mode = item.normalized_directory_mode();
    kept.push_back(std::move(item));
  }
  return keep_last_by_key(std::move(kept), [](const SourceCollectionItem& item) {
    // The type is part of the key, so one path can stay both as a file and as a directory.
    return item.source_type + "\n" + folder_key(trim(item.path));
  });
}

std::vector<SourceCollectionItem> normalize_source_collection(const Json& sources) {
  std::vector<SourceCollectionItem> read;
  if (sources.is_array()) {
    for (const auto& entry : sources) {
      if (!entry.is_object()) continue;
      // An empty result and a ServiceError both skip just this entry; other exceptions pass to the
      // caller.
      try {
        if (auto item = SourceCollectionItem::from_dict(entry)) read.push_back(*item);
      } catch (const ServiceError&) {
        // an entry of the wrong shape is dropped like any unreadable one
      }
    }
  }
  return normalize_source_collection(read);
}

std::vector<std::string> normalize_target_directories(const std::vector<std::string>& directories) {
  std::vector<std::string> cleaned;
  for (const auto& dir : directories) {
    if (!trim(dir).empty()) cleaned.push_back(trim(dir));
  }
  // The key decides what is equal, but the trimmed text is kept: "/a/b" then "/a/./b" leaves
  // "/a/./b".
  return keep_last_by_key(std::move(cleaned), [](const std::string& dir) { return folder_key(dir); });
}

std::vector<TargetProfileDirectory> normalize_target_directory_details(
    const std::vector<TargetProfileDirectory>& details) {
  std::vector<TargetProfileDirectory> cleaned;
  for (const auto& detail : details) {
    if (trim(detail.path).empty()) continue;
    // Only the fields copied here carry over, so one added to TargetProfileDirectory is lost until
    // it is copied too.
    TargetProfileDirectory copy;
    copy.path = trim(detail.path);
    copy.label = trim(detail.label);
    copy.description = trim(detail.description);
    cleaned.push_back(copy);
  }
  return keep_last_by_key(std::move(cleaned), [](const TargetProfileDirectory& d) { return folder_key(d.path); });
}

int normalize_destination_index_depth(const Json& value) {
  auto number = json_int(value);
  if (!number || *number == 0) return 2;
  // Clamped in 64 bits before the cast, so a huge number cannot wrap: -4 gives 1 and 9 gives 3.
  return static_cast<int>(std::clamp<std::int64_t>(*number, 1, 3));
}

std::string session_title_for(const OrganizerSession& session) {
  const auto& sources = session.source_collection;
  if (sources.empty()) {
    std::string name = last_path_component(normalize_relpath(session.target_dir));
    if (name.empty()) name = session.target_dir;
    if (is_drive_root_text(trim(name))) return drive_root_title(trim(name));
    return name;
  }
  const std::string first = display_name_of_path(sources.front().path);
  if (sources.size() == 1) return first;
  return first + " 等 " + std::to_string(sources.size()) + " 项";
}

fs::path derive_session_root_dir(const FileSystem& fs, const std::vector<SourceCollectionItem>& sources,
                                 const std::string& output_dir) {
  // A given output folder wins outright; the sources are not looked at and may be empty.
  if (!trim(output_dir).empty()) return resolve_folder(trim(output_dir));
  std::vector<fs::path> roots;
  for (const auto& source : sources) {
    if (!trim(source.path).empty()) roots.push_back(workspace_root_of(source));
  }
  if (roots.empty()) throw invalid_input("SOURCES_REQUIRED");
  if (roots.size() == 1) return roots.front();
  // A root that is not an existing directory is replaced by its parent. The parameter `fs` hides
  // the namespace alias here, except before "::", where lookup ignores variables.
  auto as_folder = [&fs](const fs::path& p) { return fs.is_directory(p) ? p : p.parent_path(); };
  fs::path candidate = as_folder(roots.front());
  for (std::size_t i = 1; i < roots.size(); ++i) {
    const fs::path other = as_folder(roots[i]);
    // Climbs until the other root lies inside. The candidate only moves up, so roots handled
    // earlier stay covered: "/data/a/x" and "/data/b" give "/data". A file system root is its own
    // parent, which ends the climb.
    while (!key_is_inside(folder_key(candidate.string()), folder_key(other.string())) &&
           candidate != candidate.parent_path()) {
      candidate = candidate.parent_path();
    }
  }
  return resolve_folder(candidate.string());
}

}  // namespace quorvane
