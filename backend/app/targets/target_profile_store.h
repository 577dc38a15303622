#pragma once
// TargetProfileStore keeps the saved target profiles in one file,
// target_profiles.json in its folder: {profile_id: {name, directories,
// created_at, updated_at}}, keys in the order profiles were first written.
// Each change reads the whole file and writes it back through the atomic
// write under the store's mutex, so two changes at once both stand. A file
// that cannot be read lists as no profiles; the next change sets it aside
// (backend/shared/stored_files.h) instead of writing over it, and starts a new file.
// Thread-safe: yes; changes are serialised, reads see whole files.
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "backend/app/sessions/session_models.h"
#include "backend/shared/clock.h"
#include "backend/shared/core/json.h"
#include "backend/shared/file_system.h"

namespace quorvane {

class TargetProfileStore {
 public:
  TargetProfileStore(std::filesystem::path store_dir, FileSystem& fs, const Clock& clock);

  const std::filesystem::path& file_path() const { return file_path_; }

  // Most recently updated first; equal times keep file order.
  std::vector<TargetProfile> list() const;
  std::optional<TargetProfile> get(const std::string& profile_id) const;  // id trimmed
  TargetProfile create(const std::string& name, const std::vector<TargetProfileDirectory>& directories);
  // nullopt when there is no such profile. A given name replaces the name
  // (trimmed, even when empty); given directories replace the directories.
  std::optional<TargetProfile> update(const std::string& profile_id, const std::optional<std::string>& name,
                                      const std::optional<std::vector<TargetProfileDirectory>>& directories);
  // True when a profile with exactly this id existed and was removed.
  bool remove(const std::string& profile_id);

  // Directory objects (or anything) from a request: entries that do not
  // read as a directory, and records with an empty path, are dropped.
  static std::vector<TargetProfileDirectory> directories_from_json(const Json& list);

 private:
  struct Loaded {
    std::vector<TargetProfile> profiles;  // file order
    bool unreadable = false;
  };
  Loaded read_all() const;
  void write_all(const Loaded& loaded);

  std::filesystem::path file_path_;
  FileSystem& fs_;
  const Clock& clock_;
  std::mutex mutex_;
};

}  // namespace quorvane
