/*
 * Gives the sources of a session short unique names and turns a scanned path back into a place on
 * disk. session_source_origins normalises the sources, derives their aliases from the base names
 * and hands both to SourceOrigins. There origin_of picks the source, by the first path component
 * when aliases exist, and origin_in resolves its folder through a cache that later lookups share.
 * The lookup relies on the aliases having been built from the same source list.
 */
#include "backend/app/sources/source_scope.h"

#include <filesystem>
#include <map>
#include <set>

#include "backend/app/sessions/path_keys.h"
#include "backend/app/sessions/session_inputs.h"
#include "backend/app/sources/source_payloads.h"
#include "backend/shared/core/text.h"
#include "backend/shared/path_utils.h"

namespace quorvane {

namespace fs = std::filesystem;

bool source_scans_contents(const SourceCollectionItem& source) {
  return source.source_type == "directory" && !source.is_atomic_directory();
}

std::string source_base_name(const SourceCollectionItem& source) {
  std::string path = normalize_relpath(source.path);
  auto name = fs::path(path).filename().string();
  if (!name.empty() && name != "." && name != "..") return name;
  return source.source_type == "file" ? "file" : "source";
}

bool sources_match(const SourceCollectionItem& a, const SourceCollectionItem& b) {
  return a.source_type == b.source_type && trim(a.path) == trim(b.path) &&
         a.normalized_directory_mode() == b.normalized_directory_mode();
}

SourceAliasMap source_alias_map_for_items(const std::vector<SourceCollectionItem>& sources) {
  SourceAliasMap aliases;
  // A single contents folder needs no prefix, and origin_of reads an empty map with one source as
  // exactly this case.
  if (sources.size() == 1 && source_scans_contents(sources.front())) return aliases;
  // Aliases stay unique even where a numbered one is also a source's own
  // name (a, a, a_2): two sources under one alias would send moves to the
  // wrong source's folder.
  std::map<std::string, int> seen;
  std::set<std::string> taken;
  for (const auto& source : sources) {
    const std::string base = source_base_name(source);
    int n = ++seen[base];
    // Sources a, a, a_2 become a, a_2 and a_2_2: the third finds its own name taken and counts on
    // from 2.
    std::string alias = n == 1 ? base : base + "_" + std::to_string(n);
    while (taken.count(alias)) alias = base + "_" + std::to_string(++n);
    seen[base] = n;
    taken.insert(alias);
    aliases.emplace_back(alias, source);
  }
  return aliases;
}

std::string alias_for_source(const SourceAliasMap& aliases, const SourceCollectionItem& source) {
  for (const auto& [alias, item] : aliases) {
    if (sources_match(item, source)) return alias;
  }
  return {};
}

SourceOrigins::SourceOrigins(std::string session_folder, std::vector<SourceCollectionItem> sources,
                             SourceAliasMap aliases)
    : session_folder_(std::move(session_folder)), sources_(std::move(sources)), aliases_(std::move(aliases)) {}

// Splits by kind of source: a contents folder is itself the origin and `rest` lies inside it,
// while a whole folder or file has its parent as origin and its own disk name as the path, with
// `rest` ignored. So /home/x/photos taken whole gives (/home/x, photos).
std::pair<std::string, std::string> SourceOrigins::origin_in(const SourceCollectionItem& source,
                                                             const std::string& rest) const {
  const std::string text = trim(source.path);
  auto found = resolved_.find(text);
  if (found == resolved_.end()) found = resolved_.emplace(text, resolve_folder(text).string()).first;
  const fs::path resolved(found->second);
  if (source_scans_contents(source)) return {resolved.string(), rest};
  return {resolved.parent_path().string(), resolved.filename().string()};
}

std::pair<std::string, std::string> SourceOrigins::origin_of(const std::string& relpath) const {
  const std::string path = normalize_relpath(relpath);
  if (sources_.empty()) return {resolve_folder(session_folder_).string(), path};
  if (aliases_.empty() && sources_.size() == 1) return origin_in(sources_.front(), path);
  const auto slash = path.find('/');
  const std::string first = path.substr(0, slash);
  const std::string rest = slash == std::string::npos ? std::string() : path.substr(slash + 1);
  for (const auto& [alias, source] : aliases_) {
    if (alias == first) return origin_in(source, rest);
  }
  // A first component that matches no alias is taken as a path of the first source, with nothing
  // cut off.
  return origin_in(sources_.front(), path);
}

void SourceOrigins::place(SourceRef& ref, const std::string& relpath) const {
  auto [folder, inside] = origin_of(relpath);
  ref.origin = std::move(folder);
  ref.relpath = relpath;
  // For photos_2/trip/a.jpg from a contents folder this stores trip/a.jpg; when both texts are
  // equal, origin_relpath keeps the value it had.
  if (inside != relpath) ref.origin_relpath = std::move(inside);
}

std::string SourceOrigins::disk_name_of(const std::string& relpath) const {
  if (aliases_.empty() || relpath.find('/') != std::string::npos) return {};
  for (const auto& [alias, source] : aliases_) {
    if (alias != relpath) continue;
    // The alias of a contents folder is only a prefix, so no single disk item carries it.
    if (source_scans_contents(source)) return {};
    std::string name = origin_in(source, std::string()).second;
    return name == relpath ? std::string() : name;
  }
  return {};
}

SourceOrigins session_source_origins(const OrganizerSession& session) {
  auto sources = normalize_source_collection(session.source_collection);
  // Must run before the sources are moved into the result below.
  auto aliases = source_alias_map_for_items(sources);
  return SourceOrigins(session.target_dir, std::move(sources), std::move(aliases));
}

}  // namespace quorvane
