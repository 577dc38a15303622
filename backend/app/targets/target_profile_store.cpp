/*
 * Keeps target profiles in one JSON file, with no copy held in memory between calls. Each change
 * reads the full list, edits it and writes it back while holding the mutex, since a change
 * slipping in between the read and the write would be lost. Reads take no lock and rely on the
 * file being replaced atomically. What read_all learns about an unreadable file travels with the
 * list to write_all, which acts on it before writing.
 */
#include "backend/app/targets/target_profile_store.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "backend/shared/stored_files.h"
#include "backend/shared/atomic_write.h"
#include "backend/shared/core/random_id.h"
#include "backend/shared/core/text.h"

namespace quorvane {

namespace {

// Blank paths are judged after trimming, but a kept entry is copied as given, spaces included.
std::vector<TargetProfileDirectory> normalized(const std::vector<TargetProfileDirectory>& dirs) {
  std::vector<TargetProfileDirectory> out;
  for (const auto& d : dirs)
    if (!trim(d.path).empty()) out.push_back(d);
  return out;
}

}  // namespace

TargetProfileStore::TargetProfileStore(std::filesystem::path store_dir, FileSystem& fs, const Clock& clock)
    : file_path_(store_dir / "target_profiles.json"), fs_(fs), clock_(clock) {
  try {
    fs_.create_directories(store_dir);
  } catch (const std::exception&) {
    // A sessions folder that cannot be used must not stop the start; writes
    // name the folder then.
  }
}

std::vector<TargetProfileDirectory> TargetProfileStore::directories_from_json(const Json& list) {
  std::vector<TargetProfileDirectory> out;
  if (!list.is_array()) return out;
  for (const auto& entry : list)
    if (auto d = TargetProfileDirectory::from_dict(entry)) out.push_back(std::move(*d));
  return out;
}

TargetProfileStore::Loaded TargetProfileStore::read_all() const {
  Loaded loaded;
  Json data;
  const Json empty = Json::object();
  auto state = read_stored_json(fs_, file_path_, data, &empty);
  // No file yet is the normal first state: an empty list that is not marked unreadable, so the
  // first write sets nothing aside.
  if (state == StoredFileState::Missing) return loaded;
  // Valid JSON of another shape, such as an array, counts as unreadable too, so that it is set
  // aside and not overwritten.
  if (state == StoredFileState::Unreadable || !data.is_object()) {
    loaded.unreadable = true;
    return loaded;
  }
  const std::string now = utc_timestamp(clock_.now());
  for (auto it = data.begin(); it != data.end(); ++it) {
    if (!it.value().is_object()) continue;
    Json value = it.value();
    // write_all stores the id only as the key, so it is put back into the record here. A record
    // that carries its own profile_id keeps that one.
    if (!value.contains("profile_id") || value["profile_id"].is_null()) value["profile_id"] = it.key();
    std::optional<TargetProfile> profile;
    try {
      profile = TargetProfile::from_dict(value, now);
    } catch (const std::exception&) {
      continue;  // one damaged profile does not hide the others
    }
    if (!profile) continue;
    // Because a record's own id may differ from its key, two entries can end up with the same id.
    // The later one takes the earlier one's position, which keeps ids unique and the file order
    // stable.
    auto same = std::find_if(loaded.profiles.begin(), loaded.profiles.end(),
                             [&](const TargetProfile& p) { return p.profile_id == profile->profile_id; });
    if (same != loaded.profiles.end())
      *same = std::move(*profile);
    else
      loaded.profiles.push_back(std::move(*profile));
  }
  return loaded;
}

void TargetProfileStore::write_all(const Loaded& loaded) {
  // In practice only create gets here with the flag set: an unreadable file yields no profiles, so
  // update and remove find no match and return before writing. The existence check covers a file
  // that has gone since it was read.
  if (loaded.unreadable && fs_.lstatus(file_path_).exists) set_aside_unreadable(fs_, file_path_, clock_);
  Json data = Json::object();
  for (const auto& p : loaded.profiles) {
    Json value = Json::object();
    value["name"] = p.name;
    Json dirs = Json::array();
    for (const auto& d : p.directories) dirs.push_back(d.to_dict());
    value["directories"] = std::move(dirs);
    value["created_at"] = p.created_at;
    value["updated_at"] = p.updated_at;
    data[p.profile_id] = std::move(value);
  }
  atomic_write_json(fs_, file_path_, data);
}

std::vector<TargetProfile> TargetProfileStore::list() const {
  auto profiles = read_all().profiles;
  // The timestamps are compared as text, which matches time order only while they share one fixed
  // format.
  std::stable_sort(profiles.begin(), profiles.end(),
                   [](const TargetProfile& a, const TargetProfile& b) { return a.updated_at > b.updated_at; });
  return profiles;
}

std::optional<TargetProfile> TargetProfileStore::get(const std::string& profile_id) const {
  const std::string id = trim(profile_id);
  for (auto& p : read_all().profiles)
    if (p.profile_id == id) return p;
  return std::nullopt;
}

TargetProfile TargetProfileStore::create(const std::string& name,
                                         const std::vector<TargetProfileDirectory>& directories) {
  std::lock_guard lock(mutex_);
  Loaded loaded = read_all();
  const std::string now = utc_timestamp(clock_.now());
  TargetProfile p{random_uuid_v4(false), trim(name), normalized(directories), now, now};
  loaded.profiles.push_back(p);
  // If this throws, the new profile is gone along with the local list, and the next call starts
  // again from the file.
  write_all(loaded);
  return p;
}

std::optional<TargetProfile> TargetProfileStore::update(
    const std::string& profile_id, const std::optional<std::string>& name,
    const std::optional<std::vector<TargetProfileDirectory>>& directories) {
  std::lock_guard lock(mutex_);
  Loaded loaded = read_all();
  const std::string id = trim(profile_id);
  auto it = std::find_if(loaded.profiles.begin(), loaded.profiles.end(),
                         [&](const TargetProfile& p) { return p.profile_id == id; });
  // Returns before write_all, so an unknown id leaves the file untouched.
  if (it == loaded.profiles.end()) return std::nullopt;
  if (name) it->name = trim(*name);
  if (directories) it->directories = normalized(*directories);
  it->updated_at = utc_timestamp(clock_.now());
  TargetProfile changed = *it;
  write_all(loaded);
  return changed;
}

bool TargetProfileStore::remove(const std::string& profile_id) {
  std::lock_guard lock(mutex_);
  Loaded loaded = read_all();
  // The id is compared as given, without the trimming that get and update do.
  auto it = std::find_if(loaded.profiles.begin(), loaded.profiles.end(),
                         [&](const TargetProfile& p) { return p.profile_id == profile_id; });
  if (it == loaded.profiles.end()) return false;
  loaded.profiles.erase(it);
  write_all(loaded);
  return true;
}

}  // namespace quorvane
