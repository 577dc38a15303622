#pragma once
// How a session's sources name their scanned entries: one alias per source
// (photos, photos_2, ...) unless the collection is a single contents folder,
// and the origin folder of a scanned relative path.
// Thread-safe: pure functions (resolving paths reads the file system).
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "backend/app/sessions/session_models.h"

namespace quorvane {

// Alias -> source, in source order.
using SourceAliasMap = std::vector<std::pair<std::string, SourceCollectionItem>>;

bool source_scans_contents(const SourceCollectionItem& source);
// Last component of the path, else "file" / "source".
std::string source_base_name(const SourceCollectionItem& source);
// Same type, same trimmed path text, same directory mode.
bool sources_match(const SourceCollectionItem& a, const SourceCollectionItem& b);
SourceAliasMap source_alias_map_for_items(const std::vector<SourceCollectionItem>& sources);
// The first alias whose source matches, else empty.
std::string alias_for_source(const SourceAliasMap& aliases, const SourceCollectionItem& source);

// Where one session's scanned paths live on disk. Each source folder is
// resolved once, on first use, so placing many items costs one look per
// source. Not thread-safe: one caller at a time.
class SourceOrigins {
 public:
  // `sources` normalised, `aliases` their alias map.
  SourceOrigins(std::string session_folder, std::vector<SourceCollectionItem> sources, SourceAliasMap aliases);
  // (origin folder, path inside it) of a scanned relative path.
  std::pair<std::string, std::string> origin_of(const std::string& relpath) const;
  // Sets the ref's origin for `relpath`, and its origin_relpath where the
  // path inside the origin differs from `relpath` (an alias prefix).
  void place(SourceRef& ref, const std::string& relpath) const;
  // The disk name of a whole folder or file that the plan names by an alias
  // other than that name (the second source called photos is "photos_2");
  // empty for every other path.
  std::string disk_name_of(const std::string& relpath) const;

 private:
  std::pair<std::string, std::string> origin_in(const SourceCollectionItem& source, const std::string& rest) const;

  std::string session_folder_;
  std::vector<SourceCollectionItem> sources_;
  SourceAliasMap aliases_;
  mutable std::map<std::string, std::string> resolved_;
};

// The origins of the session's normalised sources.
SourceOrigins session_source_origins(const OrganizerSession& session);

}  // namespace quorvane
